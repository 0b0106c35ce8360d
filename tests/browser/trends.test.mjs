// The Trends card: its plots' data after the replay, a live report reaching a plot within a
// frame, which records make points (and that nothing from the stream becomes markup), the hover
// read-out, bounds and redraws under a flood, and drawing with no network but the server.
// The plots' data is read through the page (the uPlot instances), not from pixels, except where
// drawing itself is the point.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openConsole, postJson, readWindow, sleep } from './lib/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Each plot's points, as rows [time, value...], read from the chart instances.
const plotRows = (page) => page.evaluate(() => Object.fromEntries(Object.entries(trends).map(([name, t]) => {
  const [xs, ...ys] = t.chart.data;
  return [name, xs.map((x, i) => [x, ...ys.map((y) => y[i])])];
})));

const nextFrame = (page) =>
  page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// The points a record should make, by the same rules the page follows.
function expectedRows(records) {
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
  const rows = { power: [], attitude: [], light: [], cosmic: [] };
  for (const { type, timestamp: t, payload: p } of records) {
    if (type === 'HEALTH' && num(p.rtg_w) !== null) rows.power.push([t, p.rtg_w]);
    if (type === 'HEALTH' && num(p.light_time_s) !== null) rows.light.push([t, p.light_time_s]);
    if (type === 'ATTITUDE') rows.attitude.push([t, p.pitch, p.roll, p.yaw]);
    if (type === 'COSMIC_RAY_SPIKE') rows.cosmic.push([t, p.counts]);
  }
  return rows;
}

describe('after the replay', () => {
  it('each plot holds one point per relevant record of the window, in order', async () => {
    const server = await startServer();
    try {
      // Fill the window quickly, then slow every generator to a standstill: a change reaches a
      // task after its current sleep (under half a second here), a scrub 3 s after its spike.
      await postJson(server, '/api/fast', { fast: true, mul: 50 });
      await sleep(3000);
      await postJson(server, '/api/fast', { fast: true, mul: 1e-6 });
      await sleep(4500);
      const window = await readWindow(server);
      assert.ok(window.length < 512, 'the whole run is in the window');
      // Every record the page receives, kept by a listener of its own on the page's stream.
      const page = await openConsole(browser, server, {
        beforeLoad: (p) => p.addInitScript(() => {
          window.received = [];
          const Source = window.EventSource;
          window.EventSource = class extends Source {
            constructor(...args) {
              super(...args);
              this.addEventListener('message', (e) => window.received.push(JSON.parse(e.data)));
            }
          };
        }),
      });
      try {
        await page.waitForFunction((n) => window.received.length >= n &&
          document.querySelectorAll('#console .console-line').length >= n, window.length);
        await nextFrame(page);
        const [got, received] = await Promise.all([plotRows(page), page.evaluate(() => window.received)]);
        assert.deepEqual(received.slice(0, window.length), window, 'the page was replayed the window');
        const want = expectedRows(received);
        assert.ok(want.power.length > 20 && want.attitude.length > 50, 'the window has reports and readings');
        assert.deepEqual(got, want);
      } finally {
        await page.context().close();
      }
    } finally {
      await server.stop();
    }
  });
});

describe('live records', () => {
  let server;
  let page;
  before(async () => {
    server = await startServer();
    await postJson(server, '/api/fast', { fast: true, mul: 20 }); // a report every 100 ms
    page = await openConsole(browser, server);
  });
  after(async () => {
    await page?.context().close();
    await server?.stop();
  });

  it('a new health report is a point of the power and light-time plots by the next frame', async () => {
    const seen = await page.evaluate(() => new Promise((resolve) => {
      // Attached after the page's own handler, so this runs after the page has taken the record.
      const watch = (e) => {
        const rec = JSON.parse(e.data);
        if (rec.type !== 'HEALTH' || typeof rec.payload.rtg_w !== 'number') return;
        evt.removeEventListener('message', watch);
        const before = trends.power.chart.data[0].length;
        requestAnimationFrame(() => {
          // A later report may have come before the frame too: look the point up by its time.
          const [xs, ws] = trends.power.chart.data;
          const [ls, ss] = trends.light.chart.data;
          const i = xs.indexOf(rec.timestamp);
          const j = ls.indexOf(rec.timestamp);
          resolve({ rec, before, power: [xs[i], ws[i]], light: [ls[j], ss[j]], after: xs.length });
        });
      };
      evt.addEventListener('message', watch);
    }));
    assert.deepEqual(seen.power, [seen.rec.timestamp, seen.rec.payload.rtg_w]);
    assert.deepEqual(seen.light, [seen.rec.timestamp, seen.rec.payload.light_time_s]);
    assert.ok(seen.after > seen.before, `${seen.before} points before, ${seen.after} after`);
  });
});

