#!/usr/bin/python3
"""A whole paced session (start-up, CD 5 into the drive and back, leave) as
a user meets it: the console's wall time over sonaria-sim's ptys directly,
and through the terminal-server daemon (ser2net) in front of those ptys,
once with the README's first configuration (the daemon's defaults) and once
with `chardelay: false` on each connection and `tcp(nodelay)` in its
accepter. Each figure is the median of the runs; the ratios are to the
ptys in the same run.

    bench/ser2net_session.py [--build DIR] [--runs N]

Every process it starts is ended and its folder removed, however it ends.
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
KEYS = b"22" b"5\n" b"3" b"5\n" b"\x1b"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def session(console, com1, com2):
    start = time.monotonic()
    p = subprocess.run([console, "--com1", com1, "--com2", com2], input=KEYS, capture_output=True, timeout=300)
    wall = time.monotonic() - start
    if p.returncode != 0:
        raise SystemExit("the session failed (%d): %s" % (p.returncode, p.stderr.decode(errors="replace")))
    return wall


def run(build, daemon_options):
    """One session; daemon_options None: the ptys directly."""
    d = tempfile.mkdtemp(prefix="sonaria-ser2net-bench-")
    procs = []
    try:
        sim = subprocess.Popen([build + "/sonaria-sim", "--link", d + "/links"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        procs.append(sim)
        for _ in range(500):
            if os.path.exists(d + "/links/com2"):
                break
            time.sleep(0.01)
        if daemon_options is None:
            return session(build + "/sonaria", d + "/links/com1", d + "/links/com2")
        ports = [free_port(), free_port()]
        chardelay, nodelay = daemon_options
        with open(d + "/ser2net.yaml", "w") as y:
            for i, (com, speed) in enumerate((("com1", 9600), ("com2", 38400))):
                y.write("connection: &%s\n" % com)
                y.write("  accepter: telnet(rfc2217),tcp%s,127.0.0.1,%d\n" % ("(nodelay)" if nodelay else "", ports[i]))
                y.write("  connector: serialdev,%s/links/%s,%dn81,local\n" % (d, com, speed))
                y.write("  options:\n    mdns: false\n")
                if not chardelay:
                    y.write("    chardelay: false\n")
        daemon = shutil.which("ser2net") or "/usr/sbin/ser2net"
        server = subprocess.Popen([daemon, "-n", "-c", d + "/ser2net.yaml", "-P", d + "/ser2net.pid"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(server)
        for _ in range(500):
            if all(listening(p) for p in ports):
                break
            time.sleep(0.01)
        return session(build + "/sonaria", "rfc2217://127.0.0.1:%d" % ports[0], "rfc2217://127.0.0.1:%d" % ports[1])
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    configs = [("ptys directly", None), ("ser2net, defaults", (True, False)),
               ("ser2net, chardelay: false + tcp(nodelay)", (False, True))]
    walls = {name: [] for name, _ in configs}
    for _ in range(a.runs):  # interleaved, so a busy spell of the host spreads over all three
        for name, options in configs:
            walls[name].append(run(a.build, options))
    base = statistics.median(walls["ptys directly"])
    print("%-42s %10s %8s" % ("whole session", "median s", "ratio"))
    for name, _ in configs:
        m = statistics.median(walls[name])
        print("%-42s %10.3f %8.4f" % (name, m, m / base))
    return 0


if __name__ == "__main__":
    sys.exit(main())
