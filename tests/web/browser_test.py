#!/usr/bin/python3
"""The web pages in a real browser: headless Chromium driven over its DevTools
protocol. Three cases:
  machine   sonaria-sim --http: the page follows an insert of CD 5 run from a
            console over the sim's ptys, a click on key 3 reaches the console's
            keyboard read, requests without the token are refused and change
            nothing, and the page says when the machine is gone and back.
  builtin   sonaria --http: the console's own machine on the page, through an insert.
  timeline  sonaria-trace --html of a recorded session: the page loads without
            a console error and shows one mark per frame; hover, click and zoom.
Each case leaves screenshots in --artifacts. Exit code 0 when all checks hold."""
import argparse
import base64
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import websocket  # Debian's python3-websocket

FAILURES = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        FAILURES.append(what)
    return ok


class Browser:
    """Chromium headless with one page, spoken to over the DevTools protocol."""

    def __init__(self, profile):
        exe = shutil.which("chromium") or shutil.which("chromium-browser")
        if not exe:
            raise SystemExit("no chromium: apt-get install chromium (scripts/setup test installs it)")
        args = [exe, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile, "--remote-debugging-port=0", "--window-size=1280,1000"]
        # Chromium's sandbox cannot start as root; anyone else keeps it.
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        args.append("about:blank")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        url = None
        deadline = time.time() + 30
        while time.time() < deadline and url is None:
            ready, _, _ = select.select([self.proc.stderr], [], [], 1)
            if ready:
                line = self.proc.stderr.readline()
                if not line:
                    break
                m = re.search(r"DevTools listening on (ws://\S+)", line)
                if m:
                    url = m.group(1)
        if not url:
            self.close()
            raise SystemExit("chromium gave no DevTools address")
        self.ws = websocket.create_connection(url, timeout=30, suppress_origin=True)
        self.next_id = 0
        self.events = []
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page.enable", "Runtime.enable", "Log.enable"):
            self.page(domain)
        self.metrics = {"width": 1280, "height": 1000, "deviceScaleFactor": 1, "mobile": False}
        self.page("Emulation.setDeviceMetricsOverride", self.metrics)

    def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self.ws.send(json.dumps(message))
        while True:
            reply = json.loads(self.ws.recv())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(method + ": " + json.dumps(reply["error"]))
                return reply.get("result", {})
            if "method" in reply:
                self.events.append(reply)

    def page(self, method, params=None):
        return self.call(method, params, self.session)

    def eval(self, expression):
        r = self.page("Runtime.evaluate", {"expression": expression, "returnByValue": True, "awaitPromise": True})
        if "exceptionDetails" in r:
            raise RuntimeError("evaluating " + expression + ": " + json.dumps(r["exceptionDetails"]))
        return r["result"].get("value")

    def wait_for(self, expression, seconds, what):
        deadline = time.time() + seconds
        while time.time() < deadline:
            try:
                if self.eval(expression):
                    return True
            except RuntimeError:
                pass
            time.sleep(0.05)
        return check(False, what + " (waited %g s for %s)" % (seconds, expression))

    def frame(self):
        """Waits until the page has drawn its next frame."""
        self.eval("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(1))))")

    def open(self, url):
        self.page("Page.navigate", {"url": url})

    def mouse(self, kind, x, y, **more):
        params = {"type": kind, "x": x, "y": y}
        params.update(more)
        self.page("Input.dispatchMouseEvent", params)

    def click(self, selector):
        box = self.eval("(() => { const r = document.querySelector(%s).getBoundingClientRect();"
                        " return [r.left + r.width / 2, r.top + r.height / 2]; })()" % json.dumps(selector))
        self.mouse("mouseMoved", box[0], box[1])
        self.mouse("mousePressed", box[0], box[1], button="left", clickCount=1)
        self.mouse("mouseReleased", box[0], box[1], button="left", clickCount=1)
        return box

    def screenshot(self, path):
        # The whole page in a viewport as tall as it: a capture beyond the
        # viewport would lay it out again without the scroll bar, wider than the picture.
        tall = dict(self.metrics, height=max(self.metrics["height"], self.eval("document.documentElement.scrollHeight")))
        self.page("Emulation.setDeviceMetricsOverride", tall)
        self.frame()
        data = self.page("Page.captureScreenshot", {"format": "png"})["data"]
        self.page("Emulation.setDeviceMetricsOverride", self.metrics)
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        print("      screenshot " + path, flush=True)

    def errors(self):
        self.call("Runtime.evaluate", {"expression": "0"}, self.session)  # collects pending events
        out = []
        for e in self.events:
            m, p = e.get("method"), e.get("params", {})
            if m == "Runtime.exceptionThrown":
                out.append(p["exceptionDetails"].get("text", "exception"))
            elif m == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
                out.append("console.error " + json.dumps(p.get("args")))
            elif m == "Log.entryAdded" and p["entry"].get("level") == "error":
                out.append(p["entry"].get("text", ""))
        return out

    def close(self):
        try:
            self.ws.close()
        except Exception:
            pass
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# What runs past a viewport `width` wide: elements whose box ends beyond it
# (unless a box that scrolls or clips holds them), a drawing's texts beyond
# the drawing's edge, and a page that scrolls sideways.
PAST_THE_EDGE = """((width) => {
  const w = Math.min(width, document.documentElement.clientWidth), out = [];
  const name = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '');
  const held = (e) => {
    for (let p = e.parentElement; p && p !== document.body; p = p.parentElement)
      if (getComputedStyle(p).overflowX !== 'visible') return true;
    return false;
  };
  for (const e of document.body.querySelectorAll('*')) {
    const r = e.getBoundingClientRect();
    if ((r.width || r.height) && (r.right > w + 0.5 || r.left < -0.5) && !held(e))
      out.push(name(e) + ' at ' + Math.round(r.left) + '..' + Math.round(r.right));
  }
  for (const svg of document.querySelectorAll('svg')) {
    const b = svg.getBoundingClientRect();
    for (const t of svg.querySelectorAll('text')) {
      const r = t.getBoundingClientRect();
      if (r.width && (r.right > b.right + 0.5 || r.left < b.left - 0.5)) out.push(name(t) + ' past its drawing');
    }
  }
  if (innerWidth > width) out.push('the layout is ' + innerWidth + ' px wide');
  if (document.documentElement.scrollWidth > w) out.push('it scrolls sideways to ' + document.documentElement.scrollWidth);
  return out;
})(%d)"""


