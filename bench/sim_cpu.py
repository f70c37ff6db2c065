#!/usr/bin/python3
"""The simulator's CPU as a user meets it: sonaria-sim behind its ptys with a
paced console on them, during an insert of CD 5 and idle at a menu for 60 s;
and the same with the terminal-server daemon (ser2net, configured as
docs/remote-service.md has it) between console and ptys, where the daemon's
own CPU is measured too. With --browser, once more over ptys with the web
view on (--http) and headless Chromium showing its page throughout. Each CPU
figure is the process's CPU time over the wall time of that phase, read from
the kernel's per-process CPU clock (nanoseconds).

    bench/sim_cpu.py [--build DIR] [--idle S] [--direct-only] [--browser]

Every process it starts is ended and its folder removed, however it ends.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROMPT = "einlegen : ".encode("cp437")


def cpu_seconds(pid):
    # The CPU clock of another process: CPUCLOCK_SCHED of the whole process.
    return time.clock_gettime_ns(((~pid) << 3) | 2) * 1e-9


def wakes(pid):
    """Times the process went to sleep and was woken (voluntary context
    switches), over all its threads: what a paced process's CPU mostly is."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/status" % (pid, task)) as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches:"):
                    total += int(line.split()[1])
    return total


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Console:
    def __init__(self, argv):
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  start_new_session=True)
        os.set_blocking(self.p.stdout.fileno(), False)
        self.out = b""

    def type(self, keys):
        self.p.stdin.write(keys)
        self.p.stdin.flush()

    def wait_for(self, what, since, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                chunk = os.read(self.p.stdout.fileno(), 65536)
                if chunk:
                    self.out += chunk
                    if what in self.out[since:]:
                        return True
                    continue
                if self.p.poll() is not None:
                    return False
            except BlockingIOError:
                pass
            time.sleep(0.002)
        return False


def phases(console, watched, idle):
    """CPU over wall of each process in `watched` during the insert and idle,
    and its wake-ups during the insert."""
    console.type(b"22")
    if not console.wait_for(PROMPT, 0, 60):
        raise RuntimeError("no insert prompt: %r" % console.out[-300:])
    mark = len(console.out)
    before = {n: cpu_seconds(p) for n, p in watched.items()}
    woke = {n: wakes(p) for n, p in watched.items()}
    t0 = time.monotonic()
    console.type(b"5\n")
    if not console.wait_for(b"\r\nTRUE\r\n", mark, 120):
        raise RuntimeError("the insert did not end TRUE: %r" % console.out[-300:])
    t1 = time.monotonic()
    mid = {n: cpu_seconds(p) for n, p in watched.items()}
    woke = {n: wakes(p) - woke[n] for n, p in watched.items()}
    time.sleep(idle)
    t2 = time.monotonic()
    after = {n: cpu_seconds(p) for n, p in watched.items()}
    console.type(b"\x1b\x1b")
    return {n: ((mid[n] - before[n]) / (t1 - t0), (after[n] - mid[n]) / (t2 - t1), woke[n]) for n in watched}, t1 - t0


def start_sim(build, d, more=()):
    log = open(os.path.join(d, "sim.log"), "wb+")
    sim = subprocess.Popen([os.path.join(build, "sonaria-sim"), "--link", d + "/links"] + list(more),
                           stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    for _ in range(500):
        log.seek(0)
        text = log.read()
        if b"ready: " in text:
            sim.ready = text.decode("utf-8", "replace")
            return sim
        time.sleep(0.01)
    raise RuntimeError("the sim did not come up")


def end(procs):
    for p in procs:
        if p and p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
    for p in procs:
        if p:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()


def direct(build, root, idle):
    d = tempfile.mkdtemp(dir=root)
    sim = console = None
    try:
        sim = start_sim(build, d)
        console = Console([os.path.join(build, "sonaria"), "--com1", d + "/links/com1", "--com2", d + "/links/com2"])
        return phases(console, {"sim": sim.pid, "console": console.p.pid}, idle)
    finally:
        end([console.p if console else None, sim])


def with_browser(build, root, idle):
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "web"))
    from browser_test import Browser  # the browser tests' DevTools client
    d = tempfile.mkdtemp(dir=root)
    sim = console = browser = None
    try:
        sim = start_sim(build, d, ["--http", "0"])
        url = sim.ready.split("web view ")[1].split()[0]
        browser = Browser(os.path.join(d, "profile"))
        browser.open(url)
        if not browser.wait_for("document.body.dataset.connected === '1'", 15, "the page connects"):
            raise RuntimeError("the page did not connect")
        console = Console([os.path.join(build, "sonaria"), "--com1", d + "/links/com1", "--com2", d + "/links/com2"])
        got, insert = phases(console, {"sim": sim.pid, "console": console.p.pid}, idle)
        print("                page updates seen: %s" % browser.eval("document.body.dataset.updates"))
        return got, insert
    finally:
        if browser:
            browser.close()
        end([console.p if console else None, sim])


def behind_ser2net(build, root, idle):
    daemon = shutil.which("ser2net") or "/usr/sbin/ser2net"
    d = tempfile.mkdtemp(dir=root)
    sim = server = console = None
    try:
        sim = start_sim(build, d)
        ports = [free_port(), free_port()]
        with open(d + "/ser2net.yaml", "w") as y:
            for com, (port, fmt) in enumerate(zip(ports, ("9600n81", "38400n81")), 1):
                # As docs/remote-service.md has it, on the sim's ptys.
                y.write("connection: &com%d\n  accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1,%d\n"
                        "  connector: serialdev,%s/links/com%d,%s,local\n  options:\n    chardelay: false\n"
                        "    mdns: false\n" % (com, port, d, com, fmt))
        server = subprocess.Popen([daemon, "-n", "-u", "-c", d + "/ser2net.yaml", "-P", d + "/ser2net.pid"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  start_new_session=True)
        for _ in range(500):
            up = 0
            for port in ports:
                with socket.socket() as s:
                    # Bound means taken: the daemon listens there.
                    try:
                        s.bind(("127.0.0.1", port))
                    except OSError:
                        up += 1
            if up == 2:
                break
            time.sleep(0.01)
        console = Console([os.path.join(build, "sonaria"), "--com1", "rfc2217://127.0.0.1:%d" % ports[0],
                           "--com2", "rfc2217://127.0.0.1:%d" % ports[1]])
        return phases(console, {"sim": sim.pid, "ser2net": server.pid, "console": console.p.pid}, idle)
    finally:
        end([console.p if console else None, server, sim])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--idle", type=float, default=60.0)
    ap.add_argument("--direct-only", action="store_true")
    ap.add_argument("--browser", action="store_true", help="also over ptys with a browser on the web view")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    idle = max(1.0, min(a.idle, 600.0))
    root = tempfile.mkdtemp(prefix="sonaria-simcpu-")
    try:
        runs = [("over ptys", direct)] + ([("ptys, browser", with_browser)] if a.browser else []) + \
            ([] if a.direct_only else [("behind ser2net", behind_ser2net)])
        for name, how in runs:
            load = os.getloadavg()[0]
            got, insert = how(build, root, idle)
            for proc, (busy, rest, woke) in got.items():
                print("%-15s %-8s CPU during the insert (%.1f s) %.3f %% (%d wake-ups), idle %.0f s %.4f %% (load %.2f)"
                      % (name, proc, insert, 100 * busy, woke, idle, 100 * rest, load))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