describe('read-out', () => {
  it('shows, as text, the values at the sample under the pointer and follows every plot', async () => {
    const server = await startServer();
    const page = await openConsole(browser, server);
    try {
      await page.evaluate(() => evt.close());
      // Samples 10 s apart, far more than a pixel: the one under the pointer is unambiguous.
      const T = Date.UTC(2031, 0, 2, 3, 4, 0);
      const records = [];
      for (let k = 0; k < 12; k++) {
        const t = T + k * 10000;
        records.push({ seq: 3 * k + 1, type: 'HEALTH', timestamp: t, payload: { rtg_w: 470 - k / 8, light_time_s: 80000 + k } });
        records.push({ seq: 3 * k + 2, type: 'ATTITUDE', timestamp: t + 2000, payload: { pitch: k / 100, roll: -k / 100, yaw: k } });
        if (k % 4 === 1) records.push({ seq: 3 * k + 3, type: 'COSMIC_RAY_SPIKE', timestamp: t + 4000, payload: { counts: 100 + k } });
      }
      await page.evaluate((records) => new Promise((resolve) => {
        for (const r of records) evt.dispatchEvent(new MessageEvent('message', { data: JSON.stringify(r) }));
        requestAnimationFrame(() => requestAnimationFrame(resolve));
      }), records);
      const k = 5;
      const at = await page.evaluate((x) => {
        const u = trends.light.chart;
        const over = u.over.getBoundingClientRect();
        return { px: over.left + u.valToPos(x, 'x'), py: over.top + over.height / 2 };
      }, T + k * 10000 + 1500); // nearer sample k than k + 1 (and any attitude reading)
      await page.mouse.move(at.px, at.py);
      await page.waitForFunction(() => !document.getElementById('readout').hidden);
      const shown = await page.evaluate(() => {
        const readout = document.getElementById('readout');
        return {
          time: readout.querySelector('.readout-time').textContent,
          rows: [...readout.querySelectorAll('.readout-row')].map((r) => [...r.children].map((c) => c.textContent)),
          elements: readout.querySelectorAll('*').length,
          synced: Object.values(trends).map((t) => t.chart.cursor.left >= 0),
        };
      });
      const fmt = (t) => page.evaluate((t) => timeFormat.format(new Date(t)), t);
      assert.equal(shown.time, await fmt(T + k * 10000));
      assert.deepEqual(shown.rows, [
        ['RTG power', `${470 - k / 8} W`],
        ['Pitch', String(k / 100)],
        ['Roll', String(-k / 100)],
        ['Yaw', String(k)],
        ['Light time', `${80000 + k} s`],
        ['Cosmic-ray counts', `${100 + k} at ${await fmt(T + k * 10000 + 4000)}`],
      ]);
      assert.equal(shown.elements, 1 + 6 * 3, 'only the read-out\'s own rows');
      assert.deepEqual(shown.synced, [true, true, true, true], 'every plot shows the cursor');
      await page.mouse.move(5, 5);
      await page.waitForFunction(() => document.getElementById('readout').hidden);
    } finally {
      await page.context().close();
      await server.stop();
    }
  });
});

