#!/usr/bin/python3
"""What a network line costs as a user meets it: a paced console inserting
CD 5 over sonaria-sim's ptys, over RFC 2217 to the sim's own --listen,
inside TLS to it (client certificates; throwaway ones from
tests/support/make_test_certs.sh) and through ser2net on the sim's ptys
(as bench/sim_cpu.py sets it up). Per path: the console's and the sim's CPU
over the insert's wall time (the kernel's per-process CPU clock), and the
insert's wall time over the ptys' in the same round, and how often the
console and the process that feeds its lines were woken during the insert
(voluntary context switches: most of a paced process's CPU is being woken). The paths alternate,
round by round, each run a fresh pair of processes; medians are printed.

    bench/net_cpu.py [--build DIR [DIR ...]] [--runs N] [--idle SECONDS]

After the insert the console waits at its menu for --idle seconds (1):
its CPU and the sim's then are the idle columns.

With several build folders (say main's before and after a change) the
builds alternate too, round by round, and each gets its table.

Every process it starts is ended and its folder removed, however it ends.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sim_cpu  # noqa: E402  (its console, phases, sim and ser2net set-up)


def listen_sim(build, d, tls):
    log = open(os.path.join(d, "sim.log"), "wb+")
    argv = [os.path.join(build, "sonaria-sim"), "--listen", "0"]
    if tls:
        argv += ["--tls-cert", d + "/certs/server.pem", "--tls-key", d + "/certs/server.key",
                 "--tls-ca", d + "/certs/ca.pem"]
    sim = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                           start_new_session=True)
    for _ in range(500):
        log.seek(0)
        text = log.read().decode("utf-8", "replace")
        if "ready: " in text:
            port = int(text.split("127.0.0.1:")[1].split(",")[0].split()[0])
            return sim, port
        time.sleep(0.01)
    raise RuntimeError("the sim did not come up")


def over_listen(tls):
    def run(build, root, idle):
        d = tempfile.mkdtemp(dir=root)
        sim = console = None
        try:
            extra, scheme = [], "rfc2217"
            if tls:
                os.mkdir(d + "/certs")
                subprocess.run(["sh", os.path.join(HERE, "..", "tests", "support", "make_test_certs.sh"),
                                d + "/certs"], check=True)
                extra = ["--tls-ca", d + "/certs/ca.pem", "--tls-cert", d + "/certs/tech.pem",
                         "--tls-key", d + "/certs/tech.key"]
                scheme = "rfc2217s"
            sim, port = listen_sim(build, d, tls)
            console = sim_cpu.Console([os.path.join(build, "sonaria"),
                                       "--com1", "%s://127.0.0.1:%d" % (scheme, port),
                                       "--com2", "%s://127.0.0.1:%d" % (scheme, port + 1)] + extra)
            return sim_cpu.phases(console, {"sim": sim.pid, "console": console.p.pid}, idle)
        finally:
            sim_cpu.end([console.p if console else None, sim])
    return run


PATHS = [("ptys", sim_cpu.direct), ("rfc2217 to --listen", over_listen(False)),
         ("TLS to --listen", over_listen(True)), ("through ser2net", sim_cpu.behind_ser2net)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", nargs="+", default=[os.path.join(HERE, "..", "build")])
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--idle", type=float, default=1.0)
    a = ap.parse_args()
    builds = [os.path.abspath(b) for b in a.build]
    root = tempfile.mkdtemp(prefix="sonaria-netcpu-")
    got = {b: {name: {"console": [], "sim": [], "ser2net": [], "wall": [], "idle": [], "sim idle": [],
                      "console wakes": [], "feeder wakes": []} for name, _ in PATHS} for b in builds}
    try:
        for _ in range(max(1, a.runs)):
            for build in builds:
                walls = {}
                for name, how in PATHS:
                    cpu, wall = how(build, root, a.idle)
                    walls[name] = wall
                    for who, (insert, idle, woke) in cpu.items():
                        got[build][name][who].append(insert * 100)
                        if who == "console":
                            got[build][name]["idle"].append(idle * 100)
                            got[build][name]["console wakes"].append(woke)
                        if who == "sim":
                            got[build][name]["sim idle"].append(idle * 100)
                    # Whoever writes to the console's lines: ser2net where it is there, else the sim.
                    got[build][name]["feeder wakes"].append(cpu.get("ser2net", cpu["sim"])[2])
                for name, _ in PATHS:
                    got[build][name]["wall"].append(walls[name] / walls["ptys"])
        for build in builds:
            print("%s, %d run(s), medians, load %.2f" % (build, max(1, a.runs), os.getloadavg()[0]))
            print("%-22s %12s %10s %12s %16s %16s %12s %15s %14s" % (
                "path", "console %", "sim %", "ser2net %", "insert / ptys", "console idle %", "sim idle %",
                "console wakes", "feeder wakes"))
            for name, _ in PATHS:
                g = got[build][name]
                med = lambda k: ("%.3f" % statistics.median(g[k])) if g[k] else "-"  # noqa: E731
                print("%-22s %12s %10s %12s %16s %16s %12s %15d %14d" % (
                    name, med("console"), med("sim"), med("ser2net"), "%.4f" % statistics.median(g["wall"]),
                    med("idle"), med("sim idle"), statistics.median(g["console wakes"]),
                    statistics.median(g["feeder wakes"])))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
