// Shared fixtures for the console tests: the real server binary on a free port, headless
// Chromium through playwright-core, and small HTTP helpers. Nothing here reaches the network:
// the stylesheet's CDN address is answered from the bootstrap package installed beside the
// tests, and every other outside request is refused.

import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import http from 'node:http';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const browserDir = join(here, '..');
export const repoDir = join(browserDir, '..', '..');
export const serverBin =
  process.env.ORVANEL_BIN || join(repoDir, 'build', 'release', 'orvanel_web_sim');
export const bootstrapCssPath = join(
  browserDir, 'node_modules', 'bootstrap', 'dist', 'css', 'bootstrap.min.css');
export const cdnPattern = /^https:\/\/cdn\.jsdelivr\.net\//;

export const consoleDir = join(repoDir, 'src', 'console');

// The console page as the build assembles it from its files (src/console/assemble.cmake): each
// line naming a local style sheet or script becomes an inline element holding that file, style
// sheets without their comments (and the line feed after each).
export function assembleConsolePage() {
  const read = (file) => readFileSync(join(consoleDir, file), 'utf8');
  return read('index.html')
    .replace(/<link rel="stylesheet" href="([^":/][^":]*)">/g,
      (_, file) => '<style>\n' + read(file).replace(/\/\*[\s\S]*?\*\/\n?/g, '') + '</style>')
    .replace(/<script src="([^":/][^":]*)"><\/script>/g,
      (_, file) => '<script>\n' + read(file) + '</script>');
}

export function sha384Base64(bytes) {
  return createHash('sha384').update(bytes).digest('base64');
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function canConnect(port) {
  return new Promise((resolve) => {
    const c = connect(port, '127.0.0.1');
    c.once('connect', () => { c.destroy(); resolve(true); });
    c.once('error', () => resolve(false));
  });
}

// Starts the server binary on the given port, or on a free one, and waits until it accepts
// connections. A port found free can be taken before the server binds it (by any process's
// outgoing connection), so binding is tried a few times: on new ports, or on the given one after
// a pause.
export async function startServer(port) {
  let lastError;
  for (let attempt = 0; attempt < 5; attempt++) {
    try {
      return await startServerOn(port ?? await freePort());
    } catch (e) {
      lastError = e;
      if (port !== undefined) await sleep(200);
    }
  }
  throw lastError;
}

async function startServerOn(port) {
  const child = spawn(serverBin, ['--port', String(port)], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  const deadline = Date.now() + 10000;
  while (child.exitCode === null && !(await canConnect(port))) {
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`server did not start on port ${port}: ${log}`);
    }
    await sleep(20);
  }
  // A listener of someone else's on the port would answer too; ours fails to bind and exits.
  if (child.exitCode === null) await sleep(100);
  if (child.exitCode !== null) throw new Error(`server did not start on port ${port}: ${log}`);
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    log: () => log,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited;
    },
  };
}

// One HTTP request; resolves with status, headers and the body as a Buffer.
export function request(url, { method = 'GET', body, headers = {} } = {}) {
  // A body always goes with its length: Node sends a DELETE's body with neither a length nor
  // chunks, and on a kept-alive connection the server rightly reads it as the start of the
  // next request.
  if (body !== undefined) headers = { 'content-length': Buffer.byteLength(body), ...headers };
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () =>
        resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

export async function postJson(server, path, value) {
  const res = await request(server.url + path, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(value),
  });
  if (res.status !== 200) throw new Error(`${path}: ${res.status} ${res.body}`);
  return JSON.parse(res.body.toString());
}

// Reads the event stream until `settleMs` pass without a new record (the replayed window has
// then arrived) and returns the records in arrival order.
export function readWindow(server, settleMs = 300) {
  return new Promise((resolve, reject) => {
    const records = [];
    let buf = '';
    let timer;
    const req = http.get(server.url + '/events', (res) => {
      const finish = () => { req.destroy(); resolve(records); };
      timer = setTimeout(finish, settleMs);
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        buf += chunk;
        let i;
        while ((i = buf.indexOf('\n\n')) >= 0) {
          const frame = buf.slice(0, i);
          buf = buf.slice(i + 2);
          if (frame.startsWith('data: ')) records.push(JSON.parse(frame.slice(6)));
        }
        clearTimeout(timer);
        timer = setTimeout(finish, settleMs);
      });
    });
    req.on('error', reject);
  });
}

export const chromiumArgs = [
  '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-quic',
];

// Headless Chromium; Playwright gives every launch a fresh temporary profile directory.
export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs });
}

// Routes every request that leaves the machine: the CDN stylesheet is served from the installed
// package (or refused, to play an unreachable network), anything else is refused. Requests to
// the server under test are not intercepted at all.
export async function routeOutside(target, { cdn = 'serve' } = {}) {
  const css = readFileSync(bootstrapCssPath);
  const outside = (url) => url.hostname !== '127.0.0.1' && url.hostname !== 'localhost';
  await target.route(outside, (route) => {
    const url = route.request().url();
    if (cdn === 'serve' && cdnPattern.test(url) && url.endsWith('/dist/css/bootstrap.min.css')) {
      return route.fulfill({
        status: 200,
        contentType: 'text/css',
        headers: { 'access-control-allow-origin': '*' },
        body: css,
      });
    }
    return route.abort('internetdisconnected');
  });
}

// A page in a context of its own (so a faked clock or a route stays with it), outside requests
// routed, opened on the server's console. Close it with page.context().close().
export async function openConsole(browser, server, { viewport, cdn, beforeLoad, scale } = {}) {
  const context = await browser.newContext({
    viewport: viewport ?? { width: 1440, height: 900 }, deviceScaleFactor: scale ?? 1,
  });
  await routeOutside(context, { cdn });
  const page = await context.newPage();
  if (beforeLoad) await beforeLoad(page);
  await page.goto(server.url + '/', { waitUntil: 'load' });
  return page;
}

// The console's lines, top (newest) first, as text.
export async function consoleLines(page) {
  return page.$$eval('#console > .console-line', (els) => els.map((e) => e.textContent));
}

// The payload object shown in a record line ("[time] TYPE \u00a0 {json}").
export function payloadOfLine(text) {
  const i = text.indexOf('\u00a0');
  return JSON.parse(text.slice(i + 1).trim());
}