describe('which records make points', () => {
  it('follows the table, and nothing from the stream becomes markup', async () => {
    const server = await startServer();
    const page = await openConsole(browser, server);
    try {
      await page.evaluate(() => evt.close());
      await nextFrame(page);
      const T = Date.UTC(2031, 0, 2, 3, 4, 5);
      const markup = '<img src=x onerror="window.__pwned=1"><b id="evil">x</b>';
      // [data as it arrives, the points it adds: {plot: [time, values...]}]
      const rows = [
        [{ seq: 1000, type: 'HEALTH', timestamp: T, payload: { rtg_w: 469.994, light_time_s: 80088.74 } },
          { power: [T, 469.994], light: [T, 80088.74] }],
        [{ seq: 1001, type: 'HEALTH', timestamp: T + 1, payload: { notice: 'system startup' } }, {}],
        [{ seq: 1002, type: 'HEALTH', timestamp: T + 2, payload: { rtg_w: markup, light_time_s: 80088.8 } },
          { light: [T + 2, 80088.8] }],
        ['{"seq":1003,"type":"HEALTH","timestamp":' + (T + 3) + ',"payload":{"rtg_w":1e999}}', {}],
        [{ seq: 1004, type: 'ATTITUDE', timestamp: T + 4, payload: { pitch: -0.00412, roll: 0.01, yaw: 0.0031 } },
          { attitude: [T + 4, -0.00412, 0.01, 0.0031] }],
        [{ seq: 1005, type: 'ATTITUDE', timestamp: T + 5, payload: { yaw: 0 } }, { attitude: [T + 5, null, null, 0] }],
        [{ seq: 1006, type: 'ATTITUDE', payload: { pitch: 1, roll: 1, yaw: 1 } }, {}],
        [{ seq: 1007, type: 'ATTITUDE', timestamp: String(T + 6), payload: { pitch: 1, roll: 1, yaw: 1 } }, {}],
        [{ seq: 1008, type: 'ATTITUDE', timestamp: T + 6, payload: { pitch: markup, roll: [], yaw: {} } }, {}],
        // The window replayed after a reconnection: records already plotted are not plotted again.
        [{ seq: 1005, type: 'ATTITUDE', timestamp: T + 5, payload: { yaw: 0 } }, {}],
        [{ seq: 999, type: 'ATTITUDE', timestamp: T - 1, payload: { pitch: 2, roll: 2, yaw: 2 } }, {}],
        // A restarted server counts from 1 again, with later times.
        [{ seq: 3, type: 'ATTITUDE', timestamp: T + 7, payload: { pitch: 3, roll: 3, yaw: 3 } },
          { attitude: [T + 7, 3, 3, 3] }],
        [{ seq: 4, type: 'ATTITUDE', timestamp: T + 7, payload: { pitch: 4, roll: 4, yaw: 4 } },
          { attitude: [T + 7, 4, 4, 4] }],
        [{ seq: 1009, type: 'COSMIC_RAY_SPIKE', timestamp: T + 8, payload: { counts: 137, severity: markup } },
          { cosmic: [T + 8, 137] }],
        [{ seq: 1010, type: 'COSMIC_RAY_SPIKE', timestamp: T + 9, payload: { counts: '137' } }, {}],
        [{ seq: 1011, type: 'COSMIC_RAY_SPIKE', timestamp: T + 9, payload: { severity: 'HIGH' } }, {}],
        [{ seq: 1012, type: 'SPACE_WEATHER', timestamp: T + 10, payload: { solar_wind_idx: 3.142 } }, {}],
        [{ seq: 1013, type: 'CMD_ACK', timestamp: T + 11, payload: { cmd: markup, rtg_w: 1 } }, {}],
        [{ seq: 1014, type: markup, timestamp: T + 12, payload: { rtg_w: 1, counts: 1 } }, {}],
        [{ seq: 1015, type: 'HEALTH', timestamp: T + 13, payload: null }, {}],
      ];
      for (const [arrives, adds] of rows) {
        const data = typeof arrives === 'string' ? arrives : JSON.stringify(arrives);
        const before = await plotRows(page);
        await page.evaluate((data) => new Promise((resolve) => {
          evt.dispatchEvent(new MessageEvent('message', { data }));
          requestAnimationFrame(resolve);
        }), data);
        const after = await plotRows(page);
        for (const plot of Object.keys(after)) {
          const want = adds[plot] ? [...before[plot], adds[plot]] : before[plot];
          assert.deepEqual(after[plot], want, `${plot} after ${data}`);
        }
      }
      const dom = await page.evaluate(() => ({
        pwned: window.__pwned,
        planted: document.querySelectorAll('#trends img, #trends b, #evil').length,
      }));
      assert.deepEqual(dom, { pwned: undefined, planted: 0 });
    } finally {
      await page.context().close();
      await server.stop();
    }
  });
});

