// The console's live part: replayed and live records, the figures, commands sent and received,
// markup that arrives from outside, the line cap under a flood, Clear, and a lost stream.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer, launchBrowser, openConsole, consoleLines, payloadOfLine, postJson, readWindow, sleep,
} from './lib/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Waits for the next animation frame in the page, so lines batched for it are in the console.
const nextFrame = (page) =>
  page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// Records, in the page, the figures as they stand right after each record of the given types is
// handled (the page's own handler runs first: it was attached at load).
function watchFigures(page, types) {
  return page.evaluate((types) => {
    if (window.figureWatcher) evt.removeEventListener('message', window.figureWatcher);
    window.seenFigures = [];
    window.figureWatcher = (e) => {
      const rec = JSON.parse(e.data);
      if (!types.includes(rec.type)) return;
      const fig = {};
      for (const id of ['rtg', 'dist', 'ltime', 'dsn', 'lastcmd', 'cosmic']) {
        fig[id] = document.getElementById(id).textContent;
      }
      window.seenFigures.push({ rec, fig });
    };
    evt.addEventListener('message', window.figureWatcher);
  }, types);
}

const waitSeen = (page, pred, timeout = 15000) =>
  page.waitForFunction(pred, null, { timeout }).then((h) => h.jsonValue());

describe('replay', () => {
  let server;
  before(async () => { server = await startServer(); });
  after(async () => { await server?.stop(); });

  it('shows the window newest on top, each line in the record format', async () => {
    await sleep(2300); // the window then holds the start-up notice, attitude readings and a report
    const replayed = await readWindow(server);
    assert.ok(replayed.length >= 4, `${replayed.length} records in the window`);
    const page = await openConsole(browser, server);
    try {
      await page.waitForFunction((n) => document.querySelectorAll('#console .console-line').length >= n,
        replayed.length);
      const lines = await consoleLines(page);
      const bottomUp = lines.slice().reverse();
      for (let k = 0; k < replayed.length; k++) {
        const rec = replayed[k];
        const text = bottomUp[k];
        assert.match(text, /^\[[^\]]+\] /, `line ${k}`);
        assert.equal(text.slice(text.indexOf('] ') + 2), `${rec.type} \u00a0 ${JSON.stringify(rec.payload)}`);
      }
      assert.equal(bottomUp[0].includes('"notice":"system startup"'), true);
      const notice = await page.evaluate((ts) => ({
        html: document.querySelector('#console').lastElementChild.innerHTML,
        time: new Date(ts).toLocaleTimeString(),
      }), replayed[0].timestamp);
      assert.equal(notice.html,
        `<span class="tag">[${notice.time}]</span> <b>HEALTH</b> &nbsp; {"notice":"system startup"}`);
    } finally {
      await page.context().close();
    }
  });
});

