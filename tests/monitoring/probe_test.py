#!/usr/bin/python3
"""sonaria-probe as Prometheus meets it, against sonaria-sim --listen:
a probe's answer, one check per machine at a time, the bound on checks at
once, the time limit below the scrape timeout, the machines file refused
or warned of, and the counters of /metrics.

usage: probe_test.py --sim SIM --probe PROBE --console SONARIA
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what)


def get(url, headers=None):
    req = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.read().decode(), dict(r.headers)
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(), dict(e.headers)


def sample(body, name):
    for line in body.splitlines():
        if line.startswith(name + " ") or line.startswith(name + "{"):
            return line.rsplit(" ", 1)[1]
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--console", required=True)
    a = ap.parse_args()
    procs = []
    tmp = tempfile.mkdtemp(prefix="sonaria-probe-test-")

    def start(args):
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        procs.append(p)
        return p

    try:
        lines = []
        for extra in ([], ["--absent", "C4"]):
            sim = start([a.sim, "--listen", "0"] + extra)
            line = sim.stdout.readline()
            lines.append((line.split("COM1 ")[1].split(",")[0], line.split("COM2 ")[1].split(",")[0].split()[0]))
        key = os.path.join(tmp, "probe.key")
        with open(key, "w") as f:
            f.write("not a key\n")
        os.chmod(key, 0o644)
        machines = os.path.join(tmp, "machines.yaml")
        with open(machines, "w") as f:
            f.write(f"""defaults:
  plan: scan
machines:
  - name: good
    com1: {lines[0][0]}
    com2: {lines[0][1]}
  - name: lamp-gone
    com1: {lines[1][0]}
    com2: {lines[1][1]}
    plan: home
  - name: keyed
    com1: rfc2217s://127.0.0.1:1
    com2: rfc2217s://127.0.0.1:2
    tls: {{cert: {key}, key: {key}}}
