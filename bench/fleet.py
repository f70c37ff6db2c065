#!/usr/bin/python3
"""A fleet on one host: N pairs of sonaria-sim and sonaria, over ptys or
over the sim's own RFC 2217 server (--listen on 127.0.0.1), all started at
once, each doing a paced start-up and an insert of CD 5.

For every pair it reports the start-up's and the insert's wall time over the
floor (the machine time the same work takes in a fast run of the built-in
machine), whether the insert ended TRUE, the CPU the pair used (sim and
console, user and system) over its wall time, and its memory while the
insert runs: RSS, PSS (shared pages divided among the processes that
share them, so the sum over the fleet is what it costs the host) and the
private part (pages no other process maps) of sim and console together,
from /proc/PID/smaps_rollup. Summary lines give the
median and the worst.

    bench/fleet.py N [--over ptys|rfc2217|both] [--build DIR]... [--rounds R]
                     [--timeout S] [--per-pair]

With several --build folders, --over both or --rounds above 1 the fleets run
one after the other, alternating (every build and line kind in turn, round
after round, so that the host's load falls on all alike), and a table at the
end gives each run's medians.

N is at most 1,000: over ptys every pair holds two ptys (COM1 and COM2),
and the kernel's pty limit (/proc/sys/kernel/pty/max, 4,096 by default)
less what the host uses already bounds the fleet; the script says so when
that is too low for N. Each fleet takes at most --timeout seconds
(default 180, at most 600); whatever is left then counts as hung. Every
process it started is ended and every link directory removed, however it
ends.
"""
import argparse
import json
import os
import re
import resource
import selectors
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

MAX_PAIRS = 1000
KEYS_TO_INSERT = b"22"  # the higher-level menu, insert
PROMPT = "einlegen : ".encode("cp437")
CD = b"5\n"


def floors(build):
    """Machine seconds of the start-up and of the insert in fast mode."""
    with tempfile.TemporaryDirectory(prefix="sonaria-fleet-floor-") as tmp:
        path = os.path.join(tmp, "fast.jsonl")
        subprocess.run([os.path.join(build, "sonaria"), "--fast", "--trace", path],
                       input=KEYS_TO_INSERT + CD + b"\x1b", stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60, check=False)
        inputs = []
        with open(path, encoding="utf-8") as f:
            for line in f:
                r = json.loads(line)
                if r["ev"] in ("key", "typed"):
                    inputs.append(r["t"])
    # The first key is read once start-up is done; the key after the typed
    # CD number once the insert is.
    return inputs[0], inputs[3] - inputs[2]


def memory_kb(pid):
    """RSS, PSS and private memory of a process in kB, or None when it is gone."""
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            text = f.read()
    except OSError:
        return None
    fields = {k: int(v) for k, v in re.findall(r"^(\w+):\s+(\d+) kB", text, re.M)}
    return (fields.get("Rss", 0), fields.get("Pss", 0),
            fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0))