describe('figures', () => {
  let server;
  let page;
  before(async () => {
    server = await startServer();
    // Commands are then acknowledged within a quarter second; reports still come every 2 s.
    await postJson(server, '/api/fast', { fast: false, mul: 20 });
    page = await openConsole(browser, server);
  });
  after(async () => {
    await page?.context().close();
    await server?.stop();
  });

  it('follow a health report', async () => {
    await watchFigures(page, ['HEALTH']);
    // The first periodic report: the replayed start-up notice may be seen before it.
    const { rec, fig } = await waitSeen(page, () => window.seenFigures.find((s) => 'rtg_w' in s.rec.payload));
    const p = rec.payload;
    assert.equal(p.dsn, 'DSS-14 (Goldstone)');
    assert.deepEqual(fig, {
      rtg: `${p.rtg_w} W`,
      dist: p.distance_km,
      ltime: `${p.light_time_s} s`,
      dsn: 'DSS-14 (Goldstone)',
      lastcmd: '—',
      cosmic: fig.cosmic, // spikes are random; they have their own case below
    });
    assert.match(fig.dist, /^2\.4\d\de\+10$/);
    assert.match(fig.rtg, /^4[67]\d(\.\d+)? W$/);
  });

  it('follow an acknowledgement, then the next report', async () => {
    await watchFigures(page, ['HEALTH', 'CMD_ACK']);
    await postJson(server, '/api/cmd', { op: 'SET_MODE', body: 'SAFE' });
    const seen = await waitSeen(page, () => {
      const i = window.seenFigures.findIndex((s) => s.rec.type === 'CMD_ACK');
      return i >= 0 && window.seenFigures.slice(i).some((s) => s.rec.type === 'HEALTH') && window.seenFigures;
    });
    const i = seen.findIndex((s) => s.rec.type === 'CMD_ACK');
    assert.deepEqual(seen[i].rec.payload.cmd, 'SET_MODE');
    assert.equal(seen[i].fig.lastcmd, 'SET_MODE');
    const report = seen.slice(i).find((s) => s.rec.type === 'HEALTH');
    assert.equal(report.fig.lastcmd, 'SET_MODE SAFE');
  });

  it('show a command full of markup as text, creating no element', async () => {
    const op = '<img src=x onerror="window.__pwned=1">';
    const body = '<b id="evil">bold</b> &amp; <script>window.__pwned=2</script>';
    await watchFigures(page, ['HEALTH', 'CMD_ACK']);
    assert.deepEqual(await postJson(server, '/api/cmd', { op, body }), { queued: true });
    const seen = await waitSeen(page, () => {
      const i = window.seenFigures.findIndex((s) => s.rec.type === 'CMD_ACK');
      return i >= 0 && window.seenFigures.slice(i).some((s) => s.rec.type === 'HEALTH') && window.seenFigures;
    });
    const ack = seen.find((s) => s.rec.type === 'CMD_ACK');
    assert.equal(ack.rec.payload.cmd, op);
    assert.equal(ack.fig.lastcmd, op);
    const report = seen.slice(seen.indexOf(ack)).find((s) => s.rec.type === 'HEALTH');
    assert.equal(report.fig.lastcmd, `${op} ${body}`);
    await nextFrame(page);
    const dom = await page.evaluate(() => ({
      pwned: window.__pwned,
      planted: document.querySelectorAll('img, #evil, #console script, #console b b').length,
      figureChildren: document.getElementById('lastcmd').children.length,
      lines: [...document.querySelectorAll('#console .console-line')].map((l) => l.textContent),
    }));
    assert.equal(dom.pwned, undefined);
    assert.equal(dom.planted, 0);
    assert.equal(dom.figureChildren, 0);
    const ackLine = dom.lines.find((t) => t.includes(' CMD_ACK '));
    assert.equal(ackLine.slice(ackLine.indexOf('] ') + 2),
      `CMD_ACK \u00a0 ${JSON.stringify(ack.rec.payload)}`);
    assert.ok(dom.lines.some((t) => t.includes(JSON.stringify(`${op} ${body}`))), 'health line shows it');
  });

  it('follow every record type by the table, and a bad record adds "parse error"', async () => {
    // A page of its own whose stream is closed: records are handed to its handler directly.
    const quiet = await openConsole(browser, server);
    try {
      await quiet.evaluate(() => evt.close());
      const T = Date.UTC(2024, 0, 2, 3, 4, 5);
      const health = (payload) => ({ seq: 9, type: 'HEALTH', timestamp: T, payload });
      const full = {
        distance_km: '2.401e+10', dsn: 'DSS-43 (Canberra)', last_cmd: 'SET_MODE SAFE',
        light_time_s: 80088.74, mode: 'NORMAL', rtg_w: 469.994, sim_speed: 1,
      };
      // [what arrives, figures afterwards (only those that change), lines it adds, top first]
      const rows = [
        [health({ notice: 'system startup' }),
          { rtg: '—', dist: '—', ltime: '—', dsn: '—', lastcmd: '—' }, ['record']],
        [health(full), {
          rtg: '469.994 W', dist: '2.401e+10', ltime: '80088.74 s', dsn: 'DSS-43 (Canberra)',
          lastcmd: 'SET_MODE SAFE',
        }, ['record']],
        [health({ ...full, rtg_w: 0, distance_km: '', light_time_s: 0, dsn: '', last_cmd: '' }),
          { rtg: '0 W', dist: '—', ltime: '—', dsn: '—', lastcmd: '—' }, ['record']],
        [{ seq: 10, type: 'COSMIC_RAY_SPIKE', timestamp: T, payload: { counts: 137, note: 'x', severity: 'HIGH' } },
          { cosmic: '137' }, ['record']],
        [{ seq: 11, type: 'COSMIC_RAY_SPIKE', timestamp: T, payload: { counts: 0 } }, { cosmic: 'spike' }, ['record']],
        [{ seq: 12, type: 'COSMIC_RAY_SPIKE', timestamp: T, payload: { severity: 'HIGH' } }, { cosmic: 'spike' }, ['record']],
        [{ seq: 13, type: 'CMD_ACK', timestamp: T, payload: { body: '', cmd: 'PING', delay: 2.5, result: 'ACK' } },
          { lastcmd: 'PING' }, ['record']],
        [{ seq: 14, type: 'CMD_ACK', timestamp: T, payload: { body: 'X', cmd: '', delay: 2.5, result: 'ACK' } },
          {}, ['record']],
        [{ seq: 15, type: 'CMD_OTHER', timestamp: T, payload: { cmd: 'RECORD' } }, { lastcmd: 'RECORD' }, ['record']],
        [{ seq: 16, type: 'ATTITUDE', timestamp: T, payload: { pitch: 1, roll: 2, yaw: 3 } }, {}, ['record']],
        [{ seq: 17, type: 'SPACE_WEATHER', timestamp: T, payload: { solar_wind_idx: 3.142 } }, {}, ['record']],
        [{ seq: 18, type: 'AUTOCORRECT', timestamp: T, payload: { action: 'memory scrub', result: 'OK' } }, {}, ['record']],
        ['not json', {}, ['parse error']],
        ['null', {}, ['parse error']],
        [{ seq: 19, timestamp: T, payload: {} }, {}, ['parse error', 'record']],
        [{ seq: 20, type: 'COSMIC_RAY_SPIKE', timestamp: T }, {}, ['parse error', 'record']],
        [{ seq: 21, type: 'HEALTH', timestamp: T }, {}, ['parse error', 'record']],
        [{ seq: 22, type: 'ATTITUDE', payload: { yaw: 0 } }, {}, ['record']],
      ];
      const ids = ['rtg', 'dist', 'ltime', 'dsn', 'lastcmd', 'cosmic', 'temp'];
      let figures = await quiet.evaluate((ids) => Object.fromEntries(
        ids.map((id) => [id, document.getElementById(id).textContent])), ids);
      for (const [arrives, changes, kinds] of rows) {
        const data = typeof arrives === 'string' ? arrives : JSON.stringify(arrives);
        const got = await quiet.evaluate(([data, ids]) => new Promise((resolve) => {
          clearConsole();
          evt.dispatchEvent(new MessageEvent('message', { data }));
          const fig = Object.fromEntries(ids.map((id) => [id, document.getElementById(id).textContent]));
          requestAnimationFrame(() => resolve({
            fig,
            lines: [...document.querySelectorAll('#console .console-line')].map((l) => l.innerHTML),
          }));
        }), [data, ids]);
        figures = { ...figures, ...changes };
        assert.deepEqual(got.fig, figures, `figures after ${data}`);
        const shown = (v) => (v === undefined ? 'undefined' : JSON.stringify(v)).replace(/&/g, '&amp;');
        const time = await quiet.evaluate((t) => new Date(t).toLocaleTimeString(), arrives?.timestamp);
        const recordLine = typeof arrives === 'object' && arrives !== null &&
          `<span class="tag">[${time}]</span> <b>${arrives.type}</b> &nbsp; ${shown(arrives.payload)}`;
        const want = kinds.map((k) => (k === 'parse error'
          ? '<span style="color:#f88">parse error</span>'
          : recordLine));
        assert.deepEqual(got.lines, want, `lines after ${data}`);
      }
    } finally {
      await quiet.context().close();
    }
  });
});

