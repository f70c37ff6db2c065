"use strict";
// The timeline of a trace: one lane per module, the CD drive, the operator
// and the lines; each exchange a mark, zoomed with the wheel and panned by
// dragging. A small trace has an SVG element per mark; a big one draws what
// is in view on a canvas, each pixel column of a lane as the marks in it
// (red if any warns), and has elements only for the marks in view once they
// are few enough to tell apart: the same detail, zoomed in.
// A chunk of marks as the page holds it: deflated JSON in base64.
async function inflate(base64) {
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("deflate"));
  return JSON.parse(await new Response(stream).text());
}

(async function () {
  const KINDS = ["frame", "letter", "key", "screen", "line", "session"];
  const COLOURS = ["#3a78c2", "#2f9a6a", "#8a5cc2", "#9aa3ad", "#c28a2f", "#555", "#d0342c"];
  const ALL_ELEMENTS = 5000;  // up to this many marks, each its element, as they are
  const DETAIL = 3000;        // a big trace: elements for the marks in view up to this many

  const meta = JSON.parse(document.getElementById("meta").textContent);
  // The marks' columns: [from ns, to ns, lane, kind, warn, text] each, as written.
  const elements = Array.from(document.querySelectorAll("script.marks"));
  const chunks = await Promise.all(elements.map((s) => inflate(s.textContent)));
  // What the page held is in the columns below now, and needed no more.
  for (const s of elements) s.remove();
  let n = 0;
  for (const c of chunks) n += c.length;
  const from = new Float64Array(n), to = new Float64Array(n);
  const laneOf = new Uint16Array(n), kindOf = new Uint8Array(n), warnOf = new Uint8Array(n);
  const text = new Array(n);
  let t0 = Infinity, t1 = -Infinity, frames = 0, warns = 0;
  {
    let i = 0;
    for (const c of chunks) {
      for (const m of c) {
        from[i] = m[0]; to[i] = m[1]; laneOf[i] = m[2];
        kindOf[i] = Math.max(0, KINDS.indexOf(m[3])); warnOf[i] = m[4]; text[i] = m[5];
        if (m[0] < t0) t0 = m[0];
        if (m[1] > t1) t1 = m[1];
        if (kindOf[i] === 0) frames++;
        if (m[4]) warns++;
        i++;
      }
      c.length = 0;
    }
  }
  const NS = "http://www.w3.org/2000/svg";
  const chart = document.getElementById("chart");
  const svg = document.getElementById("svg");
  const canvas = document.getElementById("canvas");
  const tip = document.getElementById("tip");
  const detail = document.getElementById("detail");
  const laneH = 26, label = 150, axisH = 22;
  const lanes = meta.lanes;
  if (!isFinite(t0)) { t0 = 0; t1 = 1e9; }
  if (t1 <= t0) t1 = t0 + 1e6;
  const pad = (t1 - t0) * 0.01;
  const whole = [t0 - pad, t1 + pad];
  let view = whole.slice();
  const height = axisH + lanes.length * laneH;
  svg.setAttribute("height", height);

  function el(name, attrs, parent) {
    const e = document.createElementNS(NS, name);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    if (parent) parent.appendChild(e);
    return e;
  }
  function markClass(i) { return "mark " + KINDS[kindOf[i]] + (warnOf[i] ? " warn" : ""); }
  lanes.forEach((name, i) => {
    el("rect", {class: "lanebg" + (i % 2 ? " odd" : ""), x: 0, y: axisH + i * laneH, width: "100%", height: laneH}, svg);
  });
  const ticks = el("g", {}, svg);
  const plot = el("g", {}, svg);
  const small = n <= ALL_ELEMENTS;
  // A small trace: every mark its element, made once.
  const rects = [];
  if (small) {
    for (let i = 0; i < n; i++) {
      const r = el("rect", {class: markClass(i), y: axisH + laneOf[i] * laneH + 4, height: laneH - 8}, plot);
      r.dataset.i = i;
      rects.push(r);
    }
  }
  // A big one: each lane's marks by their start, and its longest, to find those in view.
  const byLane = [], longest = [];
  if (!small) {
    const counts = new Uint32Array(lanes.length);
    for (let i = 0; i < n; i++) counts[laneOf[i]]++;
    for (let l = 0; l < lanes.length; l++) { byLane.push(new Uint32Array(counts[l])); longest.push(0); }
    const fill = new Uint32Array(lanes.length);
    for (let i = 0; i < n; i++) {
      const l = laneOf[i];
      byLane[l][fill[l]++] = i;
      longest[l] = Math.max(longest[l], to[i] - from[i]);
    }
    for (const list of byLane) {
      let sorted = true;
      for (let k = 1; k < list.length && sorted; k++) sorted = from[list[k - 1]] <= from[list[k]];
      if (!sorted) list.sort((a, b) => from[a] - from[b]);
    }
  }
  const pool = [];  // a big trace's elements, given to the marks in view
  const labels = el("g", {}, svg);
  el("rect", {x: 0, y: 0, width: label, height: height, fill: "#fff"}, labels);
  lanes.forEach((name, i) => {
    const t = el("text", {class: "lanelabel", x: 8, y: axisH + i * laneH + 17}, labels);
    t.textContent = name;
  });

  // Read once per drawing: reading the layout between writes would lay the page out again each time.
  let plotWidth = 200;
  function width() { return plotWidth; }
  function x(t) { return label + (t - view[0]) / (view[1] - view[0]) * plotWidth; }
  function at(px) { return view[0] + (px - label) / plotWidth * (view[1] - view[0]); }
  function fmt(ns, step) {
    const s = ns / 1e9;
    const digits = Math.max(0, Math.min(6, Math.ceil(-Math.log10(step / 1e9))));
    return s.toFixed(digits) + " s";
  }
  // The first place in a lane's list whose mark starts at `t` or later.
  function firstFrom(list, t) {
    let lo = 0, hi = list.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (from[list[mid]] < t) lo = mid + 1; else hi = mid;
    }
    return lo;
  }
  // The marks of lane `l` that reach into [a, b]: a range of its list.
  function inView(l, a, b) { return [firstFrom(byLane[l], a - longest[l]), firstFrom(byLane[l], b + 1)]; }

  let pending = false;
  // Wheel and drag events come faster than frames: one drawing per frame.
  function redraw() {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => { pending = false; draw(); });
  }
  function place(r, i) {
    const w = plotWidth;
    const a = x(from[i]), b = x(to[i]);
    const left = Math.max(label - 2, Math.min(label + w + 2, a));
    const right = Math.max(label - 2, Math.min(label + w + 2, b));
    r.setAttribute("x", left.toFixed(1));
    r.setAttribute("width", Math.max(1.5, right - left).toFixed(1));
  }
  function drawSmall() {
    const w = plotWidth;
    for (let i = 0; i < n; i++) {
      const a = x(from[i]), b = x(to[i]);
      const hidden = b < label || a > label + w;
      const r = rects[i];
      if (hidden) {
        if (!r.hiddenNow) { r.style.display = "none"; r.hiddenNow = true; }
        continue;
      }
      if (r.hiddenNow) { r.style.display = ""; r.hiddenNow = false; }
      place(r, i);
    }
  }
  function drawBig() {
    const ranges = [];
    let shown = 0;
    for (let l = 0; l < lanes.length; l++) {
      const range = inView(l, view[0], view[1]);
      ranges.push(range);
      shown += range[1] - range[0];
    }
    const ctx = canvas.getContext("2d");
    const scale = window.devicePixelRatio || 1;
    const cw = Math.round((label + plotWidth) * scale), ch = Math.round(height * scale);
    if (canvas.width !== cw || canvas.height !== ch) {
      canvas.width = cw; canvas.height = ch;
      canvas.style.width = (label + plotWidth) + "px"; canvas.style.height = height + "px";
    }
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, cw, ch);
    let used = 0;
    if (shown <= DETAIL) {
      for (let l = 0; l < lanes.length; l++) {
        const list = byLane[l];
        for (let k = ranges[l][0]; k < ranges[l][1]; k++) {
          const i = list[k];
          if (x(to[i]) < label) continue;
          let r = pool[used];
          if (!r) { r = el("rect", {height: laneH - 8}, plot); pool.push(r); }
          r.setAttribute("class", markClass(i) + (picked === i ? " picked" : ""));
          r.setAttribute("y", axisH + l * laneH + 4);
          r.dataset.i = i;
          r.style.display = "";
          place(r, i);
          used++;
        }
      }
    } else {
      // Each pixel column of a lane: the colour of the marks in it, red over the rest.
      const w = Math.ceil(plotWidth);
      const cols = new Uint8Array(w);
      const perPx = (view[1] - view[0]) / plotWidth;
      ctx.setTransform(scale, 0, 0, scale, 0, 0);
      for (let l = 0; l < lanes.length; l++) {
        cols.fill(0);
        const list = byLane[l];
        for (let k = ranges[l][0]; k < ranges[l][1]; k++) {
          const i = list[k];
          const a = Math.max(0, Math.floor((from[i] - view[0]) / perPx));
          const b = Math.min(w - 1, Math.max(a, Math.ceil((to[i] - view[0]) / perPx) - 1));
          const c = warnOf[i] ? 7 : kindOf[i] + 1;
          for (let p = a; p <= b; p++) if (cols[p] !== 7) cols[p] = c;
        }
        const y = axisH + l * laneH + 4;
        for (let p = 0; p < w;) {
          const c = cols[p];
          let q = p + 1;
          while (q < w && cols[q] === c) q++;
          if (c) { ctx.fillStyle = COLOURS[c - 1]; ctx.fillRect(label + p, y, q - p, laneH - 8); }
          p = q;
        }
      }
    }
    for (let k = used; k < pool.length; k++) if (pool[k].style.display !== "none") pool[k].style.display = "none";
  }
  function draw() {
    plotWidth = Math.max(200, svg.clientWidth - label);
    if (small) drawSmall(); else drawBig();
    while (ticks.firstChild) ticks.removeChild(ticks.firstChild);
    const span = view[1] - view[0];
    let step = Math.pow(10, Math.floor(Math.log10(span / 8)));
    if (span / step > 16) step *= 5; else if (span / step > 8) step *= 2;
    for (let t = Math.ceil(view[0] / step) * step; t <= view[1]; t += step) {
      const g = el("g", {class: "tick"}, ticks);
      el("line", {x1: x(t), x2: x(t), y1: axisH - 4, y2: height}, g);
      const tx = el("text", {x: x(t) + 3, y: 14}, g);
      tx.textContent = fmt(t, step);
    }
  }
  // The mark under the pointer: its element's, or on a big trace's canvas
  // the first in that lane's pixel, with how many more share it.
  function markAt(e) {
    const i = e.target.dataset && e.target.dataset.i;
    if (i !== undefined) return {i: Number(i), more: 0};
    if (small) return null;
    const box = svg.getBoundingClientRect();
    const px = e.clientX - box.left, py = e.clientY - box.top;
    const l = Math.floor((py - axisH) / laneH);
    if (px < label || l < 0 || l >= lanes.length) return null;
    const a = at(px - 1), b = at(px + 1);
    const [lo, hi] = inView(l, a, b);
    let first = -1, more = 0;
    for (let k = lo; k < hi; k++) {
      const j = byLane[l][k];
      if (to[j] < a || from[j] > b) continue;
      if (first < 0) first = j; else more++;
    }
    return first < 0 ? null : {i: first, more: more};
  }
  function describe(m) { return text[m.i] + (m.more ? "\n(and " + m.more + " more here: zoom in)" : ""); }

  svg.addEventListener("wheel", (e) => {
    e.preventDefault();
    const px = e.clientX - svg.getBoundingClientRect().left;
    if (px < label) return;
    const t = at(px);
    const f = Math.exp(e.deltaY * 0.002);
    const span = Math.max(1e3, Math.min((whole[1] - whole[0]) * 4, (view[1] - view[0]) * f));
    const k = (t - view[0]) / (view[1] - view[0]);
    view = [t - k * span, t - k * span + span];
    redraw();
  }, {passive: false});
  let drag = null;
  svg.addEventListener("mousedown", (e) => { drag = {x: e.clientX, view: view.slice(), moved: false}; svg.classList.add("dragging"); });
  window.addEventListener("mousemove", (e) => {
    if (!drag) return;
    const dx = e.clientX - drag.x;
    if (Math.abs(dx) > 2) drag.moved = true;
    const dt = dx / width() * (drag.view[1] - drag.view[0]);
    view = [drag.view[0] - dt, drag.view[1] - dt];
    redraw();
  });
  window.addEventListener("mouseup", () => { svg.classList.remove("dragging"); setTimeout(() => { drag = null; }, 0); });
  svg.addEventListener("dblclick", () => { view = whole.slice(); redraw(); });
  let picked = null, pickedElement = null;
  svg.addEventListener("click", (e) => {
    if (drag && drag.moved) return;
    const m = markAt(e);
    if (!m) return;
    if (pickedElement) pickedElement.classList.remove("picked");
    picked = m.i;
    pickedElement = e.target.dataset && e.target.dataset.i !== undefined ? e.target : null;
    if (pickedElement) pickedElement.classList.add("picked");
    detail.textContent = describe(m);
  });
  svg.addEventListener("mousemove", (e) => {
    const m = drag ? null : markAt(e);
    if (!m) { tip.style.display = "none"; return; }
    tip.textContent = describe(m);
    tip.style.display = "block";
    const r = tip.getBoundingClientRect();
    tip.style.left = Math.min(e.clientX + 12, window.innerWidth - r.width - 4) + "px";
    tip.style.top = (e.clientY + 16 + r.height > window.innerHeight ? e.clientY - r.height - 8 : e.clientY + 16) + "px";
  });
  svg.addEventListener("mouseleave", () => { tip.style.display = "none"; });
  window.addEventListener("resize", redraw);
  document.getElementById("summary").textContent =
    n + " marks, " + frames + " frames, " + warns + " warnings, " + ((t1 - t0) / 1e9).toFixed(3) + " s";
  if (meta.skipped.length)
    document.getElementById("skipped").textContent = "Not records (skipped): " + meta.skipped.join("; ") +
        (meta.skippedMore ? "; and " + meta.skippedMore + " more" : "");
  draw();
  document.body.dataset.ready = "1";
})();
