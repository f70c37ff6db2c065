#!/usr/bin/python3
"""The timeline page of a big trace in headless Chromium: how long the page
takes to be ready, the browser's memory then, and how long one zoom step and
one drag take to be drawn (input dispatched through DevTools, timed to the
second frame after it), with what `sonaria-trace --html` costs to write it.

    bench/timeline_browser.py [--build DIR] [--records N] [--trace FILE] [--steps N]

Without --trace it records a fast session of about N records (a million by
default) first. Chromium is Debian's /usr/bin/chromium, started with
--headless --disable-gpu --disable-background-networking --no-first-run
(and --no-sandbox only as root); python3-websocket speaks DevTools to it.
"""
import argparse
import json
import os
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import websocket

HERE = os.path.dirname(os.path.abspath(__file__))


def keys(cycles):
    return b"2" + b"25\n35\n" * cycles


def tree_memory_mb(pid):
    """A process and all its descendants: their PSS summed (shared pages
    shared out, so the sum is what they hold together) and the largest RSS
    of one of them (the page's renderer), in MB."""
    children = {}
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(p))
        except OSError:
            pass
    pss, largest, todo = 0, 0, [pid]
    while todo:
        p = todo.pop()
        todo.extend(children.get(p, []))
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
                    elif line.startswith("Rss:"):
                        largest = max(largest, int(line.split()[1]))
        except OSError:
            pass
    return pss / 1024.0, largest / 1024.0


class Browser:
    def __init__(self, profile):
        args = ["/usr/bin/chromium", "--headless", "--disable-gpu", "--disable-background-networking",
                "--no-first-run", "--user-data-dir=" + profile, "--remote-debugging-port=0",
                "--window-size=1280,1000"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        args.append("about:blank")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        url, deadline = None, time.time() + 30
        while time.time() < deadline and url is None:
            if select.select([self.proc.stderr], [], [], 1)[0]:
                m = re.search(r"DevTools listening on (ws://\S+)", self.proc.stderr.readline())
                url = m.group(1) if m else None
        if not url:
            self.close()
            raise SystemExit("chromium gave no DevTools address")
        self.ws = websocket.create_connection(url, timeout=120, suppress_origin=True)
        self.next_id = 0
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.page("Page.enable")
        self.page("Emulation.setDeviceMetricsOverride",
                  {"width": 1280, "height": 1000, "deviceScaleFactor": 1, "mobile": False})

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

    def page(self, method, params=None):
        return self.call(method, params, self.session)

    def eval(self, expression):
        r = self.page("Runtime.evaluate", {"expression": expression, "returnByValue": True, "awaitPromise": True})
        if "exceptionDetails" in r:
            raise RuntimeError(expression + ": " + json.dumps(r["exceptionDetails"]))
        return r["result"].get("value")

    def drawn(self):
        self.eval("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(1))))")

    def mouse(self, kind, x, y, **more):
        params = {"type": kind, "x": x, "y": y}
        params.update(more)
        self.page("Input.dispatchMouseEvent", params)

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--records", type=int, default=1_000_000)
    ap.add_argument("--trace")
    ap.add_argument("--steps", type=int, default=10)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    tmp = tempfile.mkdtemp(prefix="sonaria-timeline-")
    try:
        trace = a.trace
        if not trace:
            sonaria = os.path.join(build, "sonaria")
            probe = os.path.join(tmp, "probe.jsonl")
            subprocess.run([sonaria, "--fast", "--trace", probe], input=keys(12), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            with open(probe, "rb") as f:
                per = sum(1 for _ in f) / 12.0
            trace = os.path.join(tmp, "t.jsonl")
            subprocess.run([sonaria, "--fast", "--trace", trace], input=keys(int(a.records / per) + 1),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(trace, "rb") as f:
            records = sum(1 for _ in f)
        page = os.path.join(tmp, "t.html")
        with open(page, "wb") as out:
            r = subprocess.run(["/usr/bin/time", "-f", "%e %M", os.path.join(build, "sonaria-trace"), "--html", trace],
                               stdout=out, stderr=subprocess.PIPE, text=True)
        made_s, made_kb = map(float, r.stderr.strip().splitlines()[-1].split())
        tsize, psize = os.path.getsize(trace), os.path.getsize(page)
        print("%d records, trace %.1f MB; page %.1f MB (%.2f of the trace), written in %.2f s, %.1f MB RSS"
              % (records, tsize / 1e6, psize / 1e6, psize / tsize, made_s, made_kb / 1024))
        browser = Browser(os.path.join(tmp, "profile"))
        try:
            time.sleep(1)
            blank, _ = tree_memory_mb(browser.proc.pid)
            started = time.perf_counter()
            browser.page("Page.navigate", {"url": "file://" + page})
            while not browser.eval("document.body && document.body.dataset.ready === '1'"):
                time.sleep(0.02)
                if time.perf_counter() - started > 300:
                    raise SystemExit("the page was not ready in 300 s")
            ready = time.perf_counter() - started
            browser.drawn()
            pss, renderer = tree_memory_mb(browser.proc.pid)
            heap = browser.eval("performance.memory ? performance.memory.usedJSHeapSize / 1048576 : 0")
            print("ready in %.2f s; then the page's renderer %.0f MB RSS, JS heap %.0f MB; the browser's processes "
                  "%.0f MB PSS (%.0f MB on about:blank)" % (ready, renderer, heap, pss, blank))
            box = browser.eval("(() => { const r = document.getElementById('svg').getBoundingClientRect();"
                               " return [r.left, r.top, r.width, r.height]; })()")
            x, y = box[0] + 150 + (box[2] - 150) / 2, box[1] + 22 + 13
            zooms, pans = [], []
            for i in range(a.steps):
                t = time.perf_counter()
                browser.mouse("mouseWheel", x, y, deltaX=0, deltaY=-300 if i < a.steps // 2 else 300)
                browser.drawn()
                zooms.append(time.perf_counter() - t)
            for i in range(a.steps):
                t = time.perf_counter()
                browser.mouse("mousePressed", x, y + 40, button="left", clickCount=1)
                browser.mouse("mouseMoved", x + (60 if i % 2 == 0 else -60), y + 40, buttons=1)
                browser.mouse("mouseReleased", x + (60 if i % 2 == 0 else -60), y + 40, button="left", clickCount=1)
                browser.drawn()
                pans.append(time.perf_counter() - t)
            # The whole trace in view again: the coarsest drawing.
            browser.eval("document.getElementById('svg').dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))")
            t = time.perf_counter()
            browser.mouse("mouseWheel", x, y, deltaX=0, deltaY=100)
            browser.drawn()
            whole = time.perf_counter() - t
            elements = browser.eval("document.querySelectorAll('#svg *').length")
            renderer = max(renderer, tree_memory_mb(browser.proc.pid)[1])
            print("one zoom step: median %.0f ms, max %.0f ms; one drag: median %.0f ms, max %.0f ms; "
                  "zoomed out wholly %.0f ms; %d SVG elements; the renderer at most %.0f MB RSS"
                  % (1e3 * statistics.median(zooms), 1e3 * max(zooms), 1e3 * statistics.median(pans),
                     1e3 * max(pans), 1e3 * whole, elements, renderer))
        finally:
            browser.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
