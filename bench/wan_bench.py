#!/usr/bin/python3
"""Remote service across an emulated WAN: a whole paced session (start-up,
CD 5 into the drive and back, leave) between two network namespaces that
this script makes, joined by an emulated link (two vde_switch instances,
one in each namespace on a tap device, with wirefilter between them for
delay, jitter and loss; the kernel here has no netem). The far end is
sonaria-sim behind ser2net (over its ptys, the README's configuration with
`chardelay: false` and `tcp(nodelay)`) and sonaria-sim's own --listen.

    bench/wan_bench.py [--build DIR] [--runs N] [--cells NAME,...] [--paths ser2net,listen]
                       [--floor SECONDS] [--at-once] [--check] [--keep DIR]

Per cell and path it prints: the modules the scan found (of 14), the runs
whose insert and remove both ended TRUE, the runs whose console output is
byte for byte that of `sonaria --fast`, and wall time over the floor (the
same session over the sim's ptys on this host, no network) as median and
range; runs that ended otherwise are listed with their exit code and the
last line they wrote on stderr. Delay and loss are set on each direction:
a round trip of 100 ms is 50 ms each way; "jitter 50+-40" is 25 +- 20 ms
each way (uniform); loss 1 % is 1 % each way.

Every (cell, path) pair runs on a namespace pair of its own, all pairs at
once (the session is idle most of the time), each pair's runs one after
another; with --at-once every run has its own namespace pair and all of
them run together. Addresses are 10.77.N.1 and 10.77.N.2 inside those namespaces
only. Everything is torn down at the end however it ends: processes,
namespaces, the temporary folder. It needs root (network namespaces, tap
devices); it says so, and exits 77, when it is not or cannot make them.
--check exits 1 unless every run on a link with at most 1 % loss ended TRUE
with output identical to --fast, and no run on a lossier link hung or ended
other than with 0 or 255. With --keep DIR every run whose output is not that of
--fast leaves in DIR its packets as each end of the link saw them (with
tcpdump installed), its screen and its stderr, for a look at what the link
did.
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
KEYS = b"22" b"5\n" b"3" b"5\n" b"\x1b"
SKIP = 77

# name -> (delay each way as wirefilter takes it, loss % each way, round trip in ms for the time-outs)
CELLS = {
    "rtt0": ("0", 0, 0),
    "rtt50": ("25", 0, 50),
    "rtt100": ("50", 0, 100),
    "rtt200": ("100", 0, 200),
    "rtt400": ("200", 0, 400),
    "rtt800": ("400", 0, 800),
    "jitter50+-40": ("25+20", 0, 90),
    "loss1@50": ("25", 1, 50),
    "loss5@50": ("25", 5, 50),
}
TOOLS = ["ip", "vde_switch", "wirefilter", "ser2net"]


def need(cond, why):
    if not cond:
        print("wan_bench: skipped: " + why, file=sys.stderr)
        sys.exit(SKIP)


def sh(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)


def wait_for(test, seconds=10.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if test():
            return True
        time.sleep(0.02)
    return False


class Link:
    """Two namespaces, a tap and a vde_switch in each, wirefilter between."""

    def __init__(self, root, n):
        self.n = n
        self.dir = os.path.join(root, "link%d" % n)
        os.makedirs(self.dir)
        tag = "%d_%d" % (os.getpid(), n)
        self.ns = {"c": "sonwan%sc" % tag, "f": "sonwan%sf" % tag}
        self.addr = {"c": "10.77.%d.1" % n, "f": "10.77.%d.2" % n}
        self.procs = []
        self.filter = None
        self.made = []

    def exec_in(self, side, *args):
        return ["ip", "netns", "exec", self.ns[side], *args]

    def up(self):
        for side in ("c", "f"):
            sh("ip", "netns", "add", self.ns[side])
            self.made.append(self.ns[side])
            sh(*self.exec_in(side, "ip", "link", "set", "lo", "up"))
            sock = os.path.join(self.dir, "sw" + side)
            tap = "wtap" + side
            p = subprocess.Popen(self.exec_in(side, "vde_switch", "-s", sock, "-t", tap),
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs.append(p)
            if not wait_for(lambda: os.path.exists(os.path.join(sock, "ctl")) and
                            sh(*self.exec_in(side, "ip", "link", "show", tap), check=False).returncode == 0):
                raise RuntimeError("vde_switch did not come up in " + self.ns[side])
            sh(*self.exec_in(side, "ip", "addr", "add", self.addr[side] + "/24", "dev", tap))
            sh(*self.exec_in(side, "ip", "link", "set", tap, "up"))
        # Each side knows the other's link address for good: a WAN loses
        # packets on its routed path, not the neighbour lookups at either end
        # (which, lost three times, would fail a connect with "No route to host").
        mac = {}
        for side in ("c", "f"):
            out = subprocess.run(self.exec_in(side, "ip", "-o", "link", "show", "wtap" + side), capture_output=True,
                                 text=True, check=True).stdout
            mac[side] = re.search(r"link/ether ([0-9a-f:]+)", out).group(1)
        for side, other in (("c", "f"), ("f", "c")):
            sh(*self.exec_in(side, "ip", "neigh", "replace", self.addr[other], "lladdr", mac[other], "dev",
                             "wtap" + side, "nud", "permanent"))

    def set(self, delay, loss):
        """The link's delay and loss, each way (wirefilter started anew)."""
        self.stop_filter()
        args = ["wirefilter", "-v", "%s:%s" % (os.path.join(self.dir, "swc"), os.path.join(self.dir, "swf"))]
        if delay != "0":
            args += ["-d", delay]
        if loss:
            args += ["-l", str(loss)]
        self.filter = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        if wait_for(lambda: self.filter.poll() is not None, 0.5):
            raise RuntimeError("wirefilter did not start")

    def stop_filter(self):
        if self.filter:
            end(self.filter)
            self.filter = None

    def down(self):
        self.stop_filter()
        for p in reversed(self.procs):
            end(p)
        self.procs = []
        for ns in self.made:
            subprocess.run(["ip", "netns", "pids", ns], capture_output=True)
            for pid in subprocess.run(["ip", "netns", "pids", ns], capture_output=True,
                                      text=True).stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            sh("ip", "netns", "del", ns, check=False)
        self.made = []


