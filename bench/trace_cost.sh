#!/usr/bin/env bash
# What tracing costs a fast run, whole processes under hyperfine: 12 and 120
# inserts and removes of CD 5 untraced, traced to a new file, and traced with
# --trace-overwrite over last run's trace, alternating (the trace lives in DIR,
# so that it is on the file system a user writes to: ext4 here).
#   bench/trace_cost.sh [--build DIR] [--dir DIR] [--runs N]
# Prints the ratios to the untraced run: hyperfine's medians (each command's
# runs one after the other), then runs in triples (untraced, new file,
# overwrite, back to back) as medians of each triple's ratios, by wall clock
# and by CPU time (user and system), which a loaded host disturbs less; and
# a run traced to /dev/null in each, for what making the records costs
# without the file.
set -euo pipefail
build=build dir=${TMPDIR:-/tmp} runs=30
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--dir DIR] [--runs N]" >&2; exit 2 ;;
  esac
done
sonaria=$(realpath "$build/sonaria")
work=$(mktemp -d "$dir/sonaria-trace-cost-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "on $(df -T "$work" | awk 'NR==2 {print $2}') ($work), load $(cut -d' ' -f1 /proc/loadavg), $(nproc) cores"
for cycles in 12 120; do
  keys=$work/keys$cycles
  { printf 2; for _ in $(seq "$cycles"); do printf '25\n35\n'; done; } > "$keys"
  n=$runs; [ "$cycles" -gt 12 ] && n=$(( runs / 3 > 5 ? runs / 3 : 5 ))
  new=$work/new.jsonl over=$work/over.jsonl
  rm -f "$over"; "$sonaria" --fast --trace "$over" < "$keys" > /dev/null 2>&1 || true
  # The end of input ends each run (exit code 255): -i.
  hyperfine -w 2 -r "$n" -i --export-json "$work/r$cycles.json" \
    --prepare "rm -f $new" \
    -n untraced "$sonaria --fast < $keys > /dev/null" \
    -n new-file "$sonaria --fast --trace $new < $keys > /dev/null" \
    -n overwrite "$sonaria --fast --trace $over --trace-overwrite < $keys > /dev/null" > "$work/out$cycles" 2>&1 ||
    { cat "$work/out$cycles"; exit 1; }
  python3 - "$work/r$cycles.json" "$cycles" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
base = r["untraced"]["median"]
print("%4s cycles: untraced %.1f ms; new file %.1f ms (%.3fx); --trace-overwrite %.1f ms (%.3fx); %d runs each"
      % (sys.argv[2], 1e3 * base, 1e3 * r["new-file"]["median"], r["new-file"]["median"] / base,
         1e3 * r["overwrite"]["median"], r["overwrite"]["median"] / base, len(r["untraced"]["times"])))
PY
  python3 - "$sonaria" "$keys" "$new" "$over" "$n" "$cycles" <<'PY'
import os, statistics, subprocess, sys, time
sonaria, keys, new, over, n, cycles = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6]
def run(args):
    with open(keys, "rb") as f:
        t = time.perf_counter()
        p = subprocess.Popen([sonaria, "--fast"] + args, stdin=f, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, _, ru = os.wait4(p.pid, 0)
        return time.perf_counter() - t, ru.ru_utime + ru.ru_stime
wall, cpu = ([], [], []), ([], [], [])
for _ in range(n):
    u = run([])
    if os.path.exists(new):
        os.unlink(new)
    for k, args in enumerate((["--trace", new], ["--trace", over, "--trace-overwrite"], ["--trace", "/dev/null"])):
        w, c = run(args)
        wall[k].append(w / u[0])
        cpu[k].append(c / u[1])
m = statistics.median
print("%4s cycles, in triples: new file %.3fx wall, %.3fx CPU; --trace-overwrite %.3fx wall, %.3fx CPU; %d triples"
      % (cycles, m(wall[0]), m(cpu[0]), m(wall[1]), m(cpu[1]), n))
print("%4s cycles, /dev/null (the records without the file): %.3fx wall, %.3fx CPU" % (cycles, m(wall[2]), m(cpu[2])))
PY
done
echo "load $(cut -d' ' -f1 /proc/loadavg) at the end"
