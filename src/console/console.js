'use strict';
const evt = new EventSource('/events?ids=1');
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
let streamRun = null;
let streamSeq = null;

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

function missedLine(count) {
  appendLine('<span class="missed">\u2014 ' + (count === null ? '' : count + ' ') + 'records missed \u2014</span>');
}

function followStream(e) {
  const id = /^([0-9a-z]{1,16})-(\d{1,16})$/.exec(e.lastEventId || '');
  if (!id) return true;
  const run = id[1];
  const seq = Number(id[2]);
  if (run !== streamRun) {
    if (streamRun !== null) missedLine(null);
    streamRun = run;
  } else if (streamSeq !== null) {
    if (seq <= streamSeq) return false;
    if (seq > streamSeq + 1) missedLine(seq - streamSeq - 1);
  }
  streamSeq = seq;
  return true;
}

evt.addEventListener('reset', (e) => {
  let run = null;
  try {
    run = JSON.parse(e.data).run;
  } catch {
    return;
  }
  if (typeof run !== 'string' || run === streamRun) return;
  if (streamRun !== null) missedLine(null);
  streamRun = run;
  streamSeq = null;
});

evt.onmessage = function (e) {
  if (!followStream(e)) return;
  try {
    const rec = JSON.parse(e.data);
    appendLine(timeTag(rec.timestamp) + '<b>' + escapeHtml(rec.type) + '</b> &nbsp; ' +
               escapeHtml(JSON.stringify(rec.payload)));
    updateFigures(rec);
    updateTrends(rec);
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

const trendCap = 1200;
const trendsCard = document.getElementById('trends');
const trendsGrid = trendsCard.querySelector('.trends-grid');
const readoutEl = document.getElementById('readout');
const trendStyle = getComputedStyle(trendsCard);
let trendFrameRequested = false;
const floodPoints = 32;
const floodRedrawMs = 250;
let lastTrendDraw = -Infinity;
let hoveredChart = null;
let readoutTime = null;

function newTrend(elementId, names, colours, unit) {
  return {
    el: document.getElementById(elementId),
    names: names,
    colours: colours.map((c) => trendStyle.getPropertyValue('--' + c).trim()),
    unit: unit,
    columns: [[], ...names.map(() => [])],
    pending: [[], ...names.map(() => [])],
    lastTime: -Infinity,
    lastSeq: -Infinity,
    changed: false,
    chart: null,
    readouts: []
  };
}

const trends = {
  power: newTrend('plotPower', ['RTG power'], ['power'], ' W'),
  attitude: newTrend('plotAttitude', ['Pitch', 'Roll', 'Yaw'], ['pitch', 'roll', 'yaw'], ''),
  light: newTrend('plotLight', ['Light time'], ['light'], ' s'),
  cosmic: newTrend('plotCosmic', ['Cosmic-ray counts'], ['cosmic'], '')
};
const trendList = [trends.power, trends.attitude, trends.light, trends.cosmic];
const steadyTrends = [trends.power, trends.attitude, trends.light];

function finiteOrNull(v) {
  return typeof v === 'number' && isFinite(v) ? v : null;
}

function addTrendPoint(trend, rec, values) {
  const t = rec.timestamp;
  if (typeof t !== 'number' || !isFinite(t)) return;
  if (t < trend.lastTime || (t === trend.lastTime && !(rec.seq > trend.lastSeq))) return;
  trend.lastTime = t;
  trend.lastSeq = rec.seq;
  const p = trend.pending;
  p[0].push(t);
  for (let k = 0; k < values.length; k++) p[k + 1].push(values[k]);
  if (p[0].length > 2 * trendCap) {
    for (const col of p) col.splice(0, col.length - trendCap);
  }
  if (!trendFrameRequested) {
    trendFrameRequested = true;
    requestAnimationFrame(flushTrends);
  }
}

function updateTrends(rec) {
  const p = rec.payload;
  if (p === null || typeof p !== 'object') return;
  if (rec.type === 'HEALTH') {
    const watts = finiteOrNull(p.rtg_w);
    if (watts !== null) addTrendPoint(trends.power, rec, [watts]);
    const seconds = finiteOrNull(p.light_time_s);
    if (seconds !== null) addTrendPoint(trends.light, rec, [seconds]);
  } else if (rec.type === 'ATTITUDE') {
    const angles = [finiteOrNull(p.pitch), finiteOrNull(p.roll), finiteOrNull(p.yaw)];
    if (angles.some((a) => a !== null)) addTrendPoint(trends.attitude, rec, angles);
  } else if (rec.type === 'COSMIC_RAY_SPIKE') {
    const counts = finiteOrNull(p.counts);
    if (counts !== null) addTrendPoint(trends.cosmic, rec, [counts]);
  }
}

function trendRange() {
  let min = -Infinity;
  let max = -Infinity;
  for (const trend of trendList) {
    const xs = trend.columns[0];
    if (xs.length > 0) max = Math.max(max, xs[xs.length - 1]);
  }
  for (const trend of steadyTrends) {
    const xs = trend.columns[0];
    if (xs.length > 0) min = Math.max(min, xs[0]);
  }
  if (max === -Infinity) return null;
  if (min === -Infinity) min = trends.cosmic.columns[0][0];
  if (!(max > min)) return {min: min - 1000, max: max + 1000};
  return {min: min, max: max};
}

function flushTrends() {
  trendFrameRequested = false;
  const now = performance.now();
  let incoming = 0;
  for (const trend of trendList) incoming += trend.pending[0].length;
  if (incoming > floodPoints && now - lastTrendDraw < floodRedrawMs) {
    trendFrameRequested = true;
    requestAnimationFrame(flushTrends);
    return;
  }
  lastTrendDraw = now;
  for (const trend of trendList) {
    if (trend.pending[0].length === 0) continue;
    trend.columns.forEach((col, k) => {
      for (const v of trend.pending[k]) col.push(v);
      trend.pending[k] = [];
      if (col.length > trendCap) col.splice(0, col.length - trendCap);
    });
    trend.changed = true;
  }
  const range = trendRange();
  for (const trend of trendList) {
    const chart = trend.chart;
    const changed = trend.changed;
    trend.changed = false;
    if (!chart || !range) continue;
    chart.batch(() => {
      if (changed) chart.setData(trend.columns);
      chart.setScale('x', range);
    });
  }
}

function nearestIndex(xs, t) {
  let lo = 0;
  let hi = xs.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (xs[mid] < t) lo = mid + 1;
    else hi = mid;
  }
  if (lo === xs.length) return lo - 1;
  if (lo > 0 && t - xs[lo - 1] <= xs[lo] - t) return lo - 1;
  return lo;
}

function buildReadout() {
  readoutTime = document.createElement('div');
  readoutTime.className = 'readout-time';
  readoutEl.appendChild(readoutTime);
  for (const trend of trendList) {
    for (const name of trend.names) {
      const row = document.createElement('div');
      row.className = 'readout-row';
      const label = document.createElement('span');
      label.textContent = name;
      const value = document.createElement('span');
      row.append(label, value);
      readoutEl.appendChild(row);
      trend.readouts.push(value);
    }
  }
}

function showReadout(chart) {
  const left = chart.cursor.left;
  if (chart !== hoveredChart || left === undefined || left === null || left < 0) return;
  let t = chart.posToVal(left, 'x');
  if (!isFinite(t)) return;
  const own = nearestIndex(chart.data[0], t);
  if (own >= 0) t = chart.data[0][own];
  setText(readoutTime, timeFormat.format(new Date(t)));
  for (const trend of trendList) {
    const xs = trend.columns[0];
    const i = nearestIndex(xs, t);
    trend.readouts.forEach((el, k) => {
      const v = i < 0 ? null : trend.columns[k + 1][i];
      let text = v === null ? '—' : String(v) + trend.unit;
      if (v !== null && trend === trends.cosmic) text += ' at ' + timeFormat.format(new Date(xs[i]));
      setText(el, text);
    });
  }
  readoutEl.hidden = false;
  const card = trendsCard.getBoundingClientRect();
  const over = chart.over.getBoundingClientRect();
  const x = over.left - card.left + left;
  const width = readoutEl.offsetWidth;
  const room = card.width - x - 12;
  readoutEl.style.left = (room >= width ? x + 12 : Math.max(0, x - 12 - width)) + 'px';
  readoutEl.style.top = (trendsGrid.getBoundingClientRect().top - card.top) + 'px';
}

const labelMeter = document.createElement('canvas').getContext('2d');

function axisSize(u, values, axisIdx, cycleNum) {
  const axis = u.axes[axisIdx];
  if (cycleNum > 1) return axis._size;
  let size = axis.ticks.size + axis.gap;
  const longest = (values || []).reduce((a, v) => (String(v).length > a.length ? String(v) : a), '');
  if (longest !== '') {
    labelMeter.font = axis.font[0];
    size += labelMeter.measureText(longest).width / devicePixelRatio;
  }
  return Math.max(36, axis._size || 0, Math.ceil(size));
}

function valueRange(u, min, max) {
  if (min === null || max === null) return [0, 1];
  const least = Math.max(Math.abs(min), Math.abs(max)) * 2e-4 + 2e-3;
  const pad = Math.max((max - min) * 0.1, (least - (max - min)) / 2);
  return [min - pad, max + pad];
}

function countsRange(u, min, max) {
  return [0, Math.max(1, max || 0) * 1.15];
}

function chartOptions(trend) {
  const axisColour = trendStyle.getPropertyValue('--axis').trim();
  const gridColour = trendStyle.getPropertyValue('--grid').trim();
  const font = '10px ' + getComputedStyle(document.body).fontFamily;
  const grid = {stroke: gridColour, width: 1};
  const ticks = {stroke: gridColour, width: 1, size: 3};
  const bars = trend === trends.cosmic;
  const timeAxis = trend === trends.light || trend === trends.cosmic;
  return {
    width: Math.max(1, Math.floor(trend.el.clientWidth)),
    height: Math.max(1, Math.floor(trend.el.clientHeight)),
    ms: 1,
    padding: [6, 8, 0, 0],
    legend: {show: false},
    cursor: {sync: {key: 'trends'}, drag: {x: false, y: false}, y: false, points: {size: 5}},
    scales: {x: {time: true, auto: false}, y: {range: bars ? countsRange : valueRange}},
    axes: [
      {
        stroke: axisColour, font: font, size: timeAxis ? 16 : 2, gap: 2, space: 70, grid: grid,
        ticks: timeAxis ? ticks : {show: false},
        values: (u, splits) => splits.map((v) => (timeAxis ? timeFormat.format(new Date(v)) : ''))
      },
      {stroke: axisColour, font: font, size: axisSize, gap: 3, space: 12, grid: grid, ticks: ticks}
    ],
    series: [{}, ...trend.names.map((name, k) => ({
      label: name,
      stroke: trend.colours[k],
      width: bars ? 0 : 1.5,
      fill: bars ? trend.colours[k] : undefined,
      paths: bars ? uPlot.paths.bars({size: [0.6, 4], align: 0}) : undefined,
      points: {show: false}
    }))],
    hooks: {setCursor: [showReadout]}
  };
}

function initTrends() {
  if (typeof uPlot !== 'function') return;
  buildReadout();
  const byElement = new Map();
  for (const trend of trendList) {
    const chart = new uPlot(chartOptions(trend), trend.columns, trend.el);
    trend.chart = chart;
    byElement.set(trend.el, chart);
    chart.over.addEventListener('mouseenter', () => { hoveredChart = chart; });
    chart.over.addEventListener('mouseleave', () => {
      hoveredChart = null;
      readoutEl.hidden = true;
    });
  }
  const resize = new ResizeObserver((entries) => {
    for (const entry of entries) {
      const size = {width: Math.floor(entry.contentRect.width), height: Math.floor(entry.contentRect.height)};
      if (size.width > 0 && size.height > 0) byElement.get(entry.target).setSize(size);
    }
  });
  for (const trend of trendList) resize.observe(trend.el);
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
initTrends();