describe('controls', () => {
  let server;
  let page;
  before(async () => {
    server = await startServer();
    page = await openConsole(browser, server);
  });
  after(async () => {
    await page?.context().close();
    await server?.stop();
  });

  for (const [label, op, body] of [
    ['Record Sample', 'RECORD', 'SCIENCE_SAMPLE'],
    ['Enter SAFE', 'SET_MODE', 'SAFE'],
    ['Return NORMAL', 'SET_MODE', 'NORMAL'],
  ]) {
    it(`"${label}" adds its CMD line and posts {"op":"${op}","body":"${body}"}`, async () => {
      const posted = page.waitForRequest((r) => r.url().endsWith('/api/cmd'));
      const replied = page.waitForResponse((r) => r.url().endsWith('/api/cmd'));
      await page.getByRole('button', { name: label, exact: true }).click();
      const req = await posted;
      assert.equal(req.method(), 'POST');
      assert.equal(req.headers()['content-type'], 'application/json');
      assert.equal(req.postData(), JSON.stringify({ op, body }));
      assert.equal((await replied).status(), 200);
      await nextFrame(page);
      const lines = await page.$$eval('#console .console-line', (ls) => ls.slice(0, 5).map((l) => l.innerHTML));
      assert.ok(lines.some((h) => new RegExp(
        `^<span class="tag">\\[[^\\]<]+\\]</span> <b>CMD</b> ${op} ${body}$`).test(h)), lines.join('\n'));
    });
  }

  it('a preset with markup in it is written as text', async () => {
    await page.evaluate(() => sendPredefined('<i id="x">op</i>', '<img src=y>&'));
    await nextFrame(page);
    const got = await page.evaluate(() => ({
      planted: document.querySelectorAll('#console i, #console img').length,
      texts: [...document.querySelectorAll('#console .console-line')].slice(0, 5).map((l) => l.textContent),
    }));
    assert.equal(got.planted, 0);
    assert.ok(got.texts.some((t) => t.endsWith('] CMD <i id="x">op</i> <img src=y>&')), got.texts.join('\n'));
  });

  it('"Clear" empties the console and sends nothing', async () => {
    await page.waitForFunction(() => document.querySelectorAll('#console .console-line').length >= 3);
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    const got = await page.evaluate(() => new Promise((resolve) => {
      const before = [...document.querySelectorAll('#console .console-line')];
      appendLine('pending, not yet drawn');
      document.querySelector('button.btn-outline-light').click();
      const right = document.getElementById('console').children.length;
      requestAnimationFrame(() => resolve({
        right,
        oldLeft: before.filter((l) => l.isConnected).length,
        pendingShown: document.getElementById('console').textContent.includes('pending, not yet drawn'),
      }));
    }));
    assert.deepEqual(got, { right: 0, oldLeft: 0, pendingShown: false });
    assert.deepEqual(requests, []);
  });
});

