// A plain Node.js event-stream broadcaster, the peer the fan-out benchmark measures this server
// against: one node:http server, a replay window of the latest 512 frames, and on each timer tick
// the tick's new frames written to every client in one res.write. Records look like the server's
// (the same fields, types and sizes) and come at the rate fast mode would set: about 2.01 a second
// times the multiplier posted to /api/fast. No dependencies.
//
//   node bench/peer/broadcaster.mjs [--port 18180]
import http from 'node:http';

const portArg = process.argv.indexOf('--port');
const port = portArg >= 0 ? Number(process.argv[portArg + 1]) : 18180;
const windowSize = 512;
const baseRate = 2.01;

const clients = new Set();
const window = [];
let seq = 0;
let rate = baseRate;
let since = performance.now();
let publishedSince = 0;

function frame(n, now) {
  const head = '{"seq":' + n;
  const json = n % 4 === 0
    ? head + ',"type":"HEALTH","timestamp":' + now + ',"payload":{"distance_km":"2.400e+10",' +
      '"dsn":"DSS-14 (Goldstone)","last_cmd":"","light_time_s":80055.38,"mode":"NORMAL",' +
      '"rtg_w":470,"sim_speed":1}}'
    : head + ',"type":"ATTITUDE","timestamp":' + now + ',"payload":{"pitch":' +
      (Math.random() * 0.1 - 0.05).toFixed(5) + ',"roll":' + (Math.random() * 0.1 - 0.05).toFixed(5) +
      ',"yaw":' + (Math.random() * 0.1 - 0.05).toFixed(5) + '}}';
  return 'data: ' + json + '\n\n';
}

function tick() {
  const due = Math.floor(((performance.now() - since) / 1000) * rate) - publishedSince;
  if (due <= 0) return;
  const now = Date.now();
  let batch = '';
  for (let i = 0; i < due; i++) {
    const f = frame(++seq, now);
    window.push(f);
    batch += f;
  }
  publishedSince += due;
  if (window.length > windowSize) window.splice(0, window.length - windowSize);
  for (const res of clients) res.write(batch);
}

function setRate(body) {
  let fast = false;
  let mul = 1;
  try {
    const v = JSON.parse(body);
    fast = v.fast === true;
    mul = Number(v.mul) || 1;
  } catch {
    return false;
  }
  rate = fast ? baseRate * mul : baseRate;
  since = performance.now();
  publishedSince = 0;
  return true;
}

const server = http.createServer((req, res) => {
  if (req.method === 'GET' && req.url === '/events') {
    // The stream is the body until the connection closes, as this server sends it: no chunk
    // framing, which the load client does not read and which would cost Node a little per write.
    res.useChunkedEncodingByDefault = false;
    res.writeHead(200, {'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache'});
    res.write(': connected\n\n' + window.join(''));
    clients.add(res);
    req.on('close', () => clients.delete(res));
    return;
  }
  if (req.method === 'POST' && req.url === '/api/fast') {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const ok = setRate(body);
      res.writeHead(ok ? 200 : 400, {'Content-Type': 'application/json'});
      res.end(ok ? '{"ok":true}' : '{"error":"bad json"}');
    });
    return;
  }
  res.writeHead(200, {'Content-Type': 'text/plain'});
  res.end('peer broadcaster\n');
});
server.keepAliveTimeout = 0;
server.listen(port, '0.0.0.0', () => console.error('peer broadcaster on port ' + port));
setInterval(tick, 1);