describe('under a flood (fast mode, multiplier 2000)', () => {
  it('keeps each series at 1200 points at most and redraws each plot at most once a frame', async () => {
    const server = await startServer();
    const page = await openConsole(browser, server);
    try {
      await postJson(server, '/api/fast', { fast: true, mul: 2000 });
      await page.waitForFunction(() => trends.power.chart.data[0].length >= 1200 &&
        trends.attitude.chart.data[0].length >= 1200, null, { timeout: 20000 });
      const samples = [];
      for (let i = 0; i < 3; i++) {
        samples.push(await page.evaluate(() => new Promise((resolve) => {
          const charts = Object.values(trends).map((t) => t.chart);
          const draws = charts.map(() => 0);
          const counters = charts.map((u, k) => {
            const count = () => { draws[k]++; };
            (u.hooks.draw ??= []).push(count);
            return count;
          });
          let records = 0;
          const countRecord = () => { records++; };
          evt.addEventListener('message', countRecord);
          let frames = 0;
          let longest = 0;
          let pendingMax = 0;
          const t0 = performance.now();
          (function tick(now) {
            frames++;
            for (const t of Object.values(trends)) {
              longest = Math.max(longest, ...t.chart.data.map((col) => col.length));
              pendingMax = Math.max(pendingMax, t.pending[0].length);
            }
            if (now - t0 < 1000) return requestAnimationFrame(tick);
            evt.removeEventListener('message', countRecord);
            charts.forEach((u, k) => u.hooks.draw.splice(u.hooks.draw.indexOf(counters[k]), 1));
            const xs = trends.power.chart.data[0];
            resolve({
              frames, draws, records, longest, pendingMax,
              lengths: Object.values(trends).map((t) => t.chart.data[0].length),
              ordered: Object.values(trends).every((t) => t.chart.data[0].every((x, j, a) => j === 0 || a[j - 1] <= x)),
              newest: xs.at(-1),
            });
          })(t0);
        })));
      }
      for (const s of samples) {
        assert.ok(s.longest <= 1200, `a series held ${s.longest} points`);
        assert.ok(s.pendingMax <= 2400, `${s.pendingMax} points waiting for a frame`);
        assert.equal(s.lengths[0], 1200);
        assert.equal(s.lengths[1], 1200);
        assert.ok(s.ordered, 'points in time order');
        for (const d of s.draws) assert.ok(d <= s.frames + 1, `${d} redraws in ${s.frames} frames`);
      }
      assert.ok(samples.reduce((a, s) => a + s.records, 0) > 1000, 'the flood reached the page');
      assert.ok(samples.some((s) => s.draws[0] > 0), 'the power plot kept drawing');
      assert.notEqual(samples[0].newest, samples.at(-1).newest, 'the plots keep moving');
    } finally {
      await page.context().close();
      await server.stop();
    }
  });
});

describe('with no network but the server', () => {
  it('loads the library from the server and draws the plots', async () => {
    const server = await startServer();
    await postJson(server, '/api/fast', { fast: true, mul: 10 });
    const outside = [];
    const page = await openConsole(browser, server, {
      cdn: 'refuse',
      beforeLoad: (p) => p.on('request', (r) => { if (!r.url().startsWith(server.url)) outside.push(r.url()); }),
    });
    try {
      await page.waitForFunction(() => trends.power.chart.data[0].length >= 3 &&
        trends.attitude.chart.data[0].length >= 3, null, { timeout: 10000 });
      await nextFrame(page);
      const got = await page.evaluate(() => {
        const library = performance.getEntriesByType('resource').find((e) => e.name.includes('/assets/'));
        // Pixels of each series' colour on its plot's canvas.
        const painted = (t, k) => {
          const canvas = t.el.querySelector('canvas');
          const px = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
          const probe = document.createElement('i');
          probe.style.color = t.colours[k];
          document.body.appendChild(probe);
          const [r, g, b] = getComputedStyle(probe).color.match(/\d+/g).map(Number);
          probe.remove();
          let n = 0;
          for (let i = 0; i < px.length; i += 4) {
            if (px[i + 3] > 100 && Math.abs(px[i] - r) + Math.abs(px[i + 1] - g) + Math.abs(px[i + 2] - b) < 60) n++;
          }
          return n;
        };
        return {
          library: library && new URL(library.name).pathname,
          uplot: typeof uPlot,
          power: painted(trends.power, 0),
          attitude: [0, 1, 2].map((k) => painted(trends.attitude, k)),
        };
      });
      assert.ok(outside.length > 0 && outside.every((u) => u.includes('bootstrap')),
        `only the stylesheet was asked of the network: ${outside}`);
      assert.equal(got.library, '/assets/uplot-1.6.32.min.js');
      assert.equal(got.uplot, 'function');
      assert.ok(got.power > 20, `${got.power} pixels of the power line`);
      for (const n of got.attitude) assert.ok(n > 5, `attitude lines: ${got.attitude} pixels`);
    } finally {
      await page.context().close();
      await server.stop();
    }
  });
});
