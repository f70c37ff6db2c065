#!/usr/bin/python3
"""A whole paced session (start-up, CD 5 into the drive and back, leave) as
a user meets it: the console's wall time over sonaria-sim's ptys directly,
and through the terminal-server daemon (ser2net) in front of those ptys,
once with the README's first configuration (the daemon's defaults) and once
with `chardelay: false` on each connection and `tcp(nodelay)` in its
accepter, and that again inside TLS with client certificates (the
daemon's `ssl(...,clientauth)` layer, the console's rfc2217s:// lines with
--tls-ca, --tls-cert and --tls-key; throwaway certificates from
tests/support/make_test_certs.sh). Each figure is the median of the runs;
the ratios are to the ptys in the same run, and TLS's to the same
configuration without it. The TLS handshake's cost at start-up is the
difference of a session that ends at the main menu (input closed) inside
TLS and without it.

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


def session(console, com1, com2, extra=(), keys=KEYS):
    start = time.monotonic()
    p = subprocess.run([console, "--com1", com1, "--com2", com2, *extra], input=keys, capture_output=True,
                       timeout=300)
    wall = time.monotonic() - start
    # Input closed at the menu ends the program as a session's end does not.
    if p.returncode != (0 if keys else 255):
        raise SystemExit("the session failed (%d): %s" % (p.returncode, p.stderr.decode(errors="replace")))
    return wall


def run(build, daemon_options, keys=KEYS):
    """One session; daemon_options None: the ptys directly, else
    (chardelay, nodelay, tls)."""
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
        chardelay, nodelay, tls = daemon_options
        ssl, extra, scheme = "", (), "rfc2217"
        if tls:
            subprocess.run(["sh", os.path.join(HERE, "..", "tests", "support", "make_test_certs.sh"), d], check=True)
            allowed = d + "/auth/tech1/allowed_certs"
            os.makedirs(allowed)
            shutil.copy(d + "/ca.pem", allowed)
            subprocess.run(["openssl", "rehash", allowed], check=True, stderr=subprocess.DEVNULL)
            ssl = "ssl(key=%s/server.key,cert=%s/server.pem,clientauth)," % (d, d)
            extra = ("--tls-ca", d + "/ca.pem", "--tls-cert", d + "/tech.pem", "--tls-key", d + "/tech.key")
            scheme = "rfc2217s"
        with open(d + "/ser2net.yaml", "w") as y:
            for i, (com, speed) in enumerate((("com1", 9600), ("com2", 38400))):
                y.write("connection: &%s\n" % com)
                y.write("  accepter: telnet(rfc2217),%stcp%s,127.0.0.1,%d\n" %
                        (ssl, "(nodelay)" if nodelay else "", ports[i]))
                y.write("  connector: serialdev,%s/links/%s,%dn81,local\n" % (d, com, speed))
                y.write("  options:\n    mdns: false\n")
                if not chardelay:
                    y.write("    chardelay: false\n")
                if tls:
                    y.write("    authdir: %s/auth\n" % d)
        daemon = shutil.which("ser2net") or "/usr/sbin/ser2net"
        server = subprocess.Popen([daemon, "-n", "-c", d + "/ser2net.yaml", "-P", d + "/ser2net.pid"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(server)
        for _ in range(500):
            if all(listening(p) for p in ports):
                break
            time.sleep(0.01)
        return session(build + "/sonaria", "%s://127.0.0.1:%d" % (scheme, ports[0]),
                       "%s://127.0.0.1:%d" % (scheme, ports[1]), extra, keys)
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
    tuned = "ser2net, chardelay: false + tcp(nodelay)"
    tls = "ser2net, the same inside TLS, clientauth"
    configs = [("ptys directly", None, KEYS), ("ser2net, defaults", (True, False, False), KEYS),
               (tuned, (False, True, False), KEYS), (tls, (False, True, True), KEYS),
               ("start-up only, " + tuned, (False, True, False), b""), ("start-up only, TLS", (False, True, True), b"")]
    walls = {name: [] for name, _, _ in configs}
    for _ in range(a.runs):  # interleaved, so a busy spell of the host spreads over all of them
        for name, options, keys in configs:
            walls[name].append(run(a.build, options, keys))
    med = {name: statistics.median(w) for name, w in walls.items()}
    base = med["ptys directly"]
    print("%-48s %10s %8s" % ("whole session", "median s", "ratio"))
    for name, _, keys in configs:
        if keys:
            print("%-48s %10.3f %8.4f" % (name, med[name], med[name] / base))
    print("%-48s %19.4f" % ("TLS / without TLS, whole session", med[tls] / med[tuned]))
    print("%-48s %10.3f s (both lines' handshakes at start-up: %+.0f ms)" %
          ("start-up to the menu inside TLS", med["start-up only, TLS"],
           1000 * (med["start-up only, TLS"] - med["start-up only, " + tuned])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