describe('line cap', () => {
  it('keeps the newest 1200 lines, in order, whatever the rate', async () => {
    const server = await startServer();
    const page = await openConsole(browser, server);
    try {
      const burst = await page.evaluate(() => new Promise((resolve) => {
        evt.close();
        clearConsole();
        for (let i = 0; i < 1100; i++) appendLine('L' + i);
        requestAnimationFrame(() => {
          for (let i = 1100; i < 5000; i++) appendLine('L' + i);
          requestAnimationFrame(() => {
            const texts = [...document.querySelectorAll('#console .console-line')].map((l) => l.textContent);
            appendLine('L5000');
            requestAnimationFrame(() => resolve({
              texts,
              after: [...document.querySelectorAll('#console .console-line')].map((l) => l.textContent),
            }));
          });
        });
      }));
      const expect = (hi) => Array.from({ length: 1200 }, (_, k) => 'L' + (hi - k));
      assert.deepEqual(burst.texts, expect(4999));
      assert.deepEqual(burst.after, expect(5000), 'one more line drops the oldest');
    } finally {
      await page.context().close();
      await server.stop();
    }
  });

  it('holds 1200 lines under a flood (fast mode, multiplier 2000), newest on top', async () => {
    const server = await startServer();
    const page = await openConsole(browser, server);
    try {
      await postJson(server, '/api/fast', { fast: true, mul: 2000 });
      await page.waitForFunction(() => document.querySelectorAll('#console .console-line').length >= 1200,
        null, { timeout: 20000 });
      const samples = [];
      for (let i = 0; i < 4; i++) {
        samples.push(await page.evaluate(() => new Promise((resolve) => {
          let records = 0;
          const count = () => { records++; };
          evt.addEventListener('message', count);
          let frames = 0;
          const t0 = performance.now();
          (function tick(now) {
            frames++;
            if (now - t0 < 1000) return requestAnimationFrame(tick);
            evt.removeEventListener('message', count);
            const lines = [...document.querySelectorAll('#console .console-line')].map((l) => l.textContent);
            resolve({ records, frames, count: lines.length, top: lines[0], lines });
          })(t0);
        })));
      }
      for (const s of samples) {
        assert.equal(s.count, 1200);
        // Light time grows with every report: down the console it never grows.
        const light = s.lines.filter((t) => t.includes('] HEALTH ') && t.includes('light_time_s'))
          .map((t) => payloadOfLine(t).light_time_s);
        assert.ok(light.length > 50, `${light.length} reports among the lines: ${s.lines.slice(0, 3).join(' / ')} ... ${s.lines.at(-1)}`);
        for (let k = 1; k < light.length; k++) assert.ok(light[k] <= light[k - 1], `line order at ${k}`);
      }
      // Idle, about two records a second arrive; this shows the flood reached the page.
      const records = samples.map((s) => s.records);
      assert.ok(records.reduce((a, b) => a + b) > 1000, `records per second: ${records}`);
      assert.equal(new Set(samples.map((s) => s.top)).size, samples.length, 'the console keeps moving');
      const frames = samples.map((s) => s.frames).sort((a, b) => a - b);
      // Generous: a stalled page draws a frame or two a second; a working one, dozens.
      assert.ok(frames[2] >= 5, `animation frames per second under flood: ${frames}`);
    } finally {
      await page.context().close();
      await server.stop();
    }
  });
});

