// The console document as served, its stylesheet link, its layout and styles in the browser, and
// that it keeps working when the stylesheet's network is unreachable.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  startServer, launchBrowser, openConsole, request, bootstrapCssPath, sha384Base64, assembleConsolePage,
  consoleDir,
} from './lib/harness.mjs';
import { textContrasts } from './lib/contrast.mjs';

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

describe('served document', () => {
  it('is the same page, status and type for every method and unmatched path', async () => {
    const cases = [
      ['GET', '/'], ['POST', '/'], ['GET', '/index.html'], ['DELETE', '/x/y'],
      ['POST', '/events/'], ['GET', '/api/cmd/extra'], ['PUT', '/api/fastx'],
      // Next to the chart library's path, which alone is not the page.
      ['GET', '/assets/'], ['GET', '/assets/uplot.min.js'], ['GET', '/assets/uplot-1.6.32.min.js/'],
      ['GET', '/ASSETS/uplot-1.6.32.min.js'], ['GET', '/assets/uplot-1.6.32.min.jsx'],
    ];
    let first;
    for (const [method, path] of cases) {
      const res = await request(server.url + path, { method, body: method === 'GET' ? undefined : '{}' });
      assert.equal(res.status, 200, `${method} ${path}`);
      assert.equal(res.headers['content-type'], 'text/html; charset=utf-8', `${method} ${path}`);
      first ??= res.body;
      assert.ok(res.body.equals(first), `${method} ${path} serves different bytes`);
    }
    const text = first.toString('utf8');
    assert.ok(text.startsWith('<!doctype html>'));
    assert.ok(!text.includes('<!--'), 'no markup comments');
    assert.ok(!text.includes('/*'), 'no style or script block comments');
    assert.ok(!/(^|[^:])\/\//m.test(text), 'no script line comments');
    assert.ok(!/\{\{|\$\{|%[sd]/.test(text), 'no placeholders');
    const scripts = text.match(/<script\b[^>]*>/g);
    assert.deepEqual(scripts, ['<script src="/assets/uplot-1.6.32.min.js">', '<script>'],
      'the chart library from this server, then the one inline script');
    assert.match(text, /<\/script>\n<\/body>\n<\/html>\n$/, 'the script ends the body');
  });

  it('is exactly the page assembled from src/console, with no inline event handlers', async () => {
    const served = (await request(server.url + '/')).body.toString('utf8');
    const assembled = assembleConsolePage();
    assert.ok(assembled.includes('<style>\n') && assembled.includes('<script>\n'), 'files were inlined');
    assert.equal(served, assembled);
    assert.doesNotMatch(served, /<[a-z][^>]*\son[a-z]+\s*=/i, 'no on* attributes');
    assert.doesNotMatch(served, /javascript:/i);
  });

  it('serves the chart library, byte for byte the vendored uPlot, at its one path', async () => {
    const vendored = readFileSync(join(consoleDir, 'vendor', 'uPlot.iife.min.js'));
    for (const [method, target] of [['GET', '/assets/uplot-1.6.32.min.js'], ['HEAD', '/assets/uplot-1.6.32.min.js'],
      ['GET', '/assets/uplot-1.6.32.min.js?v=2']]) {
      const res = await request(server.url + target, { method });
      assert.equal(res.status, 200, `${method} ${target}`);
      assert.equal(res.headers['content-type'], 'text/javascript; charset=utf-8');
      assert.equal(res.headers['cache-control'], 'public, max-age=31536000, immutable');
      assert.equal(res.headers['x-content-type-options'], 'nosniff');
      assert.equal(Number(res.headers['content-length']), vendored.length);
      assert.ok(res.body.equals(method === 'HEAD' ? Buffer.alloc(0) : vendored), `${method} ${target} body`);
    }
  });

  it('links Bootstrap 5.3.2 from a CDN with the integrity hash of the published file', async () => {
    const text = (await request(server.url + '/')).body.toString('utf8');
    const links = text.match(/<link\b[^>]*>/g);
    assert.equal(links.length, 1);
    const attr = (name) => links[0].match(new RegExp(`\\s${name}="([^"]*)"`))?.[1];
    assert.equal(attr('rel'), 'stylesheet');
    assert.match(attr('href'), /^https:\/\/[^/]+\/.*bootstrap@5\.3\.2\/dist\/css\/bootstrap\.min\.css$/);
    assert.equal(attr('crossorigin'), 'anonymous');
    const published = readFileSync(bootstrapCssPath);
    assert.equal(attr('integrity'), 'sha384-' + sha384Base64(published));
  });
});

// Reads the page's structure in document order: every element with an id or one of the page's
// own classes, with its text where it is a leaf. What the script builds inside the console, the
// plots and the read-out is left out.
function outline(page) {
  return page.evaluate(() => {
    const rows = [];
    for (const el of document.body.querySelectorAll('[id], [class]')) {
      const built = el.parentElement.closest('#console, .trend-plot, #readout');
      if (built) continue;
      rows.push({
        tag: el.tagName.toLowerCase(),
        id: el.id || undefined,
        cls: el.getAttribute('class') || undefined,
        text: el.children.length === 0 ? el.textContent : undefined,
      });
    }
    return rows;
  });
}

describe('layout', () => {
  let page;
  before(async () => { page = await openConsole(browser, server); });
  after(async () => { await page.context().close(); });

  it('has the title, the top bar, both columns and every card in order', async () => {
    assert.equal(await page.title(), 'Orvanel Sim v2.0');
    const rows = await outline(page);
    const strip = (r) => Object.fromEntries(Object.entries(r).filter(([, v]) => v !== undefined));
    const expected = [
      { tag: 'div', cls: 'topbar' },
      { tag: 'div', cls: 'title', text: 'ORVANEL SIM v2.0' },
      { tag: 'div', cls: 'small', text: 'Deep Space Telemetry Console Simulator' },
      { tag: 'div', cls: 'hud' },
      { tag: 'div', cls: 'tile' }, { tag: 'span', id: 'met' },
      { tag: 'div', cls: 'tile' }, { tag: 'span', id: 'dist' },
      { tag: 'div', cls: 'tile' }, { tag: 'span', id: 'ltime' },
      { tag: 'div', cls: 'tile' }, { tag: 'span', id: 'dsn' },
      { tag: 'div', cls: 'container-main' },
      { tag: 'div', cls: 'left' },
      { tag: 'div', cls: 'card canvas-wrap' },
      { tag: 'div', id: 'starfield', text: '' },
      { tag: 'canvas', id: 'ship-canvas', text: '' },
      { tag: 'div', cls: 'scanline', text: '' },
      { tag: 'div', cls: 'card flex-column' },
      { tag: 'div', cls: 'small', text: 'live stream' },
      { tag: 'span', id: 'winSize', text: '512' },
      { tag: 'div', id: 'console' },
      { tag: 'div', cls: 'right' },
      { tag: 'div', cls: 'card hud-grid' },
      { tag: 'div', cls: 'hud-item' }, { tag: 'div', id: 'rtg' },
      { tag: 'div', cls: 'hud-item' }, { tag: 'div', id: 'cosmic' },
      { tag: 'div', cls: 'hud-item' }, { tag: 'div', id: 'temp', text: '— °C' },
      { tag: 'div', cls: 'hud-item' }, { tag: 'div', id: 'lastcmd' },
      { tag: 'div', cls: 'card' },
      { tag: 'div', id: 'subsys' },
      ...['AACS', 'COMM', 'POWER', 'SCIENCE'].flatMap(() => [
        { tag: 'div', cls: 'small' }, { tag: 'span', cls: 'status-ok', text: 'OK' }]),
      { tag: 'div', cls: 'card' },
      { tag: 'button', cls: 'btn btn-sm btn-success', text: 'Record Sample' },
      { tag: 'button', cls: 'btn btn-sm btn-warning', text: 'Enter SAFE' },
      { tag: 'button', cls: 'btn btn-sm btn-info', text: 'Return NORMAL' },
      { tag: 'button', id: 'clear', cls: 'btn btn-sm btn-outline-light btn-small', text: 'Clear' },
      { tag: 'div', id: 'trends', cls: 'card trends' },
      { tag: 'div', cls: 'trends-title', text: 'Trends' },
      { tag: 'div', cls: 'trends-grid' },
      { tag: 'div', cls: 'trend' }, { tag: 'div', cls: 'trend-name', text: 'RTG power (W)' },
      { tag: 'div', id: 'plotPower', cls: 'trend-plot' },
      { tag: 'div', cls: 'trend' }, { tag: 'div', cls: 'trend-name' },
      { tag: 'span', cls: 'pitch', text: 'pitch' }, { tag: 'span', cls: 'roll', text: 'roll' },
      { tag: 'span', cls: 'yaw', text: 'yaw' },
      { tag: 'div', id: 'plotAttitude', cls: 'trend-plot' },
      { tag: 'div', cls: 'trend' }, { tag: 'div', cls: 'trend-name', text: 'Light time (s)' },
      { tag: 'div', id: 'plotLight', cls: 'trend-plot' },
      { tag: 'div', cls: 'trend' }, { tag: 'div', cls: 'trend-name', text: 'Cosmic-ray spikes (counts)' },
      { tag: 'div', id: 'plotCosmic', cls: 'trend-plot' },
      { tag: 'div', id: 'readout', cls: 'trend-readout' },
      { tag: 'div', cls: 'footer card', text: 'OrvanelSim v2.0' },
    ];
    // The figures' text follows the stream; it is checked where the stream is.
    const live = new Set([
      'met', 'dist', 'ltime', 'dsn', 'rtg', 'cosmic', 'lastcmd', 'console',
      'plotPower', 'plotAttitude', 'plotLight', 'plotCosmic', 'readout']);
    assert.deepEqual(rows.map((r) => strip(live.has(r.id) ? { ...r, text: undefined } : r)), expected);
    const texts = await page.evaluate(() => ({
      tiles: [...document.querySelectorAll('.hud .tile')].map((t) => t.firstChild.textContent),
      items: [...document.querySelectorAll('.hud-item')].map((t) => t.firstChild.textContent),
      subsys: [...document.querySelectorAll('#subsys .small')].map((t) => t.textContent),
      header: [...document.querySelector('.card.flex-column').firstElementChild.children]
        .map((c) => c.innerText),
      headerLook: (() => {
        const h = getComputedStyle([...document.querySelectorAll('.card.flex-column div')]
          .find((d) => d.textContent === 'Telemetry Console'));
        return [h.fontWeight, h.color];
      })(),
      heads: [...document.querySelectorAll('.right > .card:not(.hud-grid):not(.footer)')]
        .map((c) => c.firstElementChild.textContent),
      rules: document.querySelectorAll('hr').length,
    }));
    assert.deepEqual(texts, {
      tiles: ['MET: ', 'Distance: ', 'Light Time: ', 'DSN: '],
      items: ['RTG Power: ', 'Cosmic Rate: ', 'Temp: ', 'Last Cmd: '],
      subsys: ['AACS: OK', 'COMM: OK', 'POWER: OK', 'SCIENCE: OK'],
      header: ['Telemetry Console\nlive stream', 'Window: 512'],
      headerLook: ['700', 'rgba(170, 187, 187, 0.667)'],
      heads: ['Subsystem Status', 'Controls', 'Trends'],
      rules: 4,
    });
  });

  it('offers no controls but its four buttons', async () => {
    const controls = await page.evaluate(() =>
      [...document.querySelectorAll(
        'button, input, select, textarea, a[href], form, [contenteditable], [tabindex], iframe, details')]
        .map((e) => e.tagName.toLowerCase() + ':' + e.textContent));
    assert.deepEqual(controls, [
      'button:Record Sample', 'button:Enter SAFE', 'button:Return NORMAL', 'button:Clear']);
  });

  it('applies the page styles', async () => {
    const styles = await page.evaluate(() => {
      const cs = (sel) => getComputedStyle(document.querySelector(sel));
      const pick = (sel, ...props) => Object.fromEntries(props.map((p) => [p, cs(sel)[p]]));
      return {
        body: pick('body', 'marginTop', 'overflow', 'backgroundImage', 'fontFamily'),
        topbar: pick('.topbar', 'display', 'columnGap', 'alignItems', 'paddingTop'),
        title: pick('.title', 'fontWeight', 'letterSpacing', 'color'),
        hud: pick('.hud', 'display', 'columnGap', 'color'),
        tile: pick('.hud .tile', 'minWidth', 'borderRadius', 'paddingLeft'),
        main: pick('.container-main', 'display', 'flexDirection'),
        left: pick('.left', 'flexDirection', 'minWidth', 'rowGap'),
        right: pick('.right', 'width', 'flexDirection'),
        buttonColumn: (() => {
          const c = getComputedStyle(document.querySelector('button').parentElement);
          return [c.display, c.flexDirection, c.rowGap];
        })(),
        console: pick('#console', 'overflowY', 'fontFamily', 'color', 'borderRadius'),
        wrap: pick('.canvas-wrap', 'position', 'overflow', 'minHeight'),
        canvas: pick('#ship-canvas', 'position', 'pointerEvents'),
        grid: pick('.hud-grid', 'display', 'rowGap'),
        columns: cs('.hud-grid').gridTemplateColumns.split(' '),
        item: pick('.hud-item', 'color'),
        ok: pick('.status-ok', 'color'),
        footer: pick('.footer', 'color', 'opacity'),
        scan: pick('.scanline', 'position', 'mixBlendMode', 'opacity', 'backgroundSize'),
        rule: pick('hr', 'borderTopColor', 'marginTop', 'marginBottom'),
      };
    });
    assert.deepEqual(styles, {
      body: {
        marginTop: '0px', overflow: 'hidden',
        backgroundImage: 'linear-gradient(rgb(0, 18, 37), rgb(0, 0, 0))',
        fontFamily: 'Inter, "Helvetica Neue", Arial, sans-serif',
      },
      topbar: { display: 'flex', columnGap: '12px', alignItems: 'center', paddingTop: '12px' },
      title: { fontWeight: '700', letterSpacing: '1px', color: 'rgb(63, 246, 214)' },
      hud: { display: 'flex', columnGap: '14px', color: 'rgb(187, 255, 255)' },
      tile: { minWidth: '120px', borderRadius: '6px', paddingLeft: '10px' },
      main: { display: 'flex', flexDirection: 'row' },
      left: { flexDirection: 'column', minWidth: '420px', rowGap: '12px' },
      right: { width: '460px', flexDirection: 'column' },
      buttonColumn: ['flex', 'column', '8px'],
      console: {
        overflowY: 'auto', fontFamily: 'monospace', color: 'rgb(189, 247, 238)', borderRadius: '6px',
      },
      wrap: { position: 'relative', overflow: 'hidden', minHeight: '220px' },
      canvas: { position: 'absolute', pointerEvents: 'none' },
      grid: { display: 'grid', rowGap: '8px' },
      columns: [styles.columns[0], styles.columns[0]],
      item: { color: 'rgba(170, 187, 187, 0.667)' },
      ok: { color: 'rgb(157, 251, 215)' },
      footer: { color: 'rgb(153, 255, 221)', opacity: '0.85' },
      scan: { position: 'absolute', mixBlendMode: 'screen', opacity: '0.6', backgroundSize: '100% 6px' },
      rule: { borderTopColor: 'rgba(255, 255, 255, 0.04)', marginTop: '8px', marginBottom: '8px' },
    });
  });

  it('takes the button looks from the stylesheet, whose integrity the browser accepted', async () => {
    const bg = await page.$eval('.btn-success', (b) => getComputedStyle(b).backgroundColor);
    assert.equal(bg, 'rgb(25, 135, 84)');
  });

  it('shows the Trends card at 1440x900 with everything else still in view and uncovered', async () => {
    const seen = await page.evaluate(() => {
      const selectors = [
        '.topbar', '.title', '.topbar > .small', '.hud .tile', '.canvas-wrap', '.card.flex-column',
        '#winSize', '#console', '.hud-item', '#subsys .small', '.right > .card', 'button', '.footer',
        '#trends', '.trends-title', '.trend-name', '.trend-plot',
      ];
      return selectors.flatMap((sel) => [...document.querySelectorAll(sel)].map((el, i) => {
        const r = el.getBoundingClientRect();
        const inside = r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 &&
          r.right <= innerWidth && r.bottom <= innerHeight;
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + Math.min(r.height / 2, 8));
        const uncovered = hit !== null && (el.contains(hit) || hit.contains(el));
        return { what: `${sel} #${i}`, inside, uncovered };
      }));
    });
    assert.ok(seen.length > 30, `${seen.length} elements checked`);
    assert.deepEqual(seen.filter((s) => !s.inside || !s.uncovered), []);
  });

  it('keeps a full console inside the window, scrolling', async () => {
    const geo = await page.evaluate(() => {
      for (let i = 0; i < 1300; i++) appendLine('filler ' + i);
      return new Promise((resolve) => requestAnimationFrame(() => {
        const box = document.getElementById('console');
        const card = document.querySelector('.card.flex-column').getBoundingClientRect();
        const left = document.querySelector('.left').getBoundingClientRect();
        resolve({
          lines: box.children.length, cardBottom: card.bottom, leftBottom: left.bottom,
          height: innerHeight, scrolls: box.scrollHeight > box.clientHeight,
        });
      }));
    });
    assert.ok(geo.lines <= 1200, `${geo.lines} lines`);
    assert.ok(geo.scrolls, 'the console scrolls');
    assert.ok(geo.cardBottom <= geo.leftBottom && geo.cardBottom <= geo.height,
      `console card ends at ${geo.cardBottom}, column at ${geo.leftBottom}, window ${geo.height}`);
  });
});

describe('with the stylesheet network unreachable', () => {
  it('lays out, streams, animates, runs the clock and sends commands', async () => {
    const failed = [];
    const page = await openConsole(browser, server, {
      cdn: 'refuse',
      beforeLoad: (p) => p.on('requestfailed', (r) => failed.push(r.url())),
    });
    try {
      await page.waitForFunction(() => document.querySelectorAll('#console .console-line').length > 0);
      const state = await page.evaluate(() => {
        const rect = (sel) => document.querySelector(sel).getBoundingClientRect();
        return {
          green: getComputedStyle(document.querySelector('.btn-success')).backgroundColor,
          right: Math.round(rect('.right').width),
          wrapHeight: Math.round(rect('.canvas-wrap').height),
          consoleTop: rect('#console').top,
          consoleBottom: rect('#console').bottom,
          height: innerHeight,
          stars: stars.length,
          met: document.getElementById('met').textContent,
          oldest: document.getElementById('console').lastElementChild.textContent,
        };
      });
      assert.ok(failed.some((u) => u.includes('bootstrap.min.css')), 'the stylesheet request failed');
      assert.notEqual(state.green, 'rgb(25, 135, 84)', 'no Bootstrap button look');
      assert.ok(state.right >= 460 && state.right <= 490, `right column ${state.right}px`);
      assert.ok(state.wrapHeight >= 0.45 * state.height, `view card ${state.wrapHeight}px`);
      assert.ok(state.consoleTop > state.wrapHeight && state.consoleBottom <= state.height);
      assert.ok(state.stars >= 200);
      assert.match(state.met, /^\d+y \d+d \d+h \d+m$/);
      assert.match(state.oldest, /\] HEALTH \u00a0 \{"notice":"system startup"\}$/);
      const posted = page.waitForRequest((r) => r.url().endsWith('/api/cmd'));
      await page.click('text=Enter SAFE');
      assert.equal((await posted).postData(), '{"op":"SET_MODE","body":"SAFE"}');
    } finally {
      await page.context().close();
    }
  });
});

describe('readable text', () => {
  // The colours the plots draw their axis labels with, which a canvas keeps out of the document.
  const axisLabels = (page) => page.evaluate(() => Object.values(trends).flatMap((t) =>
    t.chart.axes.map((axis, i) => ({
      selector: '#' + t.el.id, color: axis.stroke(t.chart, i), fontSize: axis.font[0].match(/[\d.]+px/)[0],
      text: `${t.el.id} axis ${i}`,
    }))));

  for (const [cdn, hover] of [['serve', false], ['serve', true], ['refuse', false], ['refuse', true]]) {
    it(`every visible text meets WCAG AA contrast (stylesheet ${cdn === 'serve' ? 'loaded' : 'unreachable'}` +
      `${hover ? ', plot read-out shown' : ''})`, async () => {
      const page = await openConsole(browser, server, { cdn });
      try {
        await page.waitForFunction(() => trends.power.chart.data[0].length > 0, null, { timeout: 10000 });
        if (hover) {
          const box = await page.locator('#plotPower').boundingBox();
          await page.mouse.move(box.x + box.width * 0.7, box.y + box.height * 0.5);
          await page.waitForFunction(() => !document.getElementById('readout').hidden);
        }
        const rows = await page.evaluate(textContrasts, await axisLabels(page));
        const where = new Set(rows.map((r) => r.where));
        for (const w of ['div', '#winSize', 'div.trends-title', '#plotPower.trend-plot', 'button.btn.btn-sm.btn-success']) {
          assert.ok(where.has(w), `${w} was measured`);
        }
        if (hover) assert.ok(rows.some((r) => r.where === 'div.readout-time'), 'the read-out was measured');
        assert.ok(rows.some((r) => r.text === 'Subsystem Status') && rows.some((r) => r.text === 'Controls'));
        const failing = rows.filter((r) => !(r.ratio >= r.needed))
          .map((r) => `${r.where} "${r.text}" ${r.color}: ${r.ratio} < ${r.needed}`);
        assert.deepEqual(failing, []);
      } finally {
        await page.context().close();
      }
    });
  }
});