class Pair:
    def __init__(self, build, root, index, over):
        self.index = index
        self.over = over
        self.dir = os.path.join(root, "pair%03d" % index)
        os.mkdir(self.dir)
        self.simlog = open(os.path.join(self.dir, "sim.log"), "wb+")
        where = ["--link", self.dir] if over == "ptys" else ["--listen", "127.0.0.1:0"]
        self.sim = subprocess.Popen([os.path.join(build, "sonaria-sim"), *where],
                                    stdin=subprocess.DEVNULL, stdout=self.simlog,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        self.lines = None
        self.memory = None  # (rss, pss, private) in kB, sim and console together, while the insert runs
        self.build = build
        self.console = None
        self.out = b""
        self.state = "sim"  # sim, startup, insert, leaving, done
        self.result = None
        self.t = {}
        self.cpu = {}
        self.exitcode = None

    def sim_ready(self):
        self.simlog.seek(0)
        log = self.simlog.read()
        if b"ready: " not in log:
            return False
        if self.over == "ptys":
            self.lines = (self.dir + "/com1", self.dir + "/com2")
        else:
            m = re.search(rb"ready: COM1 (rfc2217://[^\s,]+),? COM2 (rfc2217://[^\s,]+)", log)
            if not m:
                return False
            self.lines = (m.group(1).decode(), m.group(2).decode())
        return True

    def sample_memory(self):
        sim, console = memory_kb(self.sim.pid), memory_kb(self.console.pid)
        if sim and console:
            self.memory = tuple(a + b for a, b in zip(sim, console))

    def start_console(self):
        self.t["start"] = time.monotonic()
        self.console = subprocess.Popen(
            [os.path.join(self.build, "sonaria"), "--com1", self.lines[0], "--com2", self.lines[1]],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        os.set_blocking(self.console.stdout.fileno(), False)
        # Typed ahead: the console reads the keys once its start-up is done.
        self.console.stdin.write(KEYS_TO_INSERT)
        self.console.stdin.flush()
        self.state = "startup"

    def take(self, now):
        try:
            chunk = os.read(self.console.stdout.fileno(), 65536)
        except BlockingIOError:
            return
        if not chunk:
            if self.state != "done":
                self.state = "done" if self.state == "leaving" else "lost"
            return
        self.out += chunk
        if self.state == "startup" and PROMPT in self.out:
            self.t["prompt"] = now
            self.console.stdin.write(CD)
            self.console.stdin.flush()
            self.t["typed"] = time.monotonic()
            self.mark = len(self.out)
            self.state = "insert"
            self.sample_memory()
        if self.state == "insert":
            tail = self.out[self.mark:]
            for word in ("TRUE", "FALSE"):
                if ("\r\n%s\r\n" % word).encode() in tail:
                    self.t["result"] = now
                    self.result = word
                    self.console.stdin.write(b"\x1b\x1b")
                    self.console.stdin.flush()
                    self.console.stdin.close()
                    self.state = "leaving"
                    break

    def finish(self):
        """Ends both programs and collects their CPU time."""
        for name, proc in (("console", self.console), ("sim", self.sim)):
            if proc is None:
                continue
            try:
                pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
                if pid == 0:
                    try:
                        os.killpg(proc.pid, signal.SIGTERM if name == "sim" else signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    _, status, usage = os.wait4(proc.pid, 0)
                proc.returncode = os.waitstatus_to_exitcode(status)
                self.cpu[name] = usage.ru_utime + usage.ru_stime
            except ChildProcessError:
                self.cpu[name] = 0.0
        self.exitcode = self.console.returncode if self.console else None
        self.simlog.seek(0)
        self.broken = self.simlog.read().count(b"frame broken off")
        self.simlog.close()


def run(build, over, n, timeout, per_pair):
    """One fleet; prints its lines and gives its summary."""
    floor_start, floor_insert = floors(build)
    load_before = os.getloadavg()[0]

    root = tempfile.mkdtemp(prefix="sonaria-fleet-")
    pairs = []
    interrupted = False
    begin = time.monotonic()
    try:
        pairs = [Pair(build, root, i, over) for i in range(n)]
        deadline = begin + timeout
        while any(p.state == "sim" for p in pairs) and time.monotonic() < deadline:
            time.sleep(0.01)
            for p in pairs:
                if p.state == "sim" and p.sim_ready():
                    p.state = "ready"
        # All consoles at once, once every sim is up.
        for p in pairs:
            if p.state == "ready":
                p.start_console()
        # epoll through selectors: select() stops at descriptor 1024.
        sel = selectors.DefaultSelector()
        for p in pairs:
            if p.console:
                sel.register(p.console.stdout.fileno(), selectors.EVENT_READ, p)
        watched = sum(1 for p in pairs if p.console)
        while time.monotonic() < deadline and watched:
            now = None
            for key, _ in sel.select(0.5):
                now = now or time.monotonic()
                p = key.data
                p.take(now)
                if p.state in ("done", "lost"):
                    sel.unregister(key.fd)
                    watched -= 1
        sel.close()
    except KeyboardInterrupt:
        interrupted = True
    finally:
        for p in pairs:
            p.finish()
        shutil.rmtree(root, ignore_errors=True)
    wall_all = time.monotonic() - begin

    rows = []
    for p in pairs:
        ok = p.result == "TRUE"
        start = (p.t["prompt"] - p.t["start"]) / floor_start if "prompt" in p.t else None
        insert = (p.t["result"] - p.t["typed"]) / floor_insert if "result" in p.t else None
        wall = (p.t.get("result", time.monotonic()) - p.t["start"]) if "start" in p.t else None
        cpu = (p.cpu.get("sim", 0) + p.cpu.get("console", 0)) / wall if wall else None
        sim_cpu = p.cpu.get("sim", 0) / wall if wall else None
        rss, pss, private = (m / 1024.0 for m in p.memory) if p.memory else (None, None, None)
        rows.append((p.index, ok, p.result or ("hung" if p.state in ("startup", "insert") else p.state),
                     start, insert, cpu, sim_cpu, p.broken, rss, pss, private))
    print("fleet: N=%d pairs over %s, %d cores, load (1 min) %.2f before, %.2f after; floors: start-up %.3f s, "
          "insert %.3f s" % (n, over, os.cpu_count(), load_before, os.getloadavg()[0], floor_start,
                             floor_insert))
    if per_pair:
        print("pair  result  start-up  insert    cpu%   sim cpu%  RSS MB  PSS MB  private MB  frames broken")
        for i, ok, res, s, ins, cpu, scpu, broken, rss, pss, private in rows:
            print("%4d  %-6s  %8s  %8s  %6s  %8s  %6s  %6s  %10s  %d" % (
                i, res, "%.4f" % s if s else "-", "%.4f" % ins if ins else "-",
                "%.3f" % (100 * cpu) if cpu else "-", "%.3f" % (100 * scpu) if scpu else "-",
                "%.2f" % rss if rss else "-", "%.2f" % pss if pss else "-",
                "%.2f" % private if private else "-", broken))

    def stats(values):
        v = [x for x in values if x is not None]
        return (statistics.median(v), max(v)) if v else (float("nan"), float("nan"))

    true = sum(1 for r in rows if r[1])
    s_med, s_max = stats(r[3] for r in rows)
    i_med, i_max = stats(r[4] for r in rows)
    c_med, c_max = stats(r[5] for r in rows)
    sc_med, _ = stats(r[6] for r in rows)
    over = sum(1 for r in rows if r[4] is not None and r[4] > 1.01)
    print("TRUE %d of %d; insert wall/floor median %.4f max %.4f (%d over 1.01); "
          "start-up median %.4f max %.4f" % (true, len(rows), i_med, i_max, over, s_med, s_max))
    print("CPU per pair (sim + console) median %.3f %% max %.3f %%; sim alone median %.3f %%; "
          "frames broken %d; %.1f s in all" % (100 * c_med, 100 * c_max, 100 * sc_med,
                                                sum(r[7] for r in rows), wall_all))
    r_med, r_max = stats(r[8] for r in rows)
    p_med, p_max = stats(r[9] for r in rows)
    u_med, u_max = stats(r[10] for r in rows)
    print("memory per pair (sim + console, during the insert): RSS median %.2f MB max %.2f MB; "
          "PSS median %.2f MB max %.2f MB; private median %.2f MB max %.2f MB"
          % (r_med, r_max, p_med, p_max, u_med, u_max))
    return {"true": true, "n": len(rows), "insert": (i_med, i_max), "cpu": c_med, "rss": r_med, "pss": p_med,
            "private": u_med, "load": load_before, "interrupted": interrupted}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("n", type=int)
    ap.add_argument("--over", choices=("ptys", "rfc2217", "both"), default="ptys")
    ap.add_argument("--build", action="append", help="a build folder (repeat to alternate between several)")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=180.0)
    ap.add_argument("--per-pair", action="store_true", help="a line for every pair")
    a = ap.parse_args()
    if not 1 <= a.n <= MAX_PAIRS:
        ap.error("N must be 1 to %d" % MAX_PAIRS)
    if a.rounds < 1:
        ap.error("--rounds must be 1 or more")
    a.timeout = min(a.timeout, 600.0)
    builds = [os.path.abspath(b) for b in a.build or [os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                     "..", "build")]]
    kinds = ("ptys", "rfc2217") if a.over == "both" else (a.over,)
    # Three descriptors a pair here (the console's input and output, the sim's log).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 3 * a.n + 64
    if soft < want:
        if hard != resource.RLIM_INFINITY and hard < want:
            ap.error("N=%d needs %d open files; the limit is %d" % (a.n, want, hard))
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    if "ptys" in kinds:
        try:
            with open("/proc/sys/kernel/pty/max") as f:
                pty_max = int(f.read())
            with open("/proc/sys/kernel/pty/nr") as f:
                pty_used = int(f.read())
            if 2 * a.n > pty_max - pty_used:
                ap.error("N=%d needs %d ptys; the kernel allows %d and %d are in use (kernel.pty.max)"
                         % (a.n, 2 * a.n, pty_max, pty_used))
        except OSError:
            pass
    results = []
    for r in range(a.rounds):
        for over in kinds:
            for build in builds:
                if len(builds) > 1 or len(kinds) > 1 or a.rounds > 1:
                    print("== round %d of %d: %s over %s" % (r + 1, a.rounds, build, over), flush=True)
                res = run(build, over, a.n, a.timeout, a.per_pair)
                results.append((r + 1, build, over, res))
                if res["interrupted"]:
                    return 130
    if len(results) > 1:
        print("round  over      TRUE       insert med/max   CPU %   RSS MB  PSS MB  private MB  load  build")
        for r, build, over, res in results:
            print("%5d  %-8s  %4d/%-4d  %.4f/%.4f  %6.3f  %6.2f  %6.2f  %10.2f  %4.2f  %s" % (
                r, over, res["true"], res["n"], res["insert"][0], res["insert"][1], 100 * res["cpu"], res["rss"],
                res["pss"], res["private"], res["load"], build))
    return 0 if all(res["true"] == res["n"] for _, _, _, res in results) else 1


if __name__ == "__main__":
    sys.exit(main())