""")
        # A bad file is refused with its line.
        bad = os.path.join(tmp, "bad.yaml")
        for text, said in [("machines:\n  - name: a\n    com1: x\n", "bad.yaml:2: machine 'a' needs com1: and com2:"),
                           ("machines:\n  - {name: a, com1: x, com2: y}\n  - {name: a, com1: x, com2: y}\n",
                            "bad.yaml:3: machine 'a' is named twice"),
                           ("machines:\n  - {name: a, com1: x, com2: y, plan: cds=13}\n",
                            "'13' is outside the CDs 1..12"),
                           ("machines:\n  - {name: a, com1: x, com2: y, colour: red}\n", "bad.yaml:2: unknown key 'colour'"),
                           ("machines: [\n", "bad.yaml:"),
                           ("machine:\n  - {name: a}\n", "the file needs a list under machines:")]:
            with open(bad, "w") as f:
                f.write(text)
            r = subprocess.run([a.probe, "--machines", bad, "--listen", "127.0.0.1:0", "--sonaria", a.console],
                               capture_output=True, text=True, timeout=10)
            check(r.returncode == 1 and said in r.stderr, f"machines file {text!r}: {r.returncode} {r.stderr!r}")

        probe = start([a.probe, "--machines", machines, "--listen", "127.0.0.1:0", "--sonaria", a.console,
                       "--max-checks", "2"])
        ready = probe.stdout.readline()
        check(ready.startswith("ready: http://127.0.0.1:"), f"ready line {ready!r}")
        port = int(ready.split(":")[-1].split("/")[0])
        base = f"http://127.0.0.1:{port}"
        time.sleep(0.2)

        status, body, headers = get(f"{base}/probe?machine=good")
        check(status == 200, f"probe good: {status}")
        check(headers.get("Content-Type", "").startswith("text/plain; version=0.0.4"), f"type {headers}")
        check(body.startswith("# SONARIA OK - 14 of 14 modules, drive empty |"), f"first line {body[:100]!r}")
        check(sample(body, "sonaria_check_status") == "0" and sample(body, "sonaria_probe_success") == "1",
              "status and success of good")

        status, body, _ = get(f"{base}/probe?machine=lamp-gone")
        check(status == 200 and sample(body, "sonaria_check_status") == "2", f"lamp-gone: {status} {body[:200]!r}")
        check('sonaria_check_module_present{module="mixer_yellow",address="C4"} 0' in body, "mixer_yellow missing")
        check('sonaria_check_phase_seconds{phase="home"}' in body, "the machine's own plan (home) ran")

        status, body, _ = get(f"{base}/probe?machine=keyed")
        check(status == 200 and sample(body, "sonaria_check_status") == "3" and
              sample(body, "sonaria_check_reachable") == "0", f"keyed: {status} {body[:300]!r}")
        check(sample(body, "sonaria_probe_success") == "0", "an unreachable machine is no success")

        # One check per machine: the second asks while the first runs.
        answers = {}

        def long_probe():
            answers["first"] = get(f"{base}/probe?machine=good&plan=cds=1")

        t = threading.Thread(target=long_probe)
        t.start()
        time.sleep(1.0)
        t0 = time.monotonic()
        status, body, headers = get(f"{base}/probe?machine=good")
        check(status == 503 and "being checked already" in body and headers.get("Retry-After") == "5",
              f"busy: {status} {body!r}")
        check(time.monotonic() - t0 < 1, "busy is answered at once")
        # The bound on checks at once (2): a second machine still goes, a third would not.
        status2 = {}

        def second():
            status2["lamp"] = get(f"{base}/probe?machine=lamp-gone")

        t2 = threading.Thread(target=second)
        t2.start()
        time.sleep(0.5)
        status, body, _ = get(f"{base}/probe?machine=keyed")
        check(status == 503 and "its limit" in body, f"full: {status} {body!r}")
        t2.join()
        check(status2["lamp"][0] == 200, "the second machine ran beside the first")

        # The time limit: less than the scrape allows.
        t.join()
        check(answers["first"][0] == 200 and sample(answers["first"][1], "sonaria_check_status") == "0",
              f"cds=1: {answers['first'][0]} {answers['first'][1][:200]!r}")
        t0 = time.monotonic()
        status, body, _ = get(f"{base}/probe?machine=good&plan=cds=2", {"X-Prometheus-Scrape-Timeout-Seconds": "4"})
        took = time.monotonic() - t0
        check(status == 200 and sample(body, "sonaria_check_status") == "2" and took < 4,
              f"time limit: {status} in {took:.1f} s {body[:200]!r}")
        check("no answer within the time limit of 2 s" in body, f"time limit line {body[:200]!r}")

        for url, want in [("/probe", 400), ("/probe?machine=nobody", 404), ("/probe?machine=good&plan=dance", 400),
                          ("/elsewhere", 404)]:
            status, body, _ = get(base + url)
            check(status == want, f"{url}: {status}, expected {want}")
        req = urllib.request.Request(f"{base}/probe?machine=good", data=b"x" * 100, method="POST")
        try:
            urllib.request.urlopen(req, timeout=10)
            check(False, "POST taken")
        except urllib.error.HTTPError as e:
            check(e.code in (405, 413), f"POST: {e.code}")

        status, body, _ = get(f"{base}/metrics")
        check(status == 200, "metrics")
        for name, want in [('sonaria_probe_requests_total{result="busy"}', "1"),
                           ('sonaria_probe_requests_total{result="full"}', "1"),
                           ('sonaria_probe_requests_total{result="unknown_machine"}', "2"),
                           ('sonaria_probe_requests_total{result="checked"}', "6"),
                           ('sonaria_probe_checks_total{status="ok"}', "2"),
                           ('sonaria_probe_checks_total{status="critical"}', "3"),
                           ('sonaria_probe_checks_total{status="unknown"}', "1"),
                           ("sonaria_probe_checks_running", "0"), ("sonaria_probe_checks_running_max", "2"),
                           ("sonaria_probe_machines", "3")]:
            got = [l for l in body.splitlines() if l.startswith(name + " ")]
            check(got and got[0].split()[-1] == want, f"{name}: {got}, expected {want}")

        probe.send_signal(signal.SIGTERM)
        probe.wait(10)
        err = probe.stderr.read()
        check(f"the key file {key} (machine keyed) can be read by other users; chmod 600 it" in err,
              f"key warning: {err!r}")
        check(probe.returncode == 0, f"probe ended {probe.returncode}")
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        import shutil
        shutil.rmtree(tmp, ignore_errors=True)
    print("ok" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
