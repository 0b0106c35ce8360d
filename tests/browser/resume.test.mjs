// The console across broken streams: it opens the stream with ids, so after a reconnect the
// server resumes where the page stopped and the page adds no line twice; when records were
// lost (a server restart, an outage longer than the window) it writes one line saying so, with
// the count when it is known. The stream is broken two ways: the server restarts on the same
// port, and a relay between page and server cuts only the connection (Chromium's offline
// emulation does not end an EventSource that is already open).

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer, connect } from 'node:net';
import {
  startServer, launchBrowser, openConsole, payloadOfLine, postJson, request, sleep,
} from './lib/harness.mjs';
import { textContrasts } from './lib/contrast.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Every event the page's stream delivers, in order, kept by a listener of its own: records as
// { id, rec }, reset events as { reset }, a lost connection as { error: true }.
const recordEvents = (page) => page.addInitScript(() => {
  window.received = [];
  const Source = window.EventSource;
  window.EventSource = class extends Source {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (e) => window.received.push({ id: e.lastEventId, rec: JSON.parse(e.data) }));
      this.addEventListener('reset', (e) => window.received.push({ reset: JSON.parse(e.data) }));
      this.addEventListener('error', () => window.received.push({ error: true }));
    }
  };
});

const isMissedLine = (t) => /^\u2014 (\d+ )?records missed \u2014$/.test(t);
const isLostLine = (t) => t === 'EventSource lost; retrying...';

// What the page received and what its console shows, newest line first, taken at one moment
// (lines not yet drawn included).
const snapshot = (page) => page.evaluate(() => ({
  received: window.received.slice(),
  powerTimes: [...trends.power.columns[0], ...trends.power.pending[0]],
  lines: [...pendingLines].reverse().map((html) => {
    const div = document.createElement('div');
    div.innerHTML = html;
    return div.textContent;
  }).concat([...document.querySelectorAll('#console > .console-line')].map((e) => e.textContent)),
}));

// The console's record lines, oldest first, must be the distinct records received, each once,
// in the order received: no duplicate and none left out.
async function expectConsoleHoldsEachRecordOnce(page) {
  const { received, lines: shown, powerTimes } = await snapshot(page);
  const seen = new Set();
  const distinct = [];
  for (const e of received) {
    if (!e.id || seen.has(e.id)) continue;
    seen.add(e.id);
    distinct.push(e.rec);
  }
  const lines = shown.slice().reverse().filter((t) => !isMissedLine(t) && !isLostLine(t));
  assert.equal(lines.length, distinct.length, 'one console line per record received');
  lines.forEach((t, k) => {
    assert.equal(t.slice(t.indexOf('] ') + 2, t.indexOf('\u00a0') - 1), distinct[k].type, `line ${k}`);
    assert.deepEqual(payloadOfLine(t), distinct[k].payload, `line ${k}`);
  });
  return { received, distinct, lines: shown, powerTimes };
}

const idSeq = (id) => Number(id.slice(id.indexOf('-') + 1));

// The number of the newest record the server has published, from its history's reply.
async function newestSeq(server) {
  const res = await request(server.url + '/api/history?limit=0');
  return idSeq(res.headers['x-last-event-id']);
}
const idRun = (id) => id.slice(0, id.indexOf('-'));

// A TCP relay in front of the server that can cut every connection through it, and refuse new
// ones while held; it keeps what the page sent on each connection (only requests without a body
// go through it), so the request heads can be read back.
async function startRelay(targetPort) {
  const pairs = new Set();
  const sent = [];
  let held = false;
  const relay = createServer((client) => {
    if (held) {
      client.destroy();
      return;
    }
    const upstream = connect(targetPort, '127.0.0.1');
    const pair = { client, upstream };
    pairs.add(pair);
    const at = sent.push('') - 1;
    client.on('data', (d) => { sent[at] += d.toString('latin1'); });
    client.pipe(upstream);
    upstream.pipe(client);
    const drop = () => {
      pairs.delete(pair);
      client.destroy();
      upstream.destroy();
    };
    client.on('error', drop).on('close', drop);
    upstream.on('error', drop).on('close', drop);
  });
  await new Promise((resolve) => relay.listen(0, '127.0.0.1', resolve));
  const port = relay.address().port;
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    heads: () => sent.flatMap((text) => text.split('\r\n\r\n').slice(0, -1)),
    cut({ hold = false } = {}) {
      held = hold;
      for (const { client, upstream } of pairs) {
        client.destroy();
        upstream.destroy();
      }
      pairs.clear();
    },
    release() { held = false; },
    close() {
      this.cut();
      return new Promise((resolve) => relay.close(resolve));
    },
  };
}

