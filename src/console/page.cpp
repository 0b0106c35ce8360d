#include "console/page.hpp"

namespace orvanel {

namespace {

// The whole console: markup, style sheet and script in one fixed text, so the server needs no
// files. The stylesheet link carries an integrity hash, so a tampered copy from the network is
// refused; the page relies on it only for the look of the buttons.
constexpr std::string_view kDocument = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>Orvanel Sim v2.0</title>
<link rel="stylesheet" href="https://cdn.jsdelivr.net/npm/bootstrap@5.3.2/dist/css/bootstrap.min.css" integrity="sha384-T3c6CoIi6uLrA9TneNEoa7RxnatzjcDSCmG1MXxSR1GAsXEV/Dwwykc2MPK8M2HN" crossorigin="anonymous">
<style>
:root{--bg1:#001225;--bg2:#000;--accent:#3ff6d6}
body{margin:0;height:100vh;background:linear-gradient(180deg,var(--bg1),var(--bg2));font-family:Inter,"Helvetica Neue",Arial,sans-serif;overflow:hidden}
.topbar{display:flex;flex-direction:row;gap:12px;align-items:center;padding:12px;background:rgba(0,0,0,0.25);border-bottom:1px solid rgba(255,255,255,0.03)}
.title{font-weight:700;letter-spacing:1px;color:var(--accent);text-shadow:0 0 10px rgba(120,240,255,0.12)}
.hud{display:flex;flex-direction:row;gap:14px;margin-left:auto;color:#bff}
.hud .tile{background:rgba(255,255,255,0.02);padding:8px 10px;border-radius:6px;min-width:120px;text-align:left;font-size:0.9rem}
.container-main{display:flex;flex-direction:row;height:calc(100vh - 58px)}
.left{flex:1;display:flex;flex-direction:column;padding:14px;gap:12px;min-width:420px}
.right{width:460px;padding:14px;display:flex;flex-direction:column;gap:12px}
.card{background:linear-gradient(180deg,rgba(255,255,255,0.02),rgba(255,255,255,0.01));border-radius:8px;padding:10px;box-shadow:0 6px 24px rgba(0,0,0,0.6);border:1px solid rgba(127,255,230,0.04)}
.left .card.flex-column{display:flex;flex-direction:column;height:100%;min-height:0}
#console{flex:1 1 auto;min-height:0;overflow-y:auto;background:linear-gradient(180deg,rgba(0,0,0,0.6),rgba(0,0,0,0.4));border-radius:6px;padding:10px;font-family:monospace;font-size:0.85rem;color:#bdf7ee}
.console-line{padding:2px 0;border-bottom:1px dashed rgba(255,255,255,0.02)}
.console-line .tag{color:#7decd3;margin-right:8px;font-weight:600}
.btn-small{padding:6px 8px;font-size:0.85rem}
.canvas-wrap{position:relative;border-radius:8px;overflow:hidden;flex:0 0 45vh;min-height:220px}
#starfield{position:absolute;inset:0;background:#000;width:100%;height:100%;display:block}
#ship-canvas{position:absolute;inset:0;pointer-events:none;width:100%;height:100%}
.hud-grid{display:grid;grid-template-columns:1fr 1fr;gap:8px}
.hud-item{color:#abba;background:rgba(0,0,0,0.35);padding:10px;border-radius:6px;font-size:0.9rem}
.status-ok{color:#9dfbd7}
.footer{font-size:0.8rem;color:#9fd;margin-top:6px;opacity:0.85}
.small{font-size:0.85rem;color:#bfe}
.scanline{position:absolute;inset:0;pointer-events:none;background:linear-gradient(180deg,transparent 48%,rgba(0,255,240,0.02) 50%,transparent 52%);background-size:100% 6px;mix-blend-mode:screen;opacity:0.6}
</style>
</head>
<body>
<div class="topbar">
<div class="title">ORVANEL SIM v2.0</div>
<div class="small">Deep Space Telemetry Console Simulator</div>
<div class="hud">
<div class="tile">MET: <span id="met">—</span></div>
<div class="tile">Distance: <span id="dist">—</span></div>
<div class="tile">Light Time: <span id="ltime">—</span></div>
<div class="tile">DSN: <span id="dsn">—</span></div>
</div>
</div>
<div class="container-main">
<div class="left">
<div class="card canvas-wrap">
<div id="starfield"></div>
<canvas id="ship-canvas"></canvas>
<div class="scanline"></div>
</div>
<div class="card flex-column">
<div style="display:flex;justify-content:space-between;align-items:center">
<div><div style="font-weight:700;color:#abba">Telemetry Console</div><div class="small">live stream</div></div>
<div>Window: <span id="winSize">512</span></div>
</div>
<hr style="border-color:rgba(255,255,255,0.04);margin:8px 0">
<div id="console"></div>
<div style="display:flex;justify-content:space-between"></div>
</div>
</div>
<div class="right">
<div class="card hud-grid">
<div class="hud-item">RTG Power: <div id="rtg" style="font-weight:700">— W</div></div>
<div class="hud-item">Cosmic Rate: <div id="cosmic" style="font-weight:700">—</div></div>
<div class="hud-item">Temp: <div id="temp" style="font-weight:700">— °C</div></div>
<div class="hud-item">Last Cmd: <div id="lastcmd" style="font-weight:700">—</div></div>
</div>
<div class="card">
<div style="font-weight:700">Subsystem Status</div>
<hr style="border-color:rgba(255,255,255,0.04);margin:8px 0">
<div id="subsys">
<div class="small">AACS: <span class="status-ok">OK</span></div>
<div class="small">COMM: <span class="status-ok">OK</span></div>
<div class="small">POWER: <span class="status-ok">OK</span></div>
<div class="small">SCIENCE: <span class="status-ok">OK</span></div>
</div>
</div>
<div class="card">
<div style="font-weight:700">Controls</div>
<hr style="border-color:rgba(255,255,255,0.04);margin:8px 0">
<div style="display:flex;flex-direction:column;gap:8px">
<button type="button" class="btn btn-sm btn-success" onclick="sendPredefined('RECORD','SCIENCE_SAMPLE')">Record Sample</button>
<button type="button" class="btn btn-sm btn-warning" onclick="sendPredefined('SET_MODE','SAFE')">Enter SAFE</button>
<button type="button" class="btn btn-sm btn-info" onclick="sendPredefined('SET_MODE','NORMAL')">Return NORMAL</button>
<button type="button" class="btn btn-sm btn-outline-light btn-small" onclick="clearConsole()">Clear</button>
</div>
</div>
<div class="footer card">OrvanelSim v2.0</div>
</div>
</div>
<script>
'use strict';
const evt = new EventSource('/events');
const consoleBox = document.getElementById('console');
const metEl = document.getElementById('met');
const distEl = document.getElementById('dist');
const ltimeEl = document.getElementById('ltime');
const dsnEl = document.getElementById('dsn');
const rtgEl = document.getElementById('rtg');
const cosmicEl = document.getElementById('cosmic');
const tempEl = document.getElementById('temp');
const lastcmdEl = document.getElementById('lastcmd');
const maxLines = 1200;
const timeFormat = new Intl.DateTimeFormat(undefined, {hour: 'numeric', minute: 'numeric', second: 'numeric'});
let pendingLines = [];
let flushRequested = false;

function escapeHtml(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

function appendLine(s) {
  pendingLines.push(s);
  if (pendingLines.length > 2 * maxLines) pendingLines = pendingLines.slice(-maxLines);
  if (!flushRequested) {
    flushRequested = true;
    requestAnimationFrame(flushLines);
  }
}

function flushLines() {
  flushRequested = false;
  const lines = pendingLines.length > maxLines ? pendingLines.slice(-maxLines) : pendingLines;
  pendingLines = [];
  let html = '';
  for (let i = lines.length - 1; i >= 0; i--) html += '<div class="console-line">' + lines[i] + '</div>';
  consoleBox.insertAdjacentHTML('afterbegin', html);
  while (consoleBox.children.length > maxLines) consoleBox.lastElementChild.remove();
}

function clearConsole() {
  pendingLines = [];
  consoleBox.textContent = '';
}

function timeTag(when) {
  const date = new Date(when);
  const text = isNaN(date) ? date.toLocaleTimeString() : timeFormat.format(date);
  return '<span class="tag">[' + text + ']</span> ';
}

async function sendPredefined(op, body) {
  appendLine(timeTag(Date.now()) + '<b>CMD</b> ' + escapeHtml(op) + ' ' + escapeHtml(body));
  try {
    const reply = await fetch('/api/cmd', {
      method: 'POST',
      headers: {'content-type': 'application/json'},
      body: JSON.stringify({op: op, body: body})
    });
    await reply.text();
  } catch (e) {
  }
}

function setText(el, value) {
  const text = String(value);
  if (el.textContent !== text) el.textContent = text;
}

function updateFigures(rec) {
  const type = rec.type;
  if (typeof type !== 'string') throw new TypeError('record without type');
  const p = rec.payload;
  if (type === 'HEALTH') {
    setText(rtgEl, p.rtg_w ? p.rtg_w + ' W' : p.rtg_w === 0 ? '0 W' : '—');
    setText(distEl, p.distance_km || '—');
    setText(ltimeEl, p.light_time_s ? p.light_time_s + ' s' : '—');
    setText(dsnEl, p.dsn || '—');
    setText(lastcmdEl, p.last_cmd || '—');
  } else if (type === 'COSMIC_RAY_SPIKE') {
    setText(cosmicEl, p.counts || 'spike');
  } else if (type.startsWith('CMD')) {
    if (p.cmd) setText(lastcmdEl, p.cmd);
  }
}

evt.onmessage = function (e) {
  try {
    const rec = JSON.parse(e.data);
    appendLine(timeTag(rec.timestamp) + '<b>' + escapeHtml(rec.type) + '</b> &nbsp; ' +
               escapeHtml(JSON.stringify(rec.payload)));
    updateFigures(rec);
  } catch (err) {
    appendLine('<span style="color:#f88">parse error</span>');
  }
};

evt.onerror = function () {
  appendLine('<span style="color:#f88">EventSource lost; retrying...</span>');
};

const starfield = document.getElementById('starfield');
const canvas = document.getElementById('ship-canvas');
const ctx = canvas.getContext('2d');
let stars = [];
let shipAngle = 0;
const launchDate = new Date('1977-09-05T12:56:00Z');

function fitCanvas() {
  starfield.style.width = '100%';
  starfield.style.height = '100%';
  canvas.width = starfield.clientWidth;
  canvas.height = starfield.clientHeight;
}

function initStars() {
  const w = canvas.width;
  const h = canvas.height;
  const count = Math.max(200, Math.floor(w * h / 4000));
  stars = [];
  for (let i = 0; i < count; i++) {
    stars.push({
      x: Math.random() * w,
      y: Math.random() * h,
      z: 0.2 + Math.random() * 0.8,
      r: Math.random() * 1.2 + 0.2
    });
  }
}

function render() {
  if (!ctx) return;
  const w = canvas.width;
  const h = canvas.height;
  ctx.clearRect(0, 0, w, h);
  if (starfield.firstChild) starfield.textContent = '';
  ctx.save();
  ctx.translate(w / 2, h / 2);
  shipAngle += 0.002;
  ctx.rotate(shipAngle);
  ctx.strokeStyle = 'rgba(120,240,255,0.9)';
  ctx.lineWidth = 2;
  ctx.beginPath();
  ctx.moveTo(-40, 20);
  ctx.lineTo(0, -48);
  ctx.lineTo(40, 20);
  ctx.lineTo(0, 8);
  ctx.closePath();
  ctx.stroke();
  ctx.restore();
  const t = Date.now();
  for (let i = 0; i < stars.length; i++) {
    const s = stars[i];
    const px = (s.x + Math.sin(t / 10000 + i) * 10 * s.z) % w;
    const py = (s.y + Math.cos(t / 10000 + i) * 6 * s.z) % h;
    ctx.fillStyle = 'rgba(200,255,240,' + (0.2 + 0.8 * s.z) + ')';
    ctx.fillRect(px, py, s.r, s.r);
  }
  requestAnimationFrame(render);
}

function updateMET() {
  const year = 60 * 60 * 24 * 365;
  const day = 60 * 60 * 24;
  let s = Math.floor((Date.now() - launchDate.getTime()) / 1000);
  const years = Math.floor(s / year);
  s = s % year;
  const days = Math.floor(s / day);
  s = s % day;
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  setText(metEl, years + 'y ' + days + 'd ' + hours + 'h ' + minutes + 'm');
}

fitCanvas();
initStars();
window.addEventListener('resize', fitCanvas);
requestAnimationFrame(render);
updateMET();
setInterval(updateMET, 1000);
</script>
</body>
</html>
)html";

}  // namespace

HttpReply handleRoot(const HttpRequest&) {
  HttpReply r;
  r.contentType = "text/html; charset=utf-8";
  r.body.assign(kDocument);
  return r;
}

}  // namespace orvanel
