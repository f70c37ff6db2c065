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

  // A dark bulb lit by its value: the eye sees brightness by the square root
  // of the power, so 20, 60 and 255 stand apart at a glance.
  function lampColour(address, value) {
    const off = [43, 48, 54], on = LAMP_COLOURS[address].split(",").map(Number);
    const t = value ? 0.18 + 0.82 * Math.sqrt(value / 255) : 0;
    return "rgb(" + on.map((c, i) => Math.round(off[i] + (c - off[i]) * t)).join(",") + ")";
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
    // Where it stands, and below it where it goes: one line would run past the edge.
    $("lifter-text").textContent = lifter.position;
    $("lifter-target").textContent = lifter.target !== null ? "\u2192 " + lifter.target : "";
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
      d.querySelector(".bulb").style.background = lampColour(l.address, l.value);
      d.querySelector(".bulb").style.boxShadow = l.value ? "0 0 " + (2 + l.value / 12) + "px rgba(" + LAMP_COLOURS[l.address] + ",0.9)" : "none";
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
