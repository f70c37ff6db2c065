#!/usr/bin/python3
"""What a user meets, measured on whole processes in one run, as ratios:

  trace    fast mode traced (--trace, batched) over untraced, 12 and 120
           inserts and removes of CD 5, and fast mode's machine seconds per
           wall second untraced
  start    time to the first byte and to the end of `sonaria --version`
           against a C++ hello world built here (g++ -O2), and of the
           built-in machine's start-up to its menu
  replay   a trace of about a million records replayed against the same
           session in fast mode: wall time and peak RSS

    bench/whole_process.py [trace] [start] [replay] [--build DIR] [--runs N]

Runs alternate between the variants compared, so a change in the host's
load touches both; each figure is the median. The host's load is printed
beside the figures. Files go to a temporary folder, removed at the end.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def keys(cycles):
    # The higher-level menu, then CD 5 in and out `cycles` times; the end of
    # input ends the program (exit code 255) once the last remove is done.
    return b"2" + b"25\n35\n" * cycles


def run(argv, stdin_path, out=subprocess.DEVNULL):
    """Wall seconds of one process from its start to its end."""
    with open(stdin_path, "rb") as f:
        t0 = time.perf_counter()
        subprocess.run(argv, stdin=f, stdout=out, stderr=subprocess.DEVNULL, check=False)
        return time.perf_counter() - t0


def machine_seconds(trace_path):
    last = None
    with open(trace_path, "rb") as f:
        for line in f:
            last = line
    return json.loads(last)["t"]


def load():
    return "load %.2f" % os.getloadavg()[0]


def bench_trace(build, tmp, runs):
    sonaria = os.path.join(build, "sonaria")
    for cycles in (12, 120):
        k = os.path.join(tmp, "keys%d" % cycles)
        with open(k, "wb") as f:
            f.write(keys(cycles))
        trace = os.path.join(tmp, "t%d.jsonl" % cycles)
        plain = [sonaria, "--fast"]
        # A new file each time, as a user's session has it.
        traced = [sonaria, "--fast", "--trace", trace]
        n = max(5, runs // (10 if cycles > 12 else 1))
        a, b = [], []
        m = None
        for i in range(n):
            # Alternating, each in first place half the time.
            for variant in ((plain, a), (traced, b)) if i % 2 == 0 else ((traced, b), (plain, a)):
                variant[1].append(run(variant[0], k))
                if variant[0] is traced:
                    m = machine_seconds(trace)
                    os.unlink(trace)
        ma, mb = statistics.median(a), statistics.median(b)
        print("trace  %3d cycles: untraced %.2f ms, traced %.2f ms, traced/untraced %.3f; "
              "untraced %.0f machine s per wall s (%d runs each, %s)"
              % (cycles, 1e3 * ma, 1e3 * mb, mb / ma, m / ma, n, load()))


def bench_start(build, tmp, runs):
    hello_src = os.path.join(tmp, "hello.cpp")
    hello = os.path.join(tmp, "hello")
    with open(hello_src, "w") as f:
        f.write('#include <iostream>\nint main() { std::cout << "hello" << std::endl; }\n')
    subprocess.run(["g++", "-O2", "-o", hello, hello_src], check=True)
    sonaria = os.path.join(build, "sonaria")
    esc = os.path.join(tmp, "esc")
    with open(esc, "wb") as f:
        f.write(b"\x1b")

    def first_byte(argv, stdin_path):
        """Seconds to the first byte on standard output, and to the end."""
        r, w = os.pipe()
        with open(stdin_path, "rb") as f:
            t0 = time.perf_counter()
            p = subprocess.Popen(argv, stdin=f, stdout=w, stderr=subprocess.DEVNULL)
            os.close(w)
            os.read(r, 1)
            t1 = time.perf_counter()
            while os.read(r, 65536):
                pass
            p.wait()
            t2 = time.perf_counter()
        os.close(r)
        return t1 - t0, t2 - t0

    variants = [("hello world", [hello]), ("sonaria --version", [sonaria, "--version"]),
                ("sonaria --fast, ESC", [sonaria, "--fast"])]
    got = {name: ([], []) for name, _ in variants}
    for i in range(runs * 4):
        for name, argv in variants if i % 2 == 0 else reversed(variants):
            fb, end = first_byte(argv, esc)
            got[name][0].append(fb)
            got[name][1].append(end)
    base = statistics.median(got["hello world"][0])
    for name, _ in variants:
        fb, end = statistics.median(got[name][0]), statistics.median(got[name][1])
        print("start  %-20s first byte %.3f ms (%.2fx hello world), end %.3f ms (%d runs, %s)"
              % (name, 1e3 * fb, fb / base, 1e3 * end, runs * 4, load()))
    if shutil.which("hyperfine"):
        out = os.path.join(tmp, "hyperfine.json")
        subprocess.run(["hyperfine", "-N", "--warmup", "20", "--runs", str(runs * 4), "--export-json", out,
                        hello, sonaria + " --version"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=False)
        with open(out) as f:
            r = json.load(f)["results"]
        print("start  hyperfine: hello world %.3f ms, sonaria --version %.3f ms, %.2fx (%s)"
              % (1e3 * r[0]["median"], 1e3 * r[1]["median"], r[1]["median"] / r[0]["median"], load()))


def peak_rss_mb(argv, stdin_path):
    """Wall seconds and the program's own peak RSS (MB) of one run.

    The figure comes from GNU time, which starts the program from its own
    small process: a child that Python forks counts Python's memory as its
    peak (wait4 says 14 MB for /bin/true), one that time forks only time's
    (about 1 MB, below any program's own)."""
    with open(stdin_path, "rb") as f, tempfile.NamedTemporaryFile("r", prefix="sonaria-rss-") as rss:
        t0 = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss.name, *argv], stdin=f,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall = time.perf_counter() - t0
        kb = int(rss.read().strip().splitlines()[-1])
        return wall, kb / 1024.0, p.returncode