describe('a connection cut while the page stays open', () => {
  it('resumes after the last record with Last-Event-ID: nothing twice, nothing missed', async () => {
    const server = await startServer();
    const relay = await startRelay(server.port);
    const page = await openConsole(browser, relay, { beforeLoad: recordEvents });
    try {
      await postJson(server, '/api/fast', { fast: true, mul: 10 }); // some 20 records a second
      await page.waitForFunction(() => window.received.length >= 40, null, { timeout: 15000 });
      const before = await page.evaluate(() => window.received.length);
      relay.cut();
      await page.waitForFunction(() =>
        document.getElementById('console').textContent.includes('EventSource lost; retrying...'), null,
      { timeout: 10000 });
      // The browser reconnects after its retry delay, records having been published meanwhile.
      await page.waitForFunction((n) => window.received.length >= n + 80, before, { timeout: 20000 });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

      const { received, lines } = await expectConsoleHoldsEachRecordOnce(page);
      assert.ok(!received.some((e) => e.reset), 'no reset event');
      const records = received.filter((e) => e.id);
      const seqs = records.map((e) => idSeq(e.id));
      for (let k = 1; k < seqs.length; k++) assert.equal(seqs[k], seqs[k - 1] + 1, `record ${k}: no gap, no repeat`);
      assert.equal(lines.filter(isMissedLine).length, 0);
      // The second stream request carried the id of the last record before the cut.
      const streams = relay.heads().filter((h) => h.startsWith('GET /events?ids=1 '));
      assert.equal(streams.length, 2, streams.join('\n---\n'));
      const lastBefore = received[received.findIndex((e) => e.error) - 1].id;
      assert.match(streams[1] + '\r\n', new RegExp(`\r\nlast-event-id: ${lastBefore}\r\n`, 'i'));
      assert.doesNotMatch(streams[0], /last-event-id/i);
    } finally {
      await page.context().close();
      await relay.close();
      await server.stop();
    }
  });

  it('after an outage longer than the window, writes one line with the count of records missed', async () => {
    const server = await startServer();
    const relay = await startRelay(server.port);
    const page = await openConsole(browser, relay, { beforeLoad: recordEvents });
    try {
      await page.waitForFunction(() => window.received.length >= 3, null, { timeout: 15000 });
      relay.cut({ hold: true });
      // Over 512 records while the page cannot reach the server, then a calm stream again so
      // that the console's lines can be read.
      const from = await newestSeq(server);
      await postJson(server, '/api/fast', { fast: true, mul: 1000 });
      const until = Date.now() + 20000;
      while (await newestSeq(server) < from + 700 && Date.now() < until) await sleep(100);
      await postJson(server, '/api/fast', { fast: false });
      relay.release();
      await page.waitForFunction(() => window.received.some((e) => e.reset), null, { timeout: 20000 });
      await page.waitForFunction(() => document.querySelector('#console .missed'), null, { timeout: 5000 });
      const { received, lines } = await expectConsoleHoldsEachRecordOnce(page);
      const at = received.findIndex((e) => e.reset);
      assert.equal(received[at].reset.reason, 'too old');
      const lastBefore = received.slice(0, at).findLast((e) => e.id);
      const missed = idSeq(received[at + 1].id) - idSeq(lastBefore.id) - 1;
      assert.ok(missed > 0);
      assert.deepEqual(lines.filter(isMissedLine), [`\u2014 ${missed} records missed \u2014`]);
      // Between the last line before the outage and the first after it.
      const where = lines.indexOf(`\u2014 ${missed} records missed \u2014`);
      assert.ok(isLostLine(lines[where + 1]), lines[where + 1]);
      assert.deepEqual(payloadOfLine(lines[where - 1]), received[at + 1].rec.payload);
      await page.evaluate(() => document.querySelector('#console .missed').scrollIntoView());
      const contrast = await page.evaluate(textContrasts);
      const rows = contrast.filter((r) => r.where === 'span.missed');
      assert.ok(rows.length > 0, 'the line was measured');
      assert.deepEqual(rows.filter((r) => !(r.ratio >= r.needed)), []);
    } finally {
      await page.context().close();
      await relay.close();
      await server.stop();
    }
  });
});

