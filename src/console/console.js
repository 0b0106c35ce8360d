'use strict';
const evt = new EventSource('/events');
const consoleBox = document.getElementById('console');
const metEl = document.getElementById('met');
const distEl = document.getElementById('dist');
const ltimeEl = document.getElementById('ltime');
const dsnEl = document.getElementById('dsn');
const rtgEl = document.getElementById('rtg');
const cosmicEl = document.getElementById('cosmic');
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

function sendPredefined(op, body) {
  appendLine(timeTag(Date.now()) + '<b>CMD</b> ' + escapeHtml(op) + ' ' + escapeHtml(body));
  return fetch('/api/cmd', {
    method: 'POST',
    headers: {'content-type': 'application/json'},
    body: JSON.stringify({op: op, body: body})
  }).then((reply) => reply.text()).catch(() => '');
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
  } catch {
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

for (const button of document.querySelectorAll('button[data-op]')) {
  button.addEventListener('click', () => sendPredefined(button.dataset.op, button.dataset.body));
}
document.getElementById('clear').addEventListener('click', () => clearConsole());

fitCanvas();
initStars();
window.addEventListener('resize', fitCanvas);
requestAnimationFrame(render);
updateMET();
setInterval(updateMET, 1000);
