#include "trace/timeline_page.h"

#include <algorithm>
#include <cstdio>

#include "trace/json_writer.h"
#include "trace/protocol.h"

namespace trace {

namespace {

constexpr const char* kOperatorLane = "operator";
constexpr const char* kDriveLane = "CD drive";
constexpr const char* kLinesLane = "lines";

pc::Time FirstByte(const Record& r) { return r.times.empty() ? r.t : r.times.front(); }
pc::Time LastByte(const Record& r) { return r.times.empty() ? r.t : r.times.back(); }

bool Flag(const Record& r, const char* key) {
  const auto it = r.fields.find(key);
  return it != r.fields.end() && it->is_boolean() && it->get<bool>();
}

// JSON inside a <script> element: "</script" or "<!--" would end or change
// the element. '<' stands only inside JSON strings, where \u003c says the same.
std::string ScriptSafe(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (const char c : json) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

std::string HtmlText(const std::string& s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

const char kPageHead[] = R"page(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)page";

const char kPageStyle[] = R"page(</title>
<style>
:root { --lane: 26px; --label: 150px; }
body { margin: 0; font: 13px/1.35 system-ui, sans-serif; background: #f6f6f3; color: #222; }
header { padding: 8px 12px; background: #2b3440; color: #fff; display: flex; gap: 18px; align-items: baseline; flex-wrap: wrap; }
header h1 { font-size: 15px; margin: 0; font-weight: 600; }
header .hint { color: #c9d1da; font-size: 12px; }
#legend span { display: inline-block; padding: 0 6px; margin-right: 4px; border-radius: 3px; color: #fff; font-size: 12px; }
#chart { position: relative; margin: 8px 12px; background: #fff; border: 1px solid #ccc; user-select: none; }
#chart svg { display: block; width: 100%; cursor: grab; }
#chart svg.dragging { cursor: grabbing; }
.lanebg { fill: #fff; } .lanebg.odd { fill: #f3f5f8; }
.lanelabel { font-size: 12px; fill: #333; }
.tick line { stroke: #ddd; } .tick text { font-size: 11px; fill: #666; }
.mark { stroke-width: 0; }
.mark.frame { fill: #3a78c2; } .mark.letter { fill: #2f9a6a; } .mark.key { fill: #8a5cc2; }
.mark.screen { fill: #9aa3ad; } .mark.line { fill: #c28a2f; } .mark.session { fill: #555; }
.mark.warn { fill: #d0342c; }
.mark.picked { stroke: #000; stroke-width: 2px; }
#tip { position: fixed; pointer-events: none; background: #222; color: #eee; padding: 4px 7px; border-radius: 4px;
       font: 12px/1.3 ui-monospace, monospace; white-space: pre; max-width: 80vw; overflow: hidden; display: none; z-index: 2; }
#detail { margin: 0 12px 12px; padding: 8px; background: #fff; border: 1px solid #ccc; min-height: 3em;
          font: 12px/1.4 ui-monospace, monospace; white-space: pre-wrap; }
#skipped { margin: 0 12px 12px; color: #a00; font-size: 12px; }
</style></head><body>
<header><h1>)page";

const char kPageBody[] = R"page(</h1>
<span id="summary"></span>
<span id="legend"><span style="background:#3a78c2">frame and reply</span><span style="background:#2f9a6a">CD drive</span><span style="background:#8a5cc2">keys and lines</span><span style="background:#9aa3ad">screen</span><span style="background:#c28a2f">line events</span><span style="background:#d0342c">warning or unexpected</span></span>
<span class="hint">wheel: zoom &middot; drag: pan &middot; double-click: whole trace &middot; click a mark: its records</span>
</header>
<div id="chart"><svg id="svg" xmlns="http://www.w3.org/2000/svg"></svg></div>
<div id="detail">Click a mark to see its records here.</div>
<div id="skipped"></div>
<div id="tip"></div>
<script type="application/json" id="trace">)page";

const char kPageScript[] = R"page(</script>
<script>
"use strict";
(function () {
  const data = JSON.parse(document.getElementById("trace").textContent);
  const NS = "http://www.w3.org/2000/svg";
  const svg = document.getElementById("svg");
  const tip = document.getElementById("tip");
  const detail = document.getElementById("detail");
  const laneH = 26, label = 150, axisH = 22;
  const marks = data.marks;  // [from ns, to ns, lane, kind, warn, text]
  let t0 = Infinity, t1 = -Infinity;
  for (const m of marks) { t0 = Math.min(t0, m[0]); t1 = Math.max(t1, m[1]); }
  if (!isFinite(t0)) { t0 = 0; t1 = 1e9; }
  if (t1 <= t0) t1 = t0 + 1e6;
  const pad = (t1 - t0) * 0.01;
  const whole = [t0 - pad, t1 + pad];
  let view = whole.slice();
  const height = axisH + data.lanes.length * laneH;
  svg.setAttribute("height", height);

  function el(name, attrs, parent) {
    const e = document.createElementNS(NS, name);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    if (parent) parent.appendChild(e);
    return e;
  }
  data.lanes.forEach((name, i) => {
    el("rect", {class: "lanebg" + (i % 2 ? " odd" : ""), x: 0, y: axisH + i * laneH, width: "100%", height: laneH}, svg);
  });
  const ticks = el("g", {}, svg);
  const plot = el("g", {}, svg);
  const rects = marks.map((m, i) => {
    const r = el("rect", {class: "mark " + m[3] + (m[4] ? " warn" : ""), y: axisH + m[2] * laneH + 4, height: laneH - 8}, plot);
    r.dataset.i = i;
    return r;
  });
  const labels = el("g", {}, svg);
  el("rect", {x: 0, y: 0, width: label, height: height, fill: "#fff"}, labels);
  data.lanes.forEach((name, i) => {
    const t = el("text", {class: "lanelabel", x: 8, y: axisH + i * laneH + 17}, labels);
    t.textContent = name;
  });

  // Read once per drawing: reading the layout between writes would lay the page out again each time.
  let plotWidth = 200;
  function width() { return plotWidth; }
  function x(t) { return label + (t - view[0]) / (view[1] - view[0]) * plotWidth; }
  function fmt(ns, step) {
    const s = ns / 1e9;
    const digits = Math.max(0, Math.min(6, Math.ceil(-Math.log10(step / 1e9))));
    return s.toFixed(digits) + " s";
  }
  let pending = false;
  // Wheel and drag events come faster than frames: one drawing per frame.
  function redraw() {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => { pending = false; draw(); });
  }
  function draw() {
    plotWidth = Math.max(200, svg.clientWidth - label);
    const w = plotWidth;
    for (let i = 0; i < marks.length; i++) {
      const a = x(marks[i][0]), b = x(marks[i][1]);
      const left = Math.max(label - 2, Math.min(label + w + 2, a));
      const right = Math.max(label - 2, Math.min(label + w + 2, b));
      const hidden = b < label || a > label + w;
      const r = rects[i];
      if (hidden) {
        if (!r.hiddenNow) { r.style.display = "none"; r.hiddenNow = true; }
        continue;
      }
      if (r.hiddenNow) { r.style.display = ""; r.hiddenNow = false; }
      r.setAttribute("x", left.toFixed(1));
      r.setAttribute("width", Math.max(1.5, right - left).toFixed(1));
    }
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

  svg.addEventListener("wheel", (e) => {
    e.preventDefault();
    const px = e.clientX - svg.getBoundingClientRect().left;
    if (px < label) return;
    const at = view[0] + (px - label) / width() * (view[1] - view[0]);
    const f = Math.exp(e.deltaY * 0.002);
    const span = Math.max(1e3, Math.min((whole[1] - whole[0]) * 4, (view[1] - view[0]) * f));
    const k = (at - view[0]) / (view[1] - view[0]);
    view = [at - k * span, at - k * span + span];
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
  let picked = null;
  svg.addEventListener("click", (e) => {
    if (drag && drag.moved) return;
    const i = e.target.dataset && e.target.dataset.i;
    if (i === undefined) return;
    if (picked) picked.classList.remove("picked");
    picked = e.target;
    picked.classList.add("picked");
    detail.textContent = marks[i][5];
  });
  svg.addEventListener("mousemove", (e) => {
    const i = e.target.dataset && e.target.dataset.i;
    if (i === undefined || drag) { tip.style.display = "none"; return; }
    tip.textContent = marks[i][5];
    tip.style.display = "block";
    const r = tip.getBoundingClientRect();
    tip.style.left = Math.min(e.clientX + 12, window.innerWidth - r.width - 4) + "px";
    tip.style.top = (e.clientY + 16 + r.height > window.innerHeight ? e.clientY - r.height - 8 : e.clientY + 16) + "px";
  });
  svg.addEventListener("mouseleave", () => { tip.style.display = "none"; });
  window.addEventListener("resize", redraw);
  const frames = marks.filter((m) => m[3] === "frame").length;
  const warns = marks.filter((m) => m[4]).length;
  document.getElementById("summary").textContent =
    marks.length + " marks, " + frames + " frames, " + warns + " warnings, " + ((t1 - t0) / 1e9).toFixed(3) + " s";
  if (data.skipped.length) document.getElementById("skipped").textContent = "Not records (skipped): " + data.skipped.join("; ");
  draw();
  document.body.dataset.ready = "1";
})();
</script>
</body></html>
)page";

}  // namespace

size_t TimelinePage::lane(const std::string& name) {
  if (lanes_.empty()) lanes_.push_back(kOperatorLane);
  const auto it = std::find(lanes_.begin(), lanes_.end(), name);
  if (it != lanes_.end()) return static_cast<size_t>(it - lanes_.begin());
  lanes_.push_back(name);
  return lanes_.size() - 1;
}

void TimelinePage::add(const Record& r) {
  const auto line = timeline_.line(r);
  if (!line) return;
  Mark m;
  m.from = FirstByte(r);
  m.to = LastByte(r);
  m.text = *line;
  switch (r.kind) {
    case RecordKind::Frame: {
      const NamedModule* info = r.bytes.empty() ? nullptr : ModuleAt(r.bytes[0]);
      m.lane = lane(info ? std::string(info->name) + " " + Hex2(info->address)
                         : "module " + (r.bytes.empty() ? std::string("?") : Hex2(r.bytes[0])));
      m.kind = "frame";
      ++frameMarks_;
      marks_.push_back(std::move(m));
      openFrame_ = marks_.size() - 1;
      return;
    }
    case RecordKind::Reply: {
      const bool bad = !Flag(r, "expected") || Flag(r, "short");
      if (openFrame_ != SIZE_MAX) {
        Mark& f = marks_[openFrame_];
        f.to = std::max(f.to, m.to);
        f.text += "\n" + m.text;
        f.warn = f.warn || bad;
        openFrame_ = SIZE_MAX;
        return;
      }
      // A reply no frame asked for.
      const uint8_t from = r.bytes.size() >= 2 ? ReplyByte(r.bytes[0], r.bytes[1]) : 0;
      const NamedModule* info = ModuleAt(from);
      m.lane = lane(info ? std::string(info->name) + " " + Hex2(info->address) : "COM1 other");
      m.kind = "frame";
      m.warn = true;
      break;
    }
    case RecordKind::Letter:
      m.lane = lane(kDriveLane);
      m.kind = "letter";
      marks_.push_back(std::move(m));
      openLetter_ = marks_.size() - 1;
      return;
    case RecordKind::Answer:
      if (openLetter_ != SIZE_MAX) {
        Mark& l = marks_[openLetter_];
        l.to = std::max(l.to, m.to);
        l.text += "\n" + m.text;
        openLetter_ = SIZE_MAX;
        return;
      }
      m.lane = lane(kDriveLane);
      m.kind = "letter";
      break;
    case RecordKind::Key:
    case RecordKind::Typed:
      m.lane = lane(kOperatorLane);
      m.kind = "key";
      break;
    case RecordKind::Screen:
      m.lane = lane(kOperatorLane);
      m.kind = "screen";
      break;
    case RecordKind::Raw:
      m.lane = r.line == 2 ? lane(kDriveLane) : lane(kLinesLane);
      m.kind = "line";
      m.warn = true;
      break;
    case RecordKind::Modem:
    case RecordKind::Format:
    case RecordKind::Gone:
      m.lane = lane(kLinesLane);
      m.kind = "line";
      m.warn = r.kind == RecordKind::Gone;
      break;
    default:
      m.lane = lane(kLinesLane);
      m.kind = "session";
      m.warn = r.kind == RecordKind::End && r.code != 0;
      break;
  }
  marks_.push_back(std::move(m));
}

std::string TimelinePage::html(const std::string& title) const {
  std::vector<std::string> lanes = lanes_;
  if (lanes.empty()) lanes.push_back(kOperatorLane);
  std::string json = "{\"lanes\":[";
  for (size_t i = 0; i < lanes.size(); ++i) {
    if (i) json += ',';
    AppendJsonString(json, lanes[i]);
  }
  json += "],\"marks\":[";
  char buf[64];
  for (size_t i = 0; i < marks_.size(); ++i) {
    const Mark& m = marks_[i];
    std::snprintf(buf, sizeof buf, "%s[%lld,%lld,%zu,\"", i ? "," : "", static_cast<long long>(m.from),
                  static_cast<long long>(m.to), m.lane);
    json += buf;
    json += m.kind;
    json += m.warn ? "\",1," : "\",0,";
    AppendJsonString(json, m.text);
    json += ']';
  }
  json += "],\"skipped\":[";
  for (size_t i = 0; i < skipped_.size(); ++i) {
    if (i) json += ',';
    AppendJsonString(json, skipped_[i]);
  }
  json += "]}";
  const std::string heading = HtmlText(title);
  return kPageHead + heading + kPageStyle + heading + kPageBody + ScriptSafe(json) + kPageScript;
}

}  // namespace trace
