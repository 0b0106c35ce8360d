// Measures the console's animation frame rate in headless Chromium, idle and while the server
// streams records as fast as fast mode with a large multiplier makes it (about 4,000 a second at
// multiplier 2000). Prints frames per second, frame-gap percentiles and the record rate that
// reached the page, as medians over several windows, and on a page with the Trends plots their
// longest series and their time per frame. With --unbatched the page is switched back
// to its first way of working, for comparison: each line inserted as it comes, each time written
// by toLocaleTimeString, each figure rewritten on every report. With --ab the flood windows
// alternate between the page as it is and the page with its plots' frame work switched off
// (points dropped instead of drawn), in the same page and the same flood, which compares the
// two more closely than separate runs on a busy machine can.
//
//   node framerate.mjs [--mul 2000] [--seconds 5] [--windows 3] [--unbatched] [--ab]

import { startServer, launchBrowser, openConsole, postJson, sleep } from './lib/harness.mjs';

const arg = (name, dflt) => {
  const i = process.argv.indexOf('--' + name);
  return i >= 0 ? Number(process.argv[i + 1]) : dflt;
};
const mul = arg('mul', 2000);
const seconds = arg('seconds', 5);
const windows = arg('windows', 3);
const unbatched = process.argv.includes('--unbatched');
const ab = process.argv.includes('--ab');

// One measuring window inside the page: animation frames, gaps between them, records received,
// and on a page with the Trends plots the time their frame callback takes. Style and layout are
// brought up to date just before it, so that time is the plots' own work: the forced update is
// one the frame makes anyway, whichever callback asks for it first.
function measure(page, ms) {
  return page.evaluate((ms) => new Promise((resolve) => {
    let records = 0;
    const count = () => { records++; };
    evt.addEventListener('message', count);
    const plots = typeof flushTrends === 'function' ? flushTrends : null;
    let plotMs = 0;
    let plotFrames = 0;
    if (plots) {
      window.flushTrends = () => {
        void document.body.offsetHeight;
        const t = performance.now();
        plots();
        plotMs += performance.now() - t;
        plotFrames++;
      };
    }
    const gaps = [];
    const t0 = performance.now();
    let last = t0;
    function tick(now) {
      gaps.push(now - last);
      last = now;
      if (now - t0 < ms) return requestAnimationFrame(tick);
      evt.removeEventListener('message', count);
      if (plots) window.flushTrends = plots;
      const span = (now - t0) / 1000;
      gaps.sort((a, b) => a - b);
      const q = (p) => gaps[Math.min(gaps.length - 1, Math.floor(p * gaps.length))];
      resolve({
        fps: gaps.length / span, p50: q(0.5), p95: q(0.95), max: gaps[gaps.length - 1],
        recordsPerSec: records / span, lines: document.getElementById('console').children.length,
        // The longest series of the Trends plots (none on a page without them).
        points: typeof trends === 'undefined' ? 0
          : Math.max(...Object.values(trends).map((t) => t.chart.data[0].length)),
        plotMs: plotFrames ? plotMs / plotFrames : 0,
      });
    }
    requestAnimationFrame(tick);
  }), ms);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function summary(label, rows) {
  const m = (k) => median(rows.map((r) => r[k]));
  console.log(`${label.padEnd(22)} fps ${m('fps').toFixed(1).padStart(5)}   frame gap p50 ${m('p50').toFixed(1)} ms, ` +
    `p95 ${m('p95').toFixed(1)} ms, max ${m('max').toFixed(1)} ms   records/s ${m('recordsPerSec').toFixed(0)}` +
    `   lines ${m('lines')}   plot points ${m('points')}, ${m('plotMs').toFixed(1)} ms a frame`);
}

const server = await startServer();
const browser = await launchBrowser();
try {
  const page = await openConsole(browser, server);
  if (unbatched) {
    await page.evaluate(() => {
      timeTag = (when) => '<span class="tag">[' + new Date(when).toLocaleTimeString() + ']</span> ';
      setText = (el, value) => { el.textContent = value; };
      appendLine = function (s) {
        const box = document.getElementById('console');
        const line = document.createElement('div');
        line.className = 'console-line';
        line.innerHTML = s;
        box.insertBefore(line, box.firstChild);
        while (box.children.length > 1200) box.lastElementChild.remove();
      };
    });
  }
  await sleep(1000);
  const idle = [];
  for (let i = 0; i < windows; i++) idle.push(await measure(page, seconds * 1000));
  await postJson(server, '/api/fast', { fast: true, mul });
  await sleep(2000);
  const flood = [];
  const withoutPlots = [];
  if (ab) {
    await page.evaluate(() => {
      window.plotsOn = flushTrends;
      window.plotsOff = () => {
        trendFrameRequested = false;
        for (const t of trendList) for (const col of t.pending) col.length = 0;
      };
    });
  }
  for (let i = 0; i < windows; i++) {
    if (ab) await page.evaluate(() => { window.flushTrends = window.plotsOn; });
    flood.push(await measure(page, seconds * 1000));
    if (!ab) continue;
    await page.evaluate(() => { window.flushTrends = window.plotsOff; });
    withoutPlots.push(await measure(page, seconds * 1000));
  }
  if (ab) await page.evaluate(() => { window.flushTrends = window.plotsOn; });
  console.log(`headless Chromium, ${unbatched ? 'first version, unbatched' : 'lines batched per frame'}, ` +
    `${windows} windows of ${seconds} s each, medians:`);
  summary('idle', idle);
  summary(`flood (mul ${mul})`, flood);
  if (ab) summary('flood, plots off', withoutPlots);
} finally {
  await browser.close();
  await server.stop();
}