def bench_replay(build, tmp, runs):
    sonaria = os.path.join(build, "sonaria")
    # As many cycles as make a million records, from what twelve make.
    probe_keys = os.path.join(tmp, "keys_probe")
    with open(probe_keys, "wb") as f:
        f.write(keys(12))
    probe = os.path.join(tmp, "probe.jsonl")
    run([sonaria, "--fast", "--trace", probe], probe_keys)
    with open(probe, "rb") as f:
        per_cycle = sum(1 for _ in f) / 12.0
    cycles = int(1_000_000 / per_cycle) + 1
    k = os.path.join(tmp, "keys_big")
    with open(k, "wb") as f:
        f.write(keys(cycles))
    trace = os.path.join(tmp, "big.jsonl")
    run([sonaria, "--fast", "--trace", trace], k)
    with open(trace, "rb") as f:
        records = sum(1 for _ in f)
    size = os.path.getsize(trace) / 1e6
    empty = os.path.join(tmp, "empty")
    open(empty, "wb").close()
    fast, replay, rss_fast, rss_replay = [], [], [], []
    code = None
    for i in range(max(3, runs // 10)):
        for which in ("fast", "replay") if i % 2 == 0 else ("replay", "fast"):
            if which == "fast":
                w, rss, _ = peak_rss_mb([sonaria, "--fast"], k)
                fast.append(w)
                rss_fast.append(rss)
            else:
                w, rss, code = peak_rss_mb([sonaria, "--replay", trace], empty)
                replay.append(w)
                rss_replay.append(rss)
    mf, mr = statistics.median(fast), statistics.median(replay)
    print("replay %d records (%.0f MB): fast session %.2f s (RSS %.1f MB), replay %.2f s (RSS %.1f MB, exit %s), "
          "replay/fast %.2f (%d runs each, %s)" % (records, size, mf, max(rss_fast), mr, max(rss_replay), code,
                                                   mr / mf, len(fast), load()))


def bench_rss(build, tmp, runs):
    """The programs' own peak RSS: a fast session, start-up to the end, and
    for scale /bin/true, as GNU time gives them."""
    k = os.path.join(tmp, "keys_rss")
    with open(k, "wb") as f:
        f.write(keys(12))
    empty = os.path.join(tmp, "empty")
    open(empty, "wb").close()
    sonaria = os.path.join(build, "sonaria")
    true = max(peak_rss_mb(["/bin/true"], empty)[1] for _ in range(3))
    fast = [peak_rss_mb([sonaria, "--fast"], k)[1] for _ in range(max(3, runs // 10))]
    version = max(peak_rss_mb([sonaria, "--version"], empty)[1] for _ in range(3))
    print("rss    peak RSS, the program's own: /bin/true %.1f MB, sonaria --version %.1f MB, a fast session of 12 "
          "cycles %.1f MB (median of %d, max %.1f)" % (true, version, statistics.median(fast), len(fast), max(fast)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("what", nargs="*", default=["trace", "start", "rss", "replay"])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--runs", type=int, default=50)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    runs = max(3, min(a.runs, 1000))
    print("whole processes, %s, %d cores, %s" % (build, os.cpu_count(), load()))
    tmp = tempfile.mkdtemp(prefix="sonaria-whole-")
    try:
        for what in a.what:
            {"trace": bench_trace, "start": bench_start, "rss": bench_rss,
             "replay": bench_replay}[what](build, tmp, runs)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