describe('a server restart on the same port', () => {
  it('writes one line that records were missed, adds no line twice, and the plots go on', async () => {
    let server = await startServer();
    const { port } = server;
    const page = await openConsole(browser, server, { beforeLoad: recordEvents });
    try {
      await postJson(server, '/api/fast', { fast: true, mul: 5 });
      await page.waitForFunction(() => window.received.filter((e) => e.rec?.payload.rtg_w).length >= 3,
        null, { timeout: 15000 });
      const oldRun = idRun(await page.evaluate(() => window.received.at(-1).id));
      await server.stop();
      server = await startServer(port);
      await postJson(server, '/api/fast', { fast: true, mul: 5 });
      // The new run's window, then its reports.
      await page.waitForFunction((old) => window.received.filter((e) => e.id && !e.id.startsWith(old + '-') &&
        e.rec.payload.rtg_w).length >= 3, oldRun, { timeout: 25000 });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

      const { received, distinct, lines, powerTimes } = await expectConsoleHoldsEachRecordOnce(page);
      const reset = received.find((e) => e.reset);
      assert.equal(reset?.reset.reason, 'new run');
      assert.notEqual(reset.reset.run, oldRun);
      const runs = [...new Set(received.filter((e) => e.id).map((e) => idRun(e.id)))];
      assert.deepEqual(runs, [oldRun, reset.reset.run]);
      // One line, without a count: nobody knows how many records the old run made at its end.
      assert.deepEqual(lines.filter(isMissedLine), ['\u2014 records missed \u2014']);
      const notices = lines.flatMap((t, i) => (t.includes('system startup') ? [i] : []));
      const missedAt = lines.indexOf('\u2014 records missed \u2014');
      assert.equal(notices.length, 2);
      assert.ok(notices[0] < missedAt && missedAt < notices[1], 'the line between the runs');
      // The plots took each report once, the new run's too.
      const reports = distinct.filter((r) => r.type === 'HEALTH' && typeof r.payload.rtg_w === 'number');
      assert.deepEqual(powerTimes, reports.map((r) => r.timestamp));
    } finally {
      await page.context().close();
      await server.stop();
    }
  });
});

describe('the console logic', () => {
  it('skips a record it holds, and counts a jump in numbers or a new run as missed', async () => {
    const server = await startServer();
    const page = await openConsole(browser, server);
    try {
      const lines = await page.evaluate(() => new Promise((resolve) => {
        evt.close();
        clearConsole();
        streamRun = null;
        streamSeq = null;
        const rec = (seq) => JSON.stringify({ seq, type: 'ATTITUDE', timestamp: 1e12 + seq, payload: { n: seq } });
        const msg = (id, seq) => evt.dispatchEvent(new MessageEvent('message', { data: rec(seq), lastEventId: id }));
        const reset = (run) => evt.dispatchEvent(new MessageEvent('reset', { data: JSON.stringify({ run, reason: 'new run' }) }));
        msg('aa-1', 1);
        msg('aa-2', 2);
        msg('aa-2', 2); // again after a reconnect: skipped
        msg('aa-1', 1); // older: skipped
        msg('aa-5', 5); // 3 and 4 lost
        reset('bb'); // a new run: count unknown
        msg('bb-1', 101);
        msg('bb-2', 102);
        msg('cc-9', 109); // a new run without a reset event
        msg('', 110); // no id: taken as it comes
        msg('', 110);
        requestAnimationFrame(() => resolve(
          [...document.querySelectorAll('#console .console-line')].map((l) => l.textContent).reverse()));
      }));
      const shown = lines.map((t) => (isMissedLine(t) ? t : `n=${payloadOfLine(t).n}`));
      assert.deepEqual(shown, [
        'n=1', 'n=2', '\u2014 2 records missed \u2014', 'n=5', '\u2014 records missed \u2014', 'n=101', 'n=102',
        '\u2014 records missed \u2014', 'n=109', 'n=110', 'n=110',
      ]);
    } finally {
      await page.context().close();
      await server.stop();
    }
  });
});
