#!/usr/bin/python3
"""One probe host checking a fleet: N simulated machines (sonaria-sim
--listen), one sonaria-probe, and a scraper that asks the probe for each
machine's scan every INTERVAL seconds, spread over the interval as
Prometheus spreads its targets, for DURATION seconds.

Reports the probe's CPU (its own and that of the checks it ran, from
/proc) and memory (the probe's peak resident size, the checks' resident
size together at their peak), each probe's duration (median, p99) against
the same check run alone (sonaria --check scan, one after the other), and
whether any machine was probed twice at once (the scraper's own intervals,
and the probe's busy answers). Then the largest fleet one probe host serves
on this host's cores, worked out from the measured cost of a check.

    bench/probe_fleet.py [--machines 200] [--interval 60] [--duration 180] [--build DIR]

Every process it started is ended, however it ends.
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGESIZE")


def proc_stat(pid):
    """(utime+stime, cutime+cstime) in seconds and resident bytes."""
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    fields = text[text.rindex(")") + 2:].split()
    own = (int(fields[11]) + int(fields[12])) / TICK
    children = (int(fields[13]) + int(fields[14])) / TICK
    rss = int(fields[21]) * PAGE
    return own, children, rss


def children_rss(pid):
    """Resident bytes of the checks under way: the children of every thread."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            kids = open(f"/proc/{pid}/task/{task}/children").read().split()
        except OSError:
            continue
        for child in kids:
            try:
                total += proc_stat(int(child))[2]
            except OSError:
                pass
    return total


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--machines", type=int, default=200)
    ap.add_argument("--interval", type=float, default=60)
    ap.add_argument("--duration", type=float, default=180)
    ap.add_argument("--alone", type=int, default=20, help="runs of the check alone")
    ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    a = ap.parse_args()
    sim_bin = os.path.join(a.build, "sonaria-sim")
    console = os.path.join(a.build, "sonaria")
    probe_bin = os.path.join(a.build, "sonaria-probe")
    procs = []
    tmp = tempfile.mkdtemp(prefix="sonaria-probe-bench-")
    try:
        lines = []
        for i in range(a.machines):
            sim = subprocess.Popen([sim_bin, "--listen", "0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   text=True)
            procs.append(sim)
            line = sim.stdout.readline()
            if not line.startswith("ready: "):
                raise SystemExit(f"sim {i}: {line!r}")
            com1 = line.split("COM1 ")[1].split(",")[0]
            com2 = line.split("COM2 ")[1].split(",")[0].split()[0]
            lines.append((com1, com2))

        # The same check alone, one after the other, on an idle machine.
        alone = []
        for _ in range(a.alone):
            t = time.monotonic()
            r = subprocess.run([console, "--com1", lines[0][0], "--com2", lines[0][1], "--check", "scan"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            alone.append(time.monotonic() - t)
            if r.returncode != 0:
                raise SystemExit(f"the check alone: {r.stdout}")

        machines = os.path.join(tmp, "machines.yaml")
        with open(machines, "w") as f:
            f.write("machines:\n")
            for i, (c1, c2) in enumerate(lines):
                f.write(f"  - name: m{i:03d}\n    com1: {c1}\n    com2: {c2}\n    plan: scan\n")
        probe = subprocess.Popen([probe_bin, "--machines", machines, "--listen", "127.0.0.1:0", "--sonaria", console,
                                  "--max-checks", "64", "--max-connections", str(a.machines + 16)],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(probe)
        ready = probe.stdout.readline()
        port = int(ready.split(":")[-1].split("/")[0])
        base = f"http://127.0.0.1:{port}"

        results = []  # (machine, start, end, http status, check status)
        lock = threading.Lock()
        stop = time.monotonic() + a.duration
        start0 = time.monotonic()

        def scrape(i):
            name = f"m{i:03d}"
            next_at = start0 + a.interval * i / a.machines
            while next_at < stop:
                time.sleep(max(0, next_at - time.monotonic()))
                t0 = time.monotonic()
                code, status = 0, ""
                try:
                    req = urllib.request.Request(f"{base}/probe?machine={name}",
                                                 headers={"X-Prometheus-Scrape-Timeout-Seconds": "50"})
                    with urllib.request.urlopen(req, timeout=60) as r:
                        body = r.read().decode()
                        code = r.status
                    for l in body.splitlines():
                        if l.startswith("sonaria_check_status"):
                            status = l.split()[-1]
                except urllib.error.HTTPError as e:
                    code = e.code
                except OSError:
                    code = -1
                t1 = time.monotonic()
                with lock:
                    results.append((name, t0, t1, code, status))
                next_at += a.interval

        threads = [threading.Thread(target=scrape, args=(i,), daemon=True) for i in range(a.machines)]
        cpu0 = proc_stat(probe.pid)
        peak_rss = peak_children = 0
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            own, ch, rss = proc_stat(probe.pid)
            peak_rss = max(peak_rss, rss)
            peak_children = max(peak_children, children_rss(probe.pid))
            time.sleep(0.2)
        wall = time.monotonic() - start0
        cpu1 = proc_stat(probe.pid)
        with urllib.request.urlopen(f"{base}/metrics", timeout=10) as r:
            metrics = r.read().decode()

        durations = [r[2] - r[1] for r in results if r[3] == 200]
        busy = sum(1 for r in results if r[3] == 503)
        failed = sum(1 for r in results if r[3] not in (200, 503))
        not_ok = sum(1 for r in results if r[3] == 200 and r[4] != "0")
        # The scraper's own view: two probes of one machine overlapping in time.
        overlaps = 0
        by_machine = {}
        for r in results:
            by_machine.setdefault(r[0], []).append((r[1], r[2]))
        for spans in by_machine.values():
            spans.sort()
            overlaps += sum(1 for x, y in zip(spans, spans[1:]) if y[0] < x[1])
        own_cpu = cpu1[0] - cpu0[0]
        check_cpu = cpu1[1] - cpu0[1]
        checks = len(durations)
        running_max = [l for l in metrics.splitlines() if l.startswith("sonaria_probe_checks_running_max")]
        cores = os.cpu_count()
        per_check = (own_cpu + check_cpu) / max(1, checks)
        median = statistics.median(durations)
        # A host serves as many machines as its cores have CPU for at 50 %
        # busy, and as the check limit lets run at once.
        by_cpu = int(cores * 0.5 * a.interval / per_check) if per_check > 0 else 0
        by_limit = int(64 * a.interval / pct(durations, 99))
        print(f"| machines | {a.machines}, scan every {a.interval:.0f} s, {wall:.0f} s |")
        print("| --- | --- |")
        print(f"| probes answered | {checks} (busy {busy}, failed {failed}, not OK {not_ok}) |")
        print(f"| probe duration, median / p99 | {median:.3f} s / {pct(durations, 99):.3f} s |")
        print(f"| the check alone, median / p99 ({len(alone)} runs) | {statistics.median(alone):.3f} s / {pct(alone, 99):.3f} s |")
        print(f"| ratio of medians | {median / statistics.median(alone):.3f} |")
        print(f"| probe CPU, own | {own_cpu:.2f} s = {100 * own_cpu / wall:.2f} % of a core |")
        print(f"| checks' CPU (the sonaria children) | {check_cpu:.2f} s = {100 * check_cpu / wall:.2f} % of a core, {1000 * check_cpu / max(1, checks):.1f} ms a check |")
        print(f"| probe memory, peak resident | {peak_rss / 2**20:.1f} MiB |")
        print(f"| checks' memory at their peak, together | {peak_children / 2**20:.1f} MiB |")
        print(f"| checks under way at once, most | {running_max[0].split()[-1] if running_max else '?'} |")
        print(f"| one machine probed twice at once | {overlaps} (scraper), busy answers {busy} |")
        print(f"| largest fleet on {cores} cores (50 % busy, every {a.interval:.0f} s) | {min(by_cpu, by_limit)} machines "
              f"(CPU: {by_cpu}, 64 checks at once: {by_limit}) |")
        return 0 if overlaps == 0 and failed == 0 else 1
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        import shutil
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
