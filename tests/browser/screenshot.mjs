// Takes a 1440x900 screenshot of the running console, and a picture of its Trends card at twice
// the pixel density, with the stylesheet served from the installed package (the same bytes as the
// CDN's). The simulation runs in fast mode (multiplier 10) from the start, so the replayed window
// and the plots hold half a minute of records, cosmic-ray spikes among them; then one command.
//
//   node screenshot.mjs [page.png] [trends.png]   (default: docs/console.png, docs/trends.png)

import { join } from 'node:path';
import { startServer, launchBrowser, openConsole, postJson, sleep, repoDir } from './lib/harness.mjs';

const out = process.argv[2] || join(repoDir, 'docs', 'console.png');
const outTrends = process.argv[3] || join(repoDir, 'docs', 'trends.png');
const server = await startServer();
const browser = await launchBrowser();
try {
  await postJson(server, '/api/fast', { fast: true, mul: 10 });
  await sleep(25000);
  const page = await openConsole(browser, server, { viewport: { width: 1440, height: 900 } });
  // Spikes are one event in ten; wait (a while at most) for a couple to be on the plot.
  await page.waitForFunction(() => trends.cosmic.chart.data[0].length >= 2, null, { timeout: 60000 })
    .catch(() => console.log('fewer than two cosmic-ray spikes on the plot'));
  await page.getByRole('button', { name: 'Enter SAFE' }).click();
  await sleep(7000);
  await page.screenshot({ path: out });
  console.log(`wrote ${out}`);
  const sharp = await openConsole(browser, server, { viewport: { width: 1440, height: 900 }, scale: 2 });
  await sleep(3000);
  await sharp.locator('#trends').screenshot({ path: outTrends });
  console.log(`wrote ${outTrends}`);
} finally {
  await browser.close();
  await server.stop();
}
