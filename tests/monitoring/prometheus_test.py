#!/usr/bin/python3
"""Debian's Prometheus scrapes sonaria-probe for simulated machines.

Starts sonaria-sim --listen for each machine (one with a module absent, one
stopped once it has started), sonaria-probe with a machines file naming
them, and Prometheus on loopback with a temporary configuration (the
package's scrape configuration and alert rules, with short intervals) and
data directory. Then asks Prometheus's HTTP query API until the absent
module and the unreachable machine show, and the matching alerts fire.
Prints the query results and the alerts that fired. Exit 77: Prometheus is
not installed.

usage: prometheus_test.py --sim SIM --probe PROBE --console SONARIA --monitoring DIR [--machines N]
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ready_line(proc, what, timeout=15):
    end = time.monotonic() + timeout
    line = proc.stdout.readline()
    if not line.startswith("ready: "):
        raise SystemExit(f"{what} did not start: {line!r}")
    if time.monotonic() > end:
        raise SystemExit(f"{what} took too long to start")
    return line.strip()


def query(port, expr):
    url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    with urllib.request.urlopen(url, timeout=5) as r:
        body = json.load(r)
    if body.get("status") != "success":
        raise SystemExit(f"query {expr}: {body}")
    return body["data"]["result"]


def alerts(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/alerts", timeout=5) as r:
        return json.load(r)["data"]["alerts"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--console", required=True)
    ap.add_argument("--monitoring", required=True)
    ap.add_argument("--machines", type=int, default=22)
    ap.add_argument("--deadline", type=float, default=150)
    a = ap.parse_args()
    prometheus = shutil.which("prometheus") or "/usr/bin/prometheus"
    if not os.access(prometheus, os.X_OK):
        print("prometheus is not installed (scripts/setup test)")
        return 77

    tmp = tempfile.mkdtemp(prefix="sonaria-prometheus-")
    procs = []

    def start(args, **kw):
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, **kw)
        procs.append(p)
        return p

    try:
        names = [f"machine-{i:02d}" for i in range(a.machines)]
        absent, stopped = names[3], names[7]
        lines = {}
        sims = {}
        for name in names:
            args = [a.sim, "--listen", "0"] + (["--absent", "C2"] if name == absent else [])
            sim = start(args)
            line = ready_line(sim, f"sonaria-sim for {name}")
            # ready: COM1 rfc2217://127.0.0.1:P, COM2 rfc2217://127.0.0.1:P+1
            com1 = line.split("COM1 ")[1].split(",")[0]
            com2 = line.split("COM2 ")[1].split(",")[0].split()[0]
            lines[name] = (com1, com2)
            sims[name] = sim
        # The stopped machine's sim goes before anything asks for it.
        sims[stopped].send_signal(signal.SIGTERM)
        sims[stopped].wait(10)

        machines = os.path.join(tmp, "machines.yaml")
        with open(machines, "w") as f:
            f.write("defaults:\n  plan: scan\nmachines:\n")
            for name in names:
                f.write(f"  - name: {name}\n    com1: {lines[name][0]}\n    com2: {lines[name][1]}\n")
        probe = start([a.probe, "--machines", machines, "--listen", "127.0.0.1:0", "--sonaria", a.console,
                       "--max-checks", str(a.machines + 2)])
        probe_port = int(ready_line(probe, "sonaria-probe").split(":")[-1].split("/")[0])

        # The package's scrape configuration and rules, made quick: a scrape
        # every 10 s (a scan that finds a module missing takes 6 s), rules
        # every second, alerts after 5 s instead of minutes.
        with open(os.path.join(a.monitoring, "prometheus.yml")) as f:
            config = f.read()
        config = (config.replace("scrape_interval: 60s", "scrape_interval: 10s")
                        .replace("evaluation_interval: 60s", "evaluation_interval: 1s")
                        .replace("scrape_timeout: 50s", "scrape_timeout: 10s")
                        .replace("127.0.0.1:9707", f"127.0.0.1:{probe_port}")
                        .replace("targets: [venue7, venue8]", "targets: [" + ", ".join(names) + "]"))
        with open(os.path.join(a.monitoring, "sonaria-alerts.yml")) as f:
            rules = f.read()
        for d in ("5m", "1h", "2m", "15m"):
            rules = rules.replace(f"for: {d}", "for: 5s")
        with open(os.path.join(tmp, "prometheus.yml"), "w") as f:
            f.write(config)
        with open(os.path.join(tmp, "sonaria-alerts.yml"), "w") as f:
            f.write(rules)
        port = free_port()
        prom = subprocess.Popen([prometheus, "--config.file", os.path.join(tmp, "prometheus.yml"),
                                 "--storage.tsdb.path", os.path.join(tmp, "data"),
                                 "--web.listen-address", f"127.0.0.1:{port}", "--log.level", "warn"],
                                stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "prometheus.log"), "w"))
        procs.append(prom)

        want_alerts = {("SonariaModuleMissing", absent), ("SonariaCheckCritical", absent),
                       ("SonariaMachineUnreachable", stopped)}
        start_time = time.monotonic()
        got = {}
        while time.monotonic() - start_time < a.deadline:
            time.sleep(2)
            if prom.poll() is not None:
                print(open(os.path.join(tmp, "prometheus.log")).read())
                raise SystemExit("prometheus ended")
            try:
                got["up"] = query(port, 'count(up{job="sonaria"} == 1)')
                got["scanned"] = query(port, "count(sonaria_check_modules_present == 14)")
                got["missing"] = query(port, "sonaria_check_module_present == 0")
                got["unreachable"] = query(port, "sonaria_check_reachable == 0")
                got["status"] = query(port, "sonaria_check_status != 0")
                fired = [x for x in alerts(port) if x["state"] == "firing"]
            except OSError:
                continue
            firing = {(x["labels"]["alertname"], x["labels"].get("instance")) for x in fired}
            scanned = int(float(got["scanned"][0]["value"][1])) if got["scanned"] else 0
            if want_alerts <= firing and scanned == a.machines - 2:
                break
        else:
            print(json.dumps(got, indent=1))
            raise SystemExit(f"not all seen within {a.deadline} s: firing {sorted(firing)}")

        def show(title, result):
            print(f"{title}:")
            for r in result:
                print("  " + json.dumps(r["metric"], sort_keys=True) + " " + r["value"][1])

        print(f"{a.machines} machines scraped through sonaria-probe by {prometheus} in "
              f"{time.monotonic() - start_time:.0f} s")
        show('count(up{job="sonaria"} == 1)', got["up"])
        show("count(sonaria_check_modules_present == 14)", got["scanned"])
        show("sonaria_check_module_present == 0", got["missing"])
        show("sonaria_check_reachable == 0", got["unreachable"])
        show("sonaria_check_status != 0", got["status"])
        print("alerts firing:")
        for x in sorted(fired, key=lambda x: (x["labels"]["alertname"], x["labels"].get("instance", ""))):
            print(f"  {x['labels']['alertname']} {x['labels'].get('instance')} "
                  f"{json.dumps({k: v for k, v in x['labels'].items() if k not in ('alertname', 'instance')}, sort_keys=True)}: "
                  f"{x['annotations'].get('summary')}")

        ok = True
        missing = {(r["metric"]["instance"], r["metric"]["module"]) for r in got["missing"]}
        if missing != {(absent, "mixer_red")}:
            print(f"FAIL: modules missing {missing}, expected only mixer_red on {absent}")
            ok = False
        unreachable = {r["metric"]["instance"] for r in got["unreachable"]}
        if unreachable != {stopped}:
            print(f"FAIL: unreachable {unreachable}, expected {stopped}")
            ok = False
        status = {r["metric"]["instance"]: r["value"][1] for r in got["status"]}
        if status != {absent: "2", stopped: "3"}:
            print(f"FAIL: states {status}, expected {absent} CRITICAL and {stopped} UNKNOWN")
            ok = False
        wrong = {f for f in firing if f[0].startswith("Sonaria") and f not in want_alerts}
        if wrong:
            print(f"FAIL: alerts that should not fire: {sorted(wrong)}")
            ok = False
        return 0 if ok else 1
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