# Each lamp on the page: its value and how bright its bulb is drawn (relative luminance).
LAMPS = """Array.from(document.querySelectorAll('.lamp')).map((d) => {
  const [r, g, b] = getComputedStyle(d.querySelector('.bulb')).backgroundColor.match(/\\d+/g).map(Number);
  return [d.id, +d.dataset.value, 0.2126 * r + 0.7152 * g + 0.0722 * b];
})"""


def lamps_by_brightness(seen, what):
    """Lamps lit brighter are drawn brighter: of one lamp at two values, and an unlit one against any lit one."""
    ok = True
    for i, (lamp, value, lum) in enumerate(seen):
        for other, v, l in seen[i + 1:]:
            if (lamp == other and v != value and (v > value) != (l > lum)) or \
                    (min(v, value) == 0 and max(v, value) > 0 and (v > value) != (l > lum)):
                ok = check(False, "%s: %s at %d drawn %.0f, %s at %d drawn %.0f" % (what, lamp, value, lum, other, v, l))
    return check(ok and len({v for _, v, _ in seen}) >= 2,
                 "%s: lamps at %s drawn by their brightness" % (what, sorted({v for _, v, _ in seen})))


def at_width(browser, width, what, shot=None):
    """The page at `width` px (a phone's below 600): nothing past the edge; a screenshot when asked."""
    browser.metrics = {"width": width, "height": 1000, "deviceScaleFactor": 1, "mobile": width < 600}
    browser.page("Emulation.setDeviceMetricsOverride", browser.metrics)
    browser.frame()
    browser.frame()
    past = browser.eval(PAST_THE_EDGE % width)
    check(not past, "%s at %d px: nothing runs past the edge%s" % (what, width, (": " + ", ".join(past[:6])) if past else ""))
    if width < 600:
        size = browser.eval("parseFloat(getComputedStyle(document.body).fontSize)")
        check(size >= 14, "%s at %d px: text at %s px, readable without zooming" % (what, width, size))
        key = browser.eval("(() => { const r = document.getElementById('key-5').getBoundingClientRect(); return [r.width, r.height]; })()")
        check(min(key) >= 44, "%s at %d px: a key is %dx%d px, big enough for a thumb" % (what, width, key[0], key[1]))
    if shot:
        browser.screenshot(shot)


