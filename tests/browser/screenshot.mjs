// Takes a 1440x900 screenshot of the running console after a few seconds of live records and one
// command, with the stylesheet served from the installed package (the same bytes as the CDN's).
//
//   node screenshot.mjs [output.png]    (default: docs/console.png)

import { join } from 'node:path';
import { startServer, launchBrowser, openConsole, sleep, repoDir } from './lib/harness.mjs';

const out = process.argv[2] || join(repoDir, 'docs', 'console.png');
const server = await startServer();
const browser = await launchBrowser();
try {
  const page = await openConsole(browser, server, { viewport: { width: 1440, height: 900 } });
  await sleep(2500);
  await page.getByRole('button', { name: 'Enter SAFE' }).click();
  await sleep(7000);
  await page.screenshot({ path: out });
  console.log(`wrote ${out}`);
} finally {
  await browser.close();
  await server.stop();
}
