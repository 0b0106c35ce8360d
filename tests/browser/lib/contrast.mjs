// WCAG 2.x contrast of text against what is behind it, computed in the page from computed styles.
//
// For each visible element with text of its own, the colour behind the text is found by painting,
// from the root down to the element, every ancestor's background colour and background gradient
// (each gradient at each of its colour stops, keeping the worst case), and by applying each
// ancestor's opacity to both the text and what it is drawn on. Elements that are not ancestors
// (positioned overlays, canvases) are not considered: no text of this page sits on one.
//
// textContrasts runs inside the page (pass it to page.evaluate); it returns one row per text.
// Text drawn on a canvas is not in the document: `painted` lists such texts as
// { selector, color, fontSize, text }, each measured against the backdrop of the element that
// holds the canvas.

export function textContrasts(painted = []) {
  const probe = document.createElement('i');
  // Any CSS colour ("#bfe", a name) as the browser resolves it, then its channels.
  const parse = (c) => {
    let m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) {
      probe.style.color = c;
      document.body.appendChild(probe);
      m = getComputedStyle(probe).color.match(/rgba?\(([^)]+)\)/);
      probe.remove();
      if (!m) throw new Error(`not a colour: ${c}`);
    }
    const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return { r, g, b, a };
  };
  const over = (top, under) => {
    const a = top.a + under.a * (1 - top.a);
    if (a === 0) return { r: 0, g: 0, b: 0, a: 0 };
    const mix = (k) => (top[k] * top.a + under[k] * under.a * (1 - top.a)) / a;
    return { r: mix('r'), g: mix('g'), b: mix('b'), a };
  };
  const blend = (from, to, t) => ({
    r: from.r + (to.r - from.r) * t, g: from.g + (to.g - from.g) * t,
    b: from.b + (to.b - from.b) * t, a: 1,
  });
  const luminance = ({ r, g, b }) => {
    const lin = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const ratio = (x, y) => {
    const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
    return (hi + 0.05) / (lo + 0.05);
  };
  // The colour stops of an element's background images (gradients only), or [null] for none.
  const stops = (cs) => {
    const found = cs.backgroundImage.match(/rgba?\([^)]+\)/g);
    return found ? found.map(parse) : [null];
  };

  const texts = [];
  for (const el of document.body.querySelectorAll('*')) {
    const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE)
      .map((n) => n.textContent).join('').trim();
    if (!own) continue;
    const cs = getComputedStyle(el);
    const rect = el.getBoundingClientRect();
    if (el.closest('[hidden]') || cs.visibility !== 'visible' || rect.width === 0 || rect.height === 0) continue;
    if (rect.bottom <= 0 || rect.top >= innerHeight || rect.right <= 0 || rect.left >= innerWidth) continue;
    if (el.closest('script, style, title')) continue;
    texts.push({ el, text: own, color: cs.color, fontSize: cs.fontSize, fontWeight: cs.fontWeight });
  }
  for (const p of painted) {
    texts.push({ el: document.querySelector(p.selector), text: p.text, color: p.color,
      fontSize: p.fontSize, fontWeight: '400' });
  }

  const rows = [];
  for (const { el, text, color, fontSize, fontWeight } of texts) {
    const chain = [];
    for (let e = el; e; e = e.parentElement) chain.unshift(e);
    // Every choice of one colour stop per gradient in the chain: a few layers, a few stops each.
    let choices = [[]];
    for (const e of chain) {
      const s = stops(getComputedStyle(e));
      choices = choices.flatMap((c) => s.map((stop) => [...c, stop]));
    }
    let worst = Infinity;
    for (const choice of choices) {
      let bg = { r: 255, g: 255, b: 255, a: 1 }; // the canvas behind everything
      const groups = [];
      chain.forEach((e, i) => {
        const ecs = getComputedStyle(e);
        const opacity = Number(ecs.opacity);
        if (opacity < 1) groups.push({ outer: bg, opacity });
        bg = over(parse(ecs.backgroundColor), bg);
        if (choice[i]) bg = over(choice[i], bg);
      });
      let fg = over(parse(color), bg);
      for (const g of groups.reverse()) {
        fg = blend(g.outer, fg, g.opacity);
        bg = blend(g.outer, bg, g.opacity);
      }
      worst = Math.min(worst, ratio(fg, bg));
    }
    const size = parseFloat(fontSize);
    const bold = Number(fontWeight) >= 700;
    const large = size >= 24 || (bold && size >= 18.66);
    rows.push({
      text: text.slice(0, 40),
      where: (el.id ? '#' + el.id : el.tagName.toLowerCase()) +
        (el.getAttribute('class') ? '.' + el.getAttribute('class').split(/\s+/).join('.') : ''),
      color,
      ratio: Math.round(worst * 100) / 100,
      needed: large ? 3 : 4.5,
    });
  }
  return rows;
}