describe('lost stream', () => {
  it('adds "EventSource lost; retrying..." and replays the window after reconnecting', async () => {
    let server = await startServer();
    const port = server.port;
    const page = await openConsole(browser, server);
    try {
      await page.waitForFunction(() => document.getElementById('console').textContent.includes('system startup'));
      await server.stop();
      await page.waitForFunction(() =>
        document.getElementById('console').textContent.includes('EventSource lost; retrying...'), null,
      { timeout: 10000 });
      const lost = await page.evaluate(() => {
        const line = [...document.querySelectorAll('#console .console-line')]
          .find((l) => l.textContent === 'EventSource lost; retrying...');
        return { html: line.innerHTML, color: getComputedStyle(line.firstElementChild).color };
      });
      assert.deepEqual(lost, {
        html: '<span style="color:#f88">EventSource lost; retrying...</span>',
        color: 'rgb(255, 136, 136)',
      });
      server = await startServer(port);
      await page.waitForFunction(() => [...document.querySelectorAll('#console .console-line')]
        .filter((l) => l.textContent.includes('system startup')).length === 2, null, { timeout: 15000 });
      const lines = await consoleLines(page);
      const notices = lines.flatMap((t, i) => (t.includes('system startup') ? [i] : []));
      const lostAt = lines.indexOf('EventSource lost; retrying...');
      assert.ok(notices[0] < lostAt && lostAt < notices[1], 'replayed notice above the lost line');
    } finally {
      await page.context().close();
      await server.stop();
    }
  });
});