def at_widths(browser, what, artifacts, name):
    """At 1280, 1024 and 390 px, each with its screenshot; back at 1280 after."""
    for width in (1280, 1024, 390):
        at_width(browser, width, what, os.path.join(artifacts, "%s-%d.png" % (name, width)))
    at_width(browser, 1280, what)


def start_sim(sim, links, port="0"):
    # Its event lines go to a file: a pipe nobody reads would stop it.
    out = tempfile.TemporaryFile(mode="w+")
    proc = subprocess.Popen([sim, "--link", links, "--http", port], stdin=subprocess.DEVNULL,
                            stdout=out, stderr=subprocess.PIPE, text=True)
    line = ""
    deadline = time.time() + 30
    while time.time() < deadline and proc.poll() is None and "\n" not in line:
        out.seek(0)
        line = out.read()
        time.sleep(0.02)
    m = re.search(r"web view (http://\S+)", line)
    if not m:
        proc.kill()
        raise SystemExit("sonaria-sim said no web view address: " + line + proc.stderr.read())
    return proc, m.group(1)


def run_console(console, links, keys, until, seconds):
    """The console over the sim's ptys, given `keys`; ends it once `until`
    holds (or at once when `until` is None); its output."""
    proc = subprocess.Popen([console, "--com1", links + "/com1", "--com2", links + "/com2"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    proc.stdin.write(keys)
    proc.stdin.flush()
    out = b""
    deadline = time.time() + seconds
    os.set_blocking(proc.stdout.fileno(), False)
    while time.time() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 0.05)
        if ready:
            chunk = proc.stdout.read()
            if not chunk:
                break
            out += chunk
        if until and until(out):
            break
    proc.stdin.close()  # the end of input ends the console
    os.set_blocking(proc.stdout.fileno(), True)
    try:
        proc.wait(30)
        out += proc.stdout.read() or b""
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    return out.decode("utf-8", "replace")


def request(base, method, path, headers=None, body=None):
    host, port = base.split("//")[1].split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    conn.request(method, path, body=body, headers=headers or {})
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, data


def raw_request(base, data):
    host, port = base.split("//")[1].split(":")
    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.sendall(data)
        reply = b""
        try:
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        except socket.timeout:
            pass
    m = re.match(rb"HTTP/1\.[01] (\d+)", reply)
    return int(m.group(1)) if m else 0


def machine_case(args, tmp):
    links = os.path.join(tmp, "links")
    sim, url = start_sim(args.sim, links)
    base, token = url.split("/?token=")
    browser = Browser(os.path.join(tmp, "profile"))
    try:
        check(re.fullmatch(r"http://127\.0\.0\.1:\d+", base) is not None, "the page's address is on loopback: " + base)
        browser.open(url)
        browser.wait_for("document.body.dataset.connected === '1' && +document.body.dataset.updates >= 1", 15,
                         "the page connects to the machine")
        check(browser.eval("document.getElementById('slot-5').dataset.cd") == "5", "CD 5 lies in slot 5 at start")
        check(browser.eval("document.getElementById('drive-disc').dataset.cd") == "", "the drive is empty at start")
        check(browser.eval("document.title").startswith("sonaria-sim"), "the page names the sim: " + browser.eval("document.title"))

        # The insert, watched while it runs: the drawing must move on its way.
        start_updates = int(browser.eval("document.body.dataset.updates"))
        console = subprocess.Popen([args.console, "--com1", links + "/com1", "--com2", links + "/com2"],
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        console.stdin.write(b"225\n")
        console.stdin.flush()
        seen = set()
        lamps = []
        deadline = time.time() + 120
        while time.time() < deadline:
            s = browser.eval("[document.getElementById('held').dataset.cd, document.getElementById('slot-5').dataset.cd,"
                             " document.getElementById('drive-disc').dataset.cd, document.getElementById('plate-text').textContent]")
            if s[0] == "5" and not any(x[0] == "5" for x in seen):
                at_widths(browser, "the page during the insert", args.artifacts, "machine-during-insert")
                lamps = browser.eval(LAMPS)
            seen.add(tuple(s))
            if s[2] == "5":
                break
            time.sleep(0.05)
        time.sleep(1.0)  # the rest of the insert (tray closing, lamps) reaches the page
        console.stdin.close()
        try:
            console.wait(30)
        except subprocess.TimeoutExpired:
            console.kill()
            console.wait()
        updates = int(browser.eval("document.body.dataset.updates")) - start_updates
        check(any(s[0] == "5" for s in seen), "while it ran, the page showed the gripper holding CD 5")
        check(len({s[3] for s in seen}) >= 2, "while it ran, the plate's position changed on the page")
        check(updates >= 10, "the page got %d updates during the insert" % updates)
        check(browser.eval("document.getElementById('slot-5').dataset.cd") == "", "slot 5 is empty at the end")
        check(browser.eval("document.getElementById('drive-disc').dataset.cd") == "5", "the drive holds CD 5 at the end")
        browser.screenshot(os.path.join(args.artifacts, "machine-after-insert.png"))

        # Key 3 clicked with the mouse, read by the console.
        browser.click("#key-3")
        browser.wait_for("document.getElementById('keybuf').dataset.keys === '3'", 5,
                         "the click on key 3 puts it into the keypad's buffer")
        out = run_console(args.console, links, b"164", lambda o: b"Empfangenes Zeichen" in o, 60)
        check("Empfangenes Zeichen : 48" in out, "the console's keyboard read got key 3 (48)")
        browser.wait_for("document.getElementById('keybuf').dataset.keys === ''", 5, "the buffer is empty again on the page")
        browser.screenshot(os.path.join(args.artifacts, "machine-key-read.png"))

        # What must be refused, and leave the machine as it was.
        before = request(base, "GET", "/state")[1]
        cases = [
            ("no token", "POST", "/key?n=7", {}, None, 403),
            ("a wrong token", "POST", "/key?n=7", {"X-Sonaria-Token": "0" * len(token)}, None, 403),
            ("another site's page", "POST", "/key?n=7", {"X-Sonaria-Token": token, "Origin": "http://example.com"}, None, 403),
            ("another name for the server", "POST", "/key?n=7", {"X-Sonaria-Token": token, "Host": "attacker.example:80"}, None, 403),
            ("a key out of range", "POST", "/key?n=16", {"X-Sonaria-Token": token}, None, 400),
            ("an unknown module", "POST", "/absent?module=77&on=1", {"X-Sonaria-Token": token}, None, 400),
            ("a body too large", "POST", "/key?n=7", {"X-Sonaria-Token": token}, b"x" * 100000, 413),
            ("a method not served", "DELETE", "/", {}, None, 405),
        ]
        for what, method, path, headers, body, status in cases:
            got = request(base, method, path, headers, body)[0]
            check(got == status, "%s: %d (wanted %d)" % (what, got, status))
        check(raw_request(base, b"GET / HTTP/1.1\r\nHost\r\n\r\n") == 400, "a malformed header gets 400")
        # No request line at all: the library closes the connection unanswered.
        check(raw_request(base, b"GARBAGE\r\n\r\n") in (0, 400), "garbage gets no answer but 400")
        check(raw_request(base, b"GET /" + b"a" * 200000 + b" HTTP/1.1\r\nHost: x\r\n\r\n") // 100 == 4,
              "a request line too large gets a 4xx")
        from_page = browser.eval("fetch('/key?n=7', {method: 'POST'}).then((r) => r.status)")
        check(from_page == 403, "the page's own fetch without the token: %s" % from_page)
        after = request(base, "GET", "/state")[1]
        strip = lambda s: json.dumps({k: v for k, v in json.loads(s).items() if k not in ("events", "lamps")})
        check(strip(before) == strip(after), "the refused requests changed nothing")

        # The machine gone, and back on the same port.
        port = base.rsplit(":", 1)[1]
        sim.send_signal(signal.SIGTERM)
        code = sim.wait(30)
        # A sanitizer's report (a leak, a race) shows in the exit code.
        check(code == 0, "the sim ended cleanly (%d)%s" % (code, (": " + sim.stderr.read()[-2000:]) if code else ""))
        browser.wait_for("document.body.dataset.connected === '0'", 10, "the page says the connection is lost")
        check("lost" in browser.eval("document.getElementById('conn').textContent"), "the banner says lost")
        grey = browser.eval("getComputedStyle(document.getElementById('machine')).filter")
        check("grayscale" in grey, "the lost machine's drawing is greyed out: " + grey)
        lamps_by_brightness(lamps + browser.eval(LAMPS), "during the insert and after it")
        at_widths(browser, "the page of a lost machine", args.artifacts, "machine-lost")
        sim, url = start_sim(args.sim, links, port)
        browser.wait_for("document.body.dataset.connected === '1'", 15, "the page is connected again")
    finally:
        browser.close()
        if sim.poll() is None:
            sim.send_signal(signal.SIGTERM)
            check(sim.wait(30) == 0, "the second sim ended cleanly")


def builtin_case(args, tmp):
    """sonaria --http: the console's built-in machine on the same page."""
    console = subprocess.Popen([args.console, "--http", "0"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
    browser = None
    try:
        line = console.stderr.readline()
        m = re.search(r"web view (http://\S+)", line)
        if not check(m is not None, "sonaria names the web view's address: %r" % line):
            return
        browser = Browser(os.path.join(tmp, "profile-builtin"))
        browser.open(m.group(1))
        browser.wait_for("document.body.dataset.connected === '1'", 15, "the page connects to the built-in machine")
        console.stdin.write("225\n")
        console.stdin.flush()
        seen = set()
        deadline = time.time() + 120
        while time.time() < deadline:
            s = browser.eval("[document.getElementById('held').dataset.cd, document.getElementById('drive-disc').dataset.cd]")
            seen.add(tuple(s))
            if s[1] == "5":
                break
            time.sleep(0.05)
        check(any(s[0] == "5" for s in seen), "while it ran, the page showed the gripper holding CD 5")
        check(browser.eval("document.getElementById('slot-5').dataset.cd") == "", "slot 5 is empty at the end")
        check(browser.eval("document.getElementById('drive-disc').dataset.cd") == "5", "the drive holds CD 5 at the end")
        time.sleep(1.0)
        title = browser.eval("document.title")
        check(title.startswith("sonaria:") and browser.eval("document.getElementById('program').textContent") == "sonaria",
              "the console's page names the console: " + title)
        at_widths(browser, "the console's page", args.artifacts, "builtin-after-insert")
    finally:
        if browser:
            browser.close()
        console.stdin.close()
        try:
            console.wait(30)
        except subprocess.TimeoutExpired:
            console.kill()
            console.wait()


def timeline_case(args, tmp):
    trace = os.path.join(tmp, "session.jsonl")
    page = os.path.join(tmp, "session.html")
    # A whole session: start-up, homing, an insert, a remove.
    subprocess.run([args.console, "--fast", "--trace", trace], input=b"2125\n35\n", stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=120)
    frames = 0
    with open(trace, encoding="utf-8") as f:
        for line in f:
            if line.strip() and json.loads(line).get("ev") == "frame":
                frames += 1
    started = time.time()
    with open(page, "wb") as out:
        rc = subprocess.run([args.trace_tool, "--html", trace], stdout=out, timeout=60).returncode
    made = time.time() - started
    check(rc == 0, "sonaria-trace --html exit code %d" % rc)
    browser = Browser(os.path.join(tmp, "profile-timeline"))
    try:
        started = time.time()
        browser.open("file://" + page)
        browser.wait_for("document.body.dataset.ready === '1'", 10, "the timeline page loads")
        print("      %d frames; page made in %.3f s, shown in %.3f s" % (frames, made, time.time() - started))
        errors = browser.errors()
        check(not errors, "no console errors: %s" % errors)
        marks = browser.eval("document.querySelectorAll('.mark.frame').length")
        check(frames >= 30 and marks == frames, "one mark per frame: %s marks, %d frames" % (marks, frames))
        lanes = browser.eval("Array.from(document.querySelectorAll('.lanelabel')).map((t) => t.textContent)")
        check("operator" in lanes and "CD drive" in lanes and any(l.startswith("Heber") for l in lanes),
              "lanes for the operator, the CD drive and each module: %s" % lanes)
        # Zoom in on a frame's mark in the middle (the wheel zooms around the
        # pointer, so it stays there), then hover over it and click it.
        centre = """(() => { const ms = document.querySelectorAll('.mark.frame'); const r = ms[Math.floor(ms.length / 2)].getBoundingClientRect();
          return [r.left + r.width / 2, r.top + r.height / 2, r.width]; })()"""
        at = browser.eval(centre)
        for _ in range(6):
            browser.mouse("mouseWheel", at[0], at[1], deltaX=0, deltaY=-300)
            browser.frame()
        zoomed = browser.eval(centre)
        check(zoomed[2] > at[2] * 5, "the wheel zooms (a mark %.1f px wide, then %.1f px)" % (at[2], zoomed[2]))
        browser.mouse("mouseMoved", zoomed[0], zoomed[1])
        tip = browser.eval("document.getElementById('tip').style.display === 'block' && document.getElementById('tip').textContent")
        check(bool(tip) and "COM1 ->" in tip and "[" in tip, "hovering shows the record decoded and in hex: %r" % tip)
        browser.mouse("mousePressed", zoomed[0], zoomed[1], button="left", clickCount=1)
        browser.mouse("mouseReleased", zoomed[0], zoomed[1], button="left", clickCount=1)
        detail = browser.eval("document.getElementById('detail').textContent")
        check("COM1 ->" in detail and "COM1 <- reply" in detail, "a click shows the frame and its reply: %r" % detail[:200])
        browser.screenshot(os.path.join(args.artifacts, "timeline-zoomed.png"))
        browser.mouse("mousePressed", zoomed[0], zoomed[1] + 300, button="left", clickCount=1)
        browser.mouse("mouseMoved", zoomed[0] + 200, zoomed[1] + 300, buttons=1)
        browser.mouse("mouseReleased", zoomed[0] + 200, zoomed[1] + 300, button="left", clickCount=1)
        browser.frame()
        panned = browser.eval(centre)
        check(abs(panned[0] - zoomed[0] - 200) < 2, "dragging pans by as much (%.1f to %.1f)" % (zoomed[0], panned[0]))
        browser.eval("document.getElementById('svg').dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))")
        browser.screenshot(os.path.join(args.artifacts, "timeline.png"))
        check(not browser.errors(), "still no console errors")
    finally:
        browser.close()
    big_timeline(args, tmp)


def big_timeline(args, tmp):
    """A trace of more marks than get elements: drawn on the canvas zoomed
    out, each mark's element and detail again zoomed in."""
    trace = os.path.join(tmp, "big.jsonl")
    page = os.path.join(tmp, "big.html")
    subprocess.run([args.console, "--fast", "--trace", trace], input=b"2" + b"25\n35\n" * 40,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    with open(page, "wb") as out:
        rc = subprocess.run([args.trace_tool, "--html", trace], stdout=out, timeout=60).returncode
    check(rc == 0, "sonaria-trace --html of the big trace: exit code %d" % rc)
    check(os.path.getsize(page) * 3 < os.path.getsize(trace), "the page is under a third of the trace")
    browser = Browser(os.path.join(tmp, "profile-big-timeline"))
    try:
        browser.open("file://" + page)
        browser.wait_for("document.body.dataset.ready === '1'", 20, "the big timeline page loads")
        check(not browser.errors(), "no console errors: %s" % browser.errors())
        summary = browser.eval("document.getElementById('summary').textContent")
        marks = int(summary.split()[0])
        check(marks > 5000, "more marks than get elements: %s" % summary)
        check(browser.eval("document.querySelectorAll('.mark').length") == 0, "zoomed out, no mark is an element")
        lane = browser.eval("""(() => { const t = Array.from(document.querySelectorAll('.lanelabel')).find((e) => e.textContent.startsWith('Teller'));
          const r = t.getBoundingClientRect(); const s = document.getElementById('svg').getBoundingClientRect();
          return [s.left + 150 + (s.width - 150) / 2, r.top + r.height / 2, r.top - s.top - 13]; })()""")
        painted = browser.eval("""(() => { const c = document.getElementById('canvas'); const x = c.getContext('2d');
          const d = x.getImageData(150, %d, c.width - 150, 10).data; let n = 0;
          for (let i = 3; i < d.length; i += 4) if (d[i]) n++; return n; })()""" % (lane[2] + 6))
        check(painted > 100, "the canvas shows the lane's marks (%d pixels)" % painted)
        browser.mouse("mouseMoved", lane[0], lane[1])
        tip = browser.eval("document.getElementById('tip').style.display === 'block' && document.getElementById('tip').textContent")
        check(bool(tip) and "COM1 ->" in tip, "hovering over the canvas shows a mark's records: %r" % tip)
        for _ in range(40):
            if browser.eval("document.querySelectorAll('.mark.frame').length") > 0:
                break
            browser.mouse("mouseWheel", lane[0], lane[1], deltaX=0, deltaY=-300)
            browser.frame()
        frames = browser.eval("document.querySelectorAll('.mark.frame').length")
        check(0 < frames <= 3000, "zoomed in, the marks in view are elements again: %d" % frames)
        centre = browser.eval("""(() => { const ms = document.querySelectorAll('.mark.frame'); const r = ms[Math.floor(ms.length / 2)].getBoundingClientRect();
          return [r.left + r.width / 2, r.top + r.height / 2]; })()""")
        browser.mouse("mouseMoved", centre[0], centre[1])
        tip = browser.eval("document.getElementById('tip').style.display === 'block' && document.getElementById('tip').textContent")
        check(bool(tip) and "COM1 ->" in tip and "reply" in tip, "zoomed in, a mark shows its records: %r" % tip)
        browser.screenshot(os.path.join(args.artifacts, "timeline-big.png"))
        check(not browser.errors(), "still no console errors")
    finally:
        browser.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["machine", "builtin", "timeline"])
    parser.add_argument("--sim")
    parser.add_argument("--console", required=True)
    parser.add_argument("--trace-tool")
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="sonaria-browser-")
    try:
        {"machine": machine_case, "builtin": builtin_case, "timeline": timeline_case}[args.case](args, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if FAILURES:
        print("%d checks failed" % len(FAILURES))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
