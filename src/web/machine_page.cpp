/*
 * Holds the browser's side of the web view as one constant string: the markup, style and script
 * that draw the simulated machine and switch things on it. State comes in over an event stream on
 * /events, where each message is the whole machine as JSON; the script keeps the latest one and
 * render() draws from that alone. Clicks go out as POST requests carrying the token from the
 * page's own address, and their effect shows when the next state arrives. The script's field names
 * must therefore match the keys WebView::stateJson() writes, and its paths those WebView::handle()
 * and change() answer.
 */
#include "web/machine_page.h"

namespace web {

// The raw string runs to the closing delimiter with the word page, so that sequence must not occur
// inside. The reply copies it up to the first zero byte. Slot angles are position / 3350 * 360
// minus the plate's own, so a slot whose position equals the plate's stands at the top. The arm
// maps -196..300 to its two poses: position 52 gives (52 + 196) / 496 = 0.5, halfway. The script
// reopens a stream silent for over 25 seconds, so the server's beats must come more often. Axis
// rows are rebuilt on each state, but lamps and module boxes are made once, then updated.
const char kMachinePage[] = R"page(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>sonaria-sim: the machine</title>
<style>
body { margin: 0; font: 13px/1.35 system-ui, sans-serif; background: #eef0f2; color: #1d2329; }
header { display: flex; gap: 16px; align-items: center; padding: 7px 12px; background: #27313c; color: #fff; }
header h1 { font-size: 15px; margin: 0; font-weight: 600; }
#conn { padding: 2px 9px; border-radius: 10px; background: #2e8b57; font-weight: 600; }
#conn.lost { background: #c62828; }
#mode { color: #c9d1da; }
main { display: grid; grid-template-columns: 660px minmax(0, 1fr); gap: 10px; padding: 10px; }
section { background: #fff; border: 1px solid #cfd5db; border-radius: 5px; padding: 8px 10px; }
h2 { font-size: 13px; margin: 0 0 6px; color: #46505a; }
svg { display: block; width: 100%; height: auto; }
.slot circle { fill: #dfe6ee; stroke: #6b7a89; stroke-width: 1.5; }
.slot.full circle { fill: #f5d76e; stroke: #8a6d00; }
.slot.under circle { stroke: #c62828; stroke-width: 3; }
.slot text, .cdlabel { font: 600 13px system-ui, sans-serif; text-anchor: middle; dominant-baseline: central; fill: #333; }
.slot .num { font-size: 9px; font-weight: 400; fill: #6b7a89; }
#plate-disc { fill: #c9d2db; stroke: #8796a5; stroke-width: 2; }
#arm { stroke: #51606e; stroke-width: 9; stroke-linecap: round; }
.jaw { stroke: #27313c; stroke-width: 4; stroke-linecap: round; }
#held circle { fill: #f5d76e; stroke: #8a6d00; }
#drive-box { fill: #3b4650; }
#tray { fill: #7d8a96; }
#drive-disc circle { fill: #f5d76e; stroke: #8a6d00; }
.gauge { fill: #e4e8ec; stroke: #9aa5b0; } .gauge-fill { fill: #4f84c4; }
.small { font-size: 11px; fill: #46505a; }
#display { font: 15px/1.25 "DejaVu Sans Mono", ui-monospace, monospace; background: #44524a; color: #c5d6c9;
           padding: 6px 8px; border-radius: 4px; white-space: pre; display: inline-block; }
#display.lit { background: #9fd36a; color: #11240c; }
#display .cur { text-decoration: underline; text-decoration-thickness: 2px; }
.lamps { display: flex; gap: 12px; flex-wrap: wrap; }
.lamp { text-align: center; font-size: 11px; width: 74px; }
.lamp .bulb { width: 30px; height: 30px; border-radius: 50%; margin: 0 auto 3px; border: 2px solid #8796a5; }
#keys { display: grid; grid-template-columns: repeat(4, 46px); gap: 5px; }
#keys button { height: 34px; font: 600 14px system-ui, sans-serif; border-radius: 5px; border: 1px solid #7d8a96; background: #f7f9fb; cursor: pointer; }
#keys button:active { background: #d7e5f5; }
button:disabled, input:disabled { cursor: not-allowed; opacity: .55; }
table { border-collapse: collapse; font-size: 12px; }
td, th { padding: 1px 6px; text-align: left; white-space: nowrap; } th { color: #46505a; font-weight: 600; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
#events { font: 11.5px/1.35 ui-monospace, monospace; max-height: 300px; overflow: auto; white-space: pre; }
#events .d { color: #2a6bb0; }
#note { color: #c62828; min-height: 1.2em; }
</style></head><body>
<header><h1>sonaria-sim</h1><span id="conn" class="lost">connecting&hellip;</span><span id="mode"></span><span id="time"></span></header>
<main>
<div>
<section><h2>Plate, arm and CD drive</h2>
<svg id="machine" viewBox="0 0 640 400" xmlns="http://www.w3.org/2000/svg" style="visibility:hidden">
  <circle id="plate-disc" cx="190" cy="235" r="150"></circle>
  <g id="slots"></g>
  <text class="small" x="190" y="395" text-anchor="middle" id="plate-text"></text>
  <g id="drive">
    <rect id="tray" x="440" y="262" width="150" height="56" rx="4"></rect>
    <rect id="drive-box" x="470" y="250" width="160" height="80" rx="6"></rect>
    <g id="drive-disc" data-cd=""><circle cx="470" cy="290" r="21"></circle><text class="cdlabel" x="470" y="290"></text></g>
    <text class="small" x="550" y="348" text-anchor="middle" id="drive-text"></text>
  </g>
  <line id="arm" x1="369" y1="91" x2="190" y2="110"></line>
  <circle cx="369" cy="91" r="10" fill="#27313c"></circle>
  <g id="gripper"><line class="jaw" id="jaw1"></line><line class="jaw" id="jaw2"></line>
    <g id="held" data-cd=""><circle r="15"></circle><text class="cdlabel"></text></g></g>
  <text class="small" x="369" y="18" text-anchor="middle" id="gripper-text"></text>
  <rect class="gauge" x="610" y="40" width="14" height="170"></rect><rect class="gauge-fill" id="lifter-fill" x="610" y="40" width="14" height="0"></rect>
  <text class="small" x="617" y="226" text-anchor="middle">lifter</text>
  <text class="small" x="617" y="240" text-anchor="middle" id="lifter-text"></text>
</svg></section>
<section><h2>Display</h2><div id="display"></div></section>
<section><h2>Lamps</h2><div class="lamps" id="lamps"></div></section>
</div>
<div>
<section><h2>Keypad</h2>
  <div style="display:flex;gap:18px;align-items:flex-start">
  <div id="keys"></div>
  <div><div id="keybuf"></div><div id="keypad-state" class="small"></div>
  <p><label><input type="checkbox" id="motion"> motion detector reports movement</label></p>
  <div id="io-state"></div></div></div>
  <div id="note"></div></section>
<section><h2>Axes</h2><table id="axes"><tr><th>module</th><th>position</th><th>moving to</th></tr></table></section>
<section><h2>Modules: absent, reply faults</h2><table id="modules"></table>
  <p><label><input type="checkbox" id="drive-silent"> CD drive controller silent (answers nothing)</label></p></section>
<section><h2>Counters</h2><div id="counters"></div></section>
<section><h2>Latest frames, replies and events</h2><div id="events"></div></section>
</div>
</main>
<script>
"use strict";
(function () {
  const token = new URLSearchParams(location.search).get("token") || "";
  const NS = "http://www.w3.org/2000/svg";
  const FAULTS = ["echo", "address", "extra", "late", "lowercase"];
  const LAMP_COLOURS = {C0: "255,250,235", C1: "255,250,235", C2: "230,40,40", C3: "40,200,70", C4: "250,210,30", C5: "50,110,240"};
  const PLATE = {cx: 190, cy: 235, ring: 118, turn: 3350};
  const PIVOT = {x: 369, y: 91, len: 180};
  const PICK = {x: 190, y: 117}, DROP = {x: 470, y: 290};
  const $ = (id) => document.getElementById(id);
  const conn = $("conn"), note = $("note");
  let state = null, updates = 0, lastHeard = 0, source = null;
  document.body.dataset.updates = "0";
  $("mode").textContent = token ? "" : "view only: open the address with the token the program printed to switch things";

  function el(name, attrs, parent) {
    const e = document.createElementNS(NS, name);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    if (parent) parent.appendChild(e);
    return e;
  }
  const slotEls = [];
  for (let k = 1; k <= 12; k++) {
    const g = el("g", {class: "slot", id: "slot-" + k, "data-cd": ""}, $("slots"));
    el("circle", {r: 21}, g);
    const t = el("text", {}, g);
    const n = el("text", {class: "num"}, g);
    n.textContent = k;
    slotEls.push({g, t, n});
  }
  for (let k = 0; k < 16; k++) {
    const b = document.createElement("button");
    b.textContent = k;
    b.id = "key-" + k;
    b.disabled = !token;
    b.addEventListener("click", () => post("/key?n=" + k));
    $("keys").appendChild(b);
  }
  $("motion").disabled = !token;
  $("drive-silent").disabled = !token;
  $("drive-silent").addEventListener("change", (e) => post("/drive-silent?on=" + (e.target.checked ? 1 : 0)));
  $("motion").addEventListener("change", (e) => post("/motion?on=" + (e.target.checked ? 1 : 0)));

  function post(path) {
    note.textContent = "";
    fetch(path, {method: "POST", headers: {"X-Sonaria-Token": token}}).then((r) => {
      if (!r.ok) return r.text().then((t) => { note.textContent = t; });
    }).catch(() => { note.textContent = "not sent: no connection to the machine"; });
  }

  // The plate turns smoothly to where it stands now.
  let plateShown = null, plateFrom = 0, plateTo = 0, plateStart = 0;
  const TURN_MS = 120;  // the state comes up to 30 times a second while the plate turns
  function plateAngle(position) { return -position / PLATE.turn * 360; }
  function drawPlate(now) {
    if (!state) return;
    const f = Math.min(1, (now - plateStart) / TURN_MS);
    plateShown = plateFrom + (plateTo - plateFrom) * (1 - Math.pow(1 - f, 3));
    for (let k = 0; k < 12; k++) {
      const a = (state.slotPositions[k] / PLATE.turn * 360 + plateShown) * Math.PI / 180;
      const x = PLATE.cx + PLATE.ring * Math.sin(a), y = PLATE.cy - PLATE.ring * Math.cos(a);
      const s = slotEls[k];
      s.g.querySelector("circle").setAttribute("cx", x); s.g.querySelector("circle").setAttribute("cy", y);
      s.t.setAttribute("x", x); s.t.setAttribute("y", y);
      s.n.setAttribute("x", PLATE.cx + (PLATE.ring + 30) * Math.sin(a)); s.n.setAttribute("y", PLATE.cy - (PLATE.ring + 30) * Math.cos(a));
    }
    if (f < 1) requestAnimationFrame(drawPlate);
  }

  function axis(name) { return state.axes.find((a) => a.name === name) || {position: 0, target: null}; }
  function angleTo(p) { return Math.atan2(p.y - PIVOT.y, p.x - PIVOT.x); }

  function render() {
    const s = state;
    $("time").textContent = "";
    // Plate and slots
    const plate = axis("plate");
    const target = plateAngle(plate.position);
    if (plateShown === null) { plateShown = target; plateFrom = plateTo = target; plateStart = 0; drawPlate(performance.now()); }
    else if (target !== plateTo) { plateFrom = plateShown; plateTo = target; plateStart = performance.now(); requestAnimationFrame(drawPlate); }
    for (let k = 0; k < 12; k++) {
      const cd = s.slots[k], e = slotEls[k];
      e.g.setAttribute("class", "slot" + (cd ? " full" : " empty") + (s.under === k + 1 ? " under" : ""));
      e.g.dataset.cd = cd ? cd : "";
      e.t.textContent = cd ? cd : "";
    }
    $("plate-text").textContent = "plate at " + plate.position + (plate.target !== null ? " \u2192 " + plate.target : "") +
      (s.under ? ", slot " + s.under + " under the gripper" : "");
    // Arm: the swivel arm's axis from the plate's pose (-196) to the drive's (+300)
    const swivel = axis("swivel arm"), lifter = axis("lifter");
    const a0 = angleTo(PICK), a1 = angleTo(DROP);
    let da = a1 - a0; if (da > Math.PI) da -= 2 * Math.PI; if (da < -Math.PI) da += 2 * Math.PI;
    const ang = a0 + da * (swivel.position + 196) / 496;
    const ex = PIVOT.x + PIVOT.len * Math.cos(ang), ey = PIVOT.y + PIVOT.len * Math.sin(ang);
    $("arm").setAttribute("x2", ex); $("arm").setAttribute("y2", ey);
    const spread = s.gripper.closed ? 9 : 24, nx = -Math.sin(ang), ny = Math.cos(ang);
    const jx = Math.cos(ang) * 16, jy = Math.sin(ang) * 16;
    [["jaw1", 1], ["jaw2", -1]].forEach(([id, side]) => {
      const j = $(id);
      j.setAttribute("x1", ex + nx * spread * side); j.setAttribute("y1", ey + ny * spread * side);
      j.setAttribute("x2", ex + nx * spread * side + jx); j.setAttribute("y2", ey + ny * spread * side + jy);
    });
    const held = $("held");
    held.style.display = s.gripper.cd ? "" : "none";
    held.dataset.cd = s.gripper.cd || "";
    held.setAttribute("transform", "translate(" + (ex + jx / 2) + "," + (ey + jy / 2) + ")");
    held.querySelector("text").textContent = s.gripper.cd || "";
    $("gripper-text").textContent = "gripper " + (s.gripper.closed ? "closed" : "open") +
      (s.gripper.cd ? ", holds CD " + s.gripper.cd : ", empty") + (s.gripper.atPlate ? ", at the plate" : s.gripper.atDrive ? ", at the drive" : "");
    const h = Math.max(0, Math.min(1, lifter.position / 4800));
    $("lifter-fill").setAttribute("height", 170 * h);
    $("lifter-text").textContent = lifter.position + (lifter.target !== null ? "\u2192" + lifter.target : "");
    // Drive
    const d = s.drive;
    const out = d.tray === "open" ? 1 : d.tray === "closed" ? 0 : 0.5;
    $("tray").setAttribute("x", 470 - 110 * out);
    const dd = $("drive-disc");
    dd.dataset.cd = d.disc || "";
    dd.style.display = d.disc ? "" : "none";
    dd.querySelector("circle").setAttribute("cx", 500 - 110 * out);
    dd.querySelector("text").setAttribute("x", 500 - 110 * out);
    dd.querySelector("text").textContent = d.disc || "";
    $("drive-text").textContent = "tray " + d.tray + (d.disc ? ", CD " + d.disc : ", no CD") +
      (d.playing ? ", playing track " + d.track : d.track ? ", stopped at track " + d.track : "");
    // Display
    const disp = $("display");
    disp.className = s.display.light ? "lit" : "";
    disp.textContent = "";
    s.display.rows.forEach((row, r) => {
      const chars = Array.from(row);
      const cur = s.display.cursors.find((c) => c[0] === r);
      const line = document.createElement("div");
      line.id = "row-" + r;
      if (cur) {
        line.appendChild(document.createTextNode(chars.slice(0, cur[1]).join("")));
        const c = document.createElement("span"); c.className = "cur"; c.textContent = chars[cur[1]] || " ";
        line.appendChild(c);
        line.appendChild(document.createTextNode(chars.slice(cur[1] + 1).join("")));
      } else {
        line.textContent = row;
      }
      disp.appendChild(line);
    });
    // Lamps
    const lamps = $("lamps");
    if (!lamps.children.length) s.lamps.forEach((l) => {
      const d = document.createElement("div"); d.className = "lamp"; d.id = "lamp-" + l.address;
      d.innerHTML = '<div class="bulb"></div><div class="lname"></div><div class="lval"></div>';
      d.querySelector(".lname").textContent = l.address + " " + l.name;
      lamps.appendChild(d);
    });
    s.lamps.forEach((l) => {
      const d = $("lamp-" + l.address);
      d.querySelector(".bulb").style.background = "rgba(" + LAMP_COLOURS[l.address] + "," + (0.08 + 0.92 * l.value / 255) + ")";
      d.querySelector(".bulb").style.boxShadow = l.value ? "0 0 " + (l.value / 16) + "px rgba(" + LAMP_COLOURS[l.address] + ",0.9)" : "none";
      d.querySelector(".lval").textContent = l.value;
      d.dataset.value = l.value;
    });
    // Keypad, IO
    $("keybuf").textContent = "keys waiting: " + (s.keyboard.buffer.length ? s.keyboard.buffer.join(", ") : "none");
    $("keybuf").dataset.keys = s.keyboard.buffer.join(",");
    $("keypad-state").textContent = "light " + s.keyboard.light + ", lock " + s.keyboard.lock;
    $("motion").checked = s.io.motion;
    $("drive-silent").checked = s.driveSilent;
    $("io-state").textContent = "IO light " + s.io.light;
    // Axes
    const axes = $("axes");
    while (axes.rows.length > 1) axes.deleteRow(1);
    s.axes.forEach((a) => {
      const r = axes.insertRow();
      r.innerHTML = "<td></td><td class=num></td><td class=num></td>";
      r.cells[0].textContent = a.address + " " + a.name;
      r.cells[1].textContent = a.position;
      r.cells[2].textContent = a.target === null ? "" : a.target;
    });
    // Modules
    const mods = $("modules");
    if (!mods.rows.length) {
      const head = mods.insertRow();
      head.innerHTML = "<th>module</th><th>absent</th>" + FAULTS.map((f) => "<th>" + f + "</th>").join("");
      s.modules.forEach((m) => {
        const r = mods.insertRow();
        r.insertCell().textContent = m.address + " " + m.name;
        const box = (id, path) => {
          const i = document.createElement("input"); i.type = "checkbox"; i.id = id; i.disabled = !token;
          i.addEventListener("change", () => post(path + "&on=" + (i.checked ? 1 : 0)));
          r.insertCell().appendChild(i);
        };
        box("absent-" + m.address, "/absent?module=" + m.address);
        FAULTS.forEach((f) => box("fault-" + m.address + "-" + f, "/fault?module=" + m.address + "&kind=" + f));
      });
    }
    s.modules.forEach((m) => {
      $("absent-" + m.address).checked = m.absent;
      FAULTS.forEach((f) => { $("fault-" + m.address + "-" + f).checked = m.faults.includes(f); });
    });
    const c = s.counters;
    $("counters").textContent = "frames " + c.frames + ", replies " + c.replies + ", replies with a fault " + c.faulty +
      ", frames dropped " + c.droppedFrames + ", CDs dropped " + c.droppedCds + (s.dropped.length ? " (" + s.dropped.join(", ") + ")" : "");
    const ev = $("events");
    ev.textContent = "";
    s.events.slice().reverse().forEach((e) => {
      const line = document.createElement("div");
      line.textContent = e[0].toFixed(3).padStart(9) + "  " + e[1];
      if (e[2]) { const d = document.createElement("span"); d.className = "d"; d.textContent = "   " + e[2]; line.appendChild(d); }
      ev.appendChild(line);
    });
  }

  function connected(yes) {
    conn.textContent = yes ? "connected to the machine" : "connection to the machine lost \u2014 trying again";
    conn.className = yes ? "" : "lost";
    document.body.dataset.connected = yes ? "1" : "0";
  }
  function open() {
    if (source) source.close();
    source = new EventSource("/events");
    source.onopen = () => { lastHeard = Date.now(); connected(true); };
    source.onmessage = (e) => {
      lastHeard = Date.now();
      connected(true);
      state = JSON.parse(e.data);
      render();
      $("machine").style.visibility = "";
      document.body.dataset.updates = String(++updates);
    };
    source.addEventListener("beat", () => { lastHeard = Date.now(); });
    source.onerror = () => {
      connected(false);
      // The browser tries again by itself while the stream is only broken;
      // a refused one it gives up: then start over.
      if (source.readyState === EventSource.CLOSED) setTimeout(open, 1000);
    };
  }
  // A machine that stopped (but did not close the connection) is as gone.
  setInterval(() => { if (lastHeard && Date.now() - lastHeard > 25000) { connected(false); lastHeard = 0; open(); } }, 2000);
  open();
})();
</script>
</body></html>
)page";

}  // namespace web
