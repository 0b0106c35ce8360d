// The view card's starfield and probe outline, and the mission clock in the top bar.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openConsole } from './lib/harness.mjs';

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

// Pins the view card's inner size before the page's script runs, so the canvas it measures at
// load has exactly this size.
function pinViewCard(width, height) {
  return (page) => page.addInitScript(([w, h]) => {
    new MutationObserver((_, observer) => {
      const card = document.querySelector('.canvas-wrap');
      if (!card) return;
      for (const [k, v] of Object.entries({
        flex: '0 0 auto', 'box-sizing': 'content-box', padding: '0', border: '0',
        width: w + 'px', height: h + 'px', 'min-height': '0',
      })) card.style.setProperty(k, v, 'important');
      observer.disconnect();
    }).observe(document, { childList: true, subtree: true });
  }, [width, height]);
}

describe('starfield', () => {
  for (const [w, h, count] of [[800, 300, 200], [1600, 900, 360], [1000, 1000, 250]]) {
    it(`a ${w}x${h} canvas gets ${count} stars inside it`, async () => {
      const page = await openConsole(browser, server, {
        viewport: { width: 2200, height: 1400 }, beforeLoad: pinViewCard(w, h),
      });
      try {
        const got = await page.evaluate(() => ({
          size: [canvas.width, canvas.height],
          count: stars.length,
          inside: stars.every((s) => s.x >= 0 && s.x < canvas.width && s.y >= 0 && s.y < canvas.height &&
            s.z >= 0.2 && s.z < 1 && s.r >= 0.2 && s.r < 1.4),
          distinct: new Set(stars.map((s) => s.x)).size,
        }));
        assert.deepEqual(got.size, [w, h], 'drawing size is the block size');
        assert.equal(got.count, count);
        assert.ok(got.inside, 'every star within the canvas and its ranges');
        assert.ok(got.distinct > count * 0.9, 'positions are drawn at random');
      } finally {
        await page.context().close();
      }
    });
  }

  it('a resize refits the canvas and keeps the same stars', async () => {
    const page = await openConsole(browser, server, { viewport: { width: 1000, height: 700 } });
    try {
      const before = await page.evaluate(() => ({ size: [canvas.width, canvas.height], stars }));
      await page.setViewportSize({ width: 1600, height: 1000 });
      await page.waitForFunction((w) => canvas.width > w, before.size[0]);
      const after = await page.evaluate(() => ({
        size: [canvas.width, canvas.height],
        client: [document.getElementById('starfield').clientWidth,
          document.getElementById('starfield').clientHeight],
        stars,
      }));
      assert.deepEqual(after.size, after.client);
      assert.ok(after.size[1] > before.size[1]);
      assert.deepEqual(after.stars, before.stars);
    } finally {
      await page.context().close();
    }
  });
});

describe('render loop', () => {
  it('turns the outline 0.002 rad per frame, clears the starfield block and draws', async () => {
    const page = await openConsole(browser, server);
    try {
      const got = await page.evaluate(() => new Promise((resolve) => {
        const starfield = document.getElementById('starfield');
        starfield.appendChild(document.createElement('span'));
        const a0 = shipAngle;
        let frames = 0;
        const t0 = performance.now();
        function tick() {
          frames++;
          if (performance.now() - t0 < 1000) return requestAnimationFrame(tick);
          // This callback runs after render in the same frame: both have counted it.
          const px = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
          let outline = 0;
          let star = 0;
          for (let i = 0; i < px.length; i += 4) {
            if (px[i + 3] === 0) continue;
            if (px[i] < 160 && px[i + 1] > 200) outline++;
            else if (px[i] >= 160) star++;
          }
          resolve({ turned: shipAngle - a0, frames, children: starfield.childNodes.length, outline, star });
        }
        requestAnimationFrame(tick);
      }));
      assert.ok(got.frames > 5, `${got.frames} frames`);
      assert.ok(Math.abs(got.turned - 0.002 * got.frames) < 0.002 * 1.5,
        `turned ${got.turned} in ${got.frames} frames`);
      assert.equal(got.children, 0, 'starfield emptied');
      assert.ok(got.outline > 100, `${got.outline} outline pixels`);
      assert.ok(got.star > 50, `${got.star} star pixels`);
    } finally {
      await page.context().close();
    }
  });
});

describe('mission clock', () => {
  const epoch = Date.parse('1977-09-05T12:56:00Z');
  const day = 86400e3;
  const cases = [
    [365 * day, '1y 0d 0h 0m'],
    [365 * day - 1000, '0y 364d 23h 59m'],
    [0, '0y 0d 0h 0m'],
    [59e3 + 999, '0y 0d 0h 0m'],
    [2 * 365 * day + 3 * day + 4 * 3600e3 + 5 * 60e3 + 6e3, '2y 3d 4h 5m'],
    // Calendar 2023-01-01: leap days since the epoch are not counted.
    [Date.parse('2023-01-01T12:56:00Z') - epoch, '45y 129d 0h 0m'],
  ];

  it('reads "1y 0d 0h 0m" at load exactly 365 days after the epoch', async () => {
    const page = await openConsole(browser, server, {
      beforeLoad: (p) => p.clock.setFixedTime(epoch + 365 * day),
    });
    try {
      assert.equal(await page.textContent('#met'), '1y 0d 0h 0m');
    } finally {
      await page.context().close();
    }
  });

  it('follows the clock every second', async () => {
    const page = await openConsole(browser, server, {
      beforeLoad: (p) => p.clock.setFixedTime(epoch),
    });
    try {
      for (const [offset, text] of cases) {
        await page.clock.setFixedTime(epoch + offset);
        await page.waitForFunction((t) => document.getElementById('met').textContent === t, text,
          { timeout: 3000 }).catch(() => {});
        assert.equal(await page.textContent('#met'), text, `epoch + ${offset} ms`);
      }
    } finally {
      await page.context().close();
    }
  });
});