def end(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def listening_in(link, port):
    out = subprocess.run(link.exec_in("f", "ss", "-Hltn", "sport = :%d" % port), capture_output=True,
                         text=True).stdout
    return str(port) in out


def far_end(build, link, path, run_dir):
    """Starts the far end in the far namespace; returns (processes, com1 URL, com2 URL)."""
    procs = []
    base = 7001
    if path == "listen":
        sim = subprocess.Popen(link.exec_in("f", build + "/sonaria-sim", "--listen",
                                            "%s:%d" % (link.addr["f"], base)),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(sim)
    else:
        links = os.path.join(run_dir, "links")
        sim = subprocess.Popen([build + "/sonaria-sim", "--link", links], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        procs.append(sim)
        if not wait_for(lambda: os.path.exists(links + "/com2")):
            raise RuntimeError("the sim made no ptys")
        conf = os.path.join(run_dir, "ser2net.yaml")
        with open(conf, "w") as y:
            for i, (com, speed) in enumerate((("com1", 9600), ("com2", 38400))):
                y.write("connection: &%s\n" % com)
                y.write("  accepter: telnet(rfc2217),tcp(nodelay),%s,%d\n" % (link.addr["f"], base + i))
                y.write("  connector: serialdev,%s/%s,%dn81,local\n" % (links, com, speed))
                y.write("  options:\n    mdns: false\n    chardelay: false\n")
        daemon = shutil.which("ser2net") or "/usr/sbin/ser2net"
        procs.append(subprocess.Popen(link.exec_in("f", daemon, "-n", "-c", conf, "-P", run_dir + "/ser2net.pid"),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    if not wait_for(lambda: listening_in(link, base) and listening_in(link, base + 1)):
        for p in procs:
            end(p)
        raise RuntimeError("the far end (%s) does not listen" % path)
    return procs, "rfc2217://%s:%d" % (link.addr["f"], base), "rfc2217://%s:%d" % (link.addr["f"], base + 1)


SCAN = re.compile(rb"Bytes : [0-9 ]+ ([^\r\n]*?) gefunden\r\n")


def scanned(out):
    menu = out.find(b"2. ")
    head = out if menu < 0 else out[:menu]
    return sum(1 for m in SCAN.finditer(head) if not m.group(1).startswith((b"Referenz", b"Schritt")))


def capture(link, run_dir):
    """tcpdump on both ends of the link, once they listen (none without tcpdump)."""
    dump = shutil.which("tcpdump")
    if not dump:
        return []
    procs = []
    for side in ("c", "f"):
        p = subprocess.Popen(link.exec_in(side, dump, "-i", "wtap" + side, "-U", "-n", "-s", "128", "-w",
                                          os.path.join(run_dir, "link-%s.pcap" % side), "tcp"),
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # It says "listening on" once it has the interface.
        p.stderr.readline()
        procs.append(p)
    return procs


def session(build, link, path, rtt_ms, root, k, keep=None):
    run_dir = tempfile.mkdtemp(prefix="run%d-" % k, dir=link.dir)
    dumps = capture(link, run_dir) if keep else []
    procs, com1, com2 = far_end(build, link, path, run_dir)
    result = None
    try:
        start = time.monotonic()
        # 78.5 round trips a session and the floor's 22 s; a run far past that hangs.
        limit = 120 + 0.4 * rtt_ms
        try:
            p = subprocess.run(link.exec_in("c", build + "/sonaria", "--com1", com1, "--com2", com2), input=KEYS,
                               capture_output=True, timeout=limit)
            wall = time.monotonic() - start
            result = {"code": p.returncode, "out": p.stdout, "err": p.stderr, "wall": wall, "hung": False}
        except subprocess.TimeoutExpired as e:
            result = {"code": None, "out": e.stdout or b"", "err": e.stderr or b"", "wall": limit, "hung": True}
        return result
    finally:
        for p in reversed(procs):
            end(p)
        for d in dumps:
            end(d)
        if keep and result and result["out"] != keep[1]:
            kept = os.path.join(keep[0], "%s-run%d" % (os.path.basename(link.dir), k + 1))
            os.makedirs(kept, exist_ok=True)
            for side in ("c", "f") if dumps else ():
                shutil.copy(os.path.join(run_dir, "link-%s.pcap" % side), kept)
            with open(os.path.join(kept, "screen"), "wb") as f:
                f.write(result["out"])
            with open(os.path.join(kept, "stderr"), "wb") as f:
                f.write(result["err"])


def floor(build, runs):
    walls = []
    for _ in range(runs):
        d = tempfile.mkdtemp(prefix="sonaria-wan-floor-")
        sim = subprocess.Popen([build + "/sonaria-sim", "--link", d + "/links"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        try:
            wait_for(lambda: os.path.exists(d + "/links/com2"))
            start = time.monotonic()
            subprocess.run([build + "/sonaria", "--com1", d + "/links/com1", "--com2", d + "/links/com2"],
                           input=KEYS, capture_output=True, timeout=300, check=True)
            walls.append(time.monotonic() - start)
        finally:
            end(sim)
            shutil.rmtree(d, ignore_errors=True)
    return statistics.median(walls)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--cells", default=",".join(CELLS))
    ap.add_argument("--paths", default="ser2net,listen")
    ap.add_argument("--floor", type=float, help="the floor in s, not measured again")
    ap.add_argument("--at-once", action="store_true", help="every run on a link of its own, all together")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--keep", metavar="DIR", help="packets, screen and stderr of every run unlike --fast")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    cells = a.cells.split(",")
    paths = a.paths.split(",")
    for c in cells:
        if c not in CELLS:
            raise SystemExit("wan_bench: no cell %r (there are: %s)" % (c, ", ".join(CELLS)))

    need(os.geteuid() == 0, "needs root, for network namespaces and tap devices (run it as root)")
    missing = [t for t in TOOLS if not shutil.which(t) and not os.path.exists("/usr/sbin/" + t)]
    need(not missing, "%s not installed (scripts/setup test installs them)" % ", ".join(missing))
    need(os.path.exists("/dev/net/tun"), "no /dev/net/tun: tap devices cannot be made here")
    probe = "sonwan%dprobe" % os.getpid()
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    need(made.returncode == 0, "network namespaces cannot be made here: " + made.stderr.strip())
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)

    fast = subprocess.run([build + "/sonaria", "--fast"], input=KEYS, capture_output=True, timeout=60).stdout
    base = a.floor if a.floor else floor(build, 1)

    root = tempfile.mkdtemp(prefix="sonaria-wan-")
    links = []
    results = {}
    errors = []
    try:
        runs_each = 1 if a.at_once else a.runs
        jobs = [(c, p) for c in cells for p in paths] * (a.runs if a.at_once else 1)
        lock = threading.Lock()

        def work(n, cell, path):
            link = Link(root, n)
            with lock:
                links.append(link)
            try:
                link.up()
                delay, loss, rtt = CELLS[cell]
                link.set(delay, loss)
                keep = (a.keep, fast) if a.keep else None
                got = [session(build, link, path, rtt, root, k, keep) for k in range(runs_each)]
                with lock:
                    results.setdefault((cell, path), []).extend(got)
            except Exception as e:  # told below, with the cell
                with lock:
                    errors.append("%s over %s: %s" % (cell, path, e))
            finally:
                link.down()

        threads = [threading.Thread(target=work, args=(n + 1, c, p)) for n, (c, p) in enumerate(jobs)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        for link in links:
            link.down()
        shutil.rmtree(root, ignore_errors=True)

    print("floor (the same session over the sim's ptys, no network): %.3f s; %d run(s) a cell" % (base, a.runs))
    print("%-14s %-8s %10s %8s %10s %22s" % ("cell", "path", "scan", "TRUE", "identical", "wall/floor med (range)"))
    good = not errors
    notes = []
    for cell in cells:
        for path in paths:
            rs = results.get((cell, path))
            if not rs:
                continue
            scans = sorted(set(scanned(r["out"]) for r in rs))
            true = sum(1 for r in rs if r["code"] == 0 and r["out"].count(b"TRUE") == 2)
            same = sum(1 for r in rs if r["out"] == fast)
            ratios = [r["wall"] / base for r in rs if r["code"] == 0]
            wall = ("%.3f (%.3f-%.3f)" % (statistics.median(ratios), min(ratios), max(ratios))) if ratios else "-"
            print("%-14s %-8s %10s %5d/%-2d %7d/%-2d %22s" %
                  (cell, path, "/".join(map(str, scans)), true, len(rs), same, len(rs), wall))
            if CELLS[cell][1] <= 1:
                good = good and true == len(rs) and same == len(rs)
            else:
                good = good and all(not r["hung"] and r["code"] in (0, 255) for r in rs)
            for k, r in enumerate(rs):
                if r["code"] != 0 or r["out"] != fast:
                    last = r["err"].decode(errors="replace").strip().splitlines()
                    notes.append("  %s %s run %d: %s; %s" % (
                        cell, path, k + 1, "HUNG (killed at %.0f s)" % r["wall"] if r["hung"] else
                        "exit %s" % r["code"], last[-1] if last else "nothing on stderr"))
    for n in notes:
        print(n)
    for e in errors:
        print("  not run: " + e)
    return 1 if (a.check and not good) else 0


if __name__ == "__main__":
    sys.exit(main())
