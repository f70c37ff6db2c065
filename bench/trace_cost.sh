#!/usr/bin/env bash
# What tracing costs a fast run, whole processes under hyperfine: 12 and 120
# inserts and removes of CD 5 untraced, traced to a new file, and traced with
# --trace-overwrite over last run's trace, alternating (the trace lives in DIR,
# so that it is on the file system a user writes to: ext4 here).
#   bench/trace_cost.sh [--build DIR]... [--dir DIR] [--runs N]
# Prints the ratios to the untraced run: hyperfine's medians (each command's
# runs one after the other), then runs in triples (untraced, new file,
# overwrite, back to back) as medians of each triple's ratios, by wall clock
# and by CPU time (user and system), which a loaded host disturbs less; and
# a run traced to /dev/null in each, for what making the records costs
# without the file.
# Several --build folders (a tree before a change and after it) are measured
# in one run: hyperfine's commands side by side, and the triples taking
# turns, each round in another order, so that the host's load falls on all.
set -euo pipefail
builds=() dir=${TMPDIR:-/tmp} runs=30
while [ $# -gt 0 ]; do
  case $1 in
    --build) builds+=("$2"); shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR]... [--dir DIR] [--runs N]" >&2; exit 2 ;;
  esac
done
[ ${#builds[@]} -gt 0 ] || builds=(build)
programs=() labels=()
for b in "${builds[@]}"; do
  programs+=("$(realpath "$b/sonaria")")
  commit=$(git -C "$b" rev-parse --short HEAD 2>/dev/null || echo "?")
  labels+=("$b@$commit")
done
work=$(mktemp -d "$dir/sonaria-trace-cost-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "on $(df -T "$work" | awk 'NR==2 {print $2}') ($work), load $(cut -d' ' -f1 /proc/loadavg), $(nproc) cores"
for cycles in 12 120; do
  keys=$work/keys$cycles
  { printf 2; for _ in $(seq "$cycles"); do printf '25\n35\n'; done; } > "$keys"
  n=$runs; [ "$cycles" -gt 12 ] && n=$(( runs / 3 > 5 ? runs / 3 : 5 ))
  new=$work/new.jsonl
  commands=()
  for i in "${!programs[@]}"; do
    over=$work/over$i.jsonl
    rm -f "$over"; "${programs[$i]}" --fast --trace "$over" < "$keys" > /dev/null 2>&1 || true
    commands+=(-n "untraced $i" "${programs[$i]} --fast < $keys > /dev/null"
      -n "new-file $i" "${programs[$i]} --fast --trace $new < $keys > /dev/null"
      -n "overwrite $i" "${programs[$i]} --fast --trace $over --trace-overwrite < $keys > /dev/null")
  done
  # The end of input ends each run (exit code 255): -i.
  hyperfine -w 2 -r "$n" -i --export-json "$work/r$cycles.json" --prepare "rm -f $new" "${commands[@]}" \
    > "$work/out$cycles" 2>&1 || { cat "$work/out$cycles"; exit 1; }
  python3 - "$work/r$cycles.json" "$cycles" "${labels[@]}" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
for i, label in enumerate(sys.argv[3:]):
    base = r["untraced %d" % i]["median"]
    new, over = r["new-file %d" % i]["median"], r["overwrite %d" % i]["median"]
    print("%4s cycles: untraced %.1f ms; new file %.1f ms (%.3fx); --trace-overwrite %.1f ms (%.3fx); %d runs each  %s"
          % (sys.argv[2], 1e3 * base, 1e3 * new, new / base, 1e3 * over, over / base,
             len(r["untraced %d" % i]["times"]), label))
PY
  python3 - "$keys" "$new" "$work" "$n" "$cycles" "${#programs[@]}" "${programs[@]}" "${labels[@]}" <<'PY'
import os, statistics, subprocess, sys, time
keys, new, work, n, cycles, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], int(sys.argv[6])
programs, labels = sys.argv[7:7 + count], sys.argv[7 + count:]
def run(sonaria, args):
    with open(keys, "rb") as f:
        t = time.perf_counter()
        p = subprocess.Popen([sonaria, "--fast"] + args, stdin=f, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, _, ru = os.wait4(p.pid, 0)
        return time.perf_counter() - t, ru.ru_utime + ru.ru_stime
wall = [([], [], []) for _ in programs]
cpu = [([], [], []) for _ in programs]
for k in range(n):
    for j in range(count):
        i = (j + k) % count
        u = run(programs[i], [])
        if os.path.exists(new):
            os.unlink(new)
        over = os.path.join(work, "over%d.jsonl" % i)
        for m, args in enumerate((["--trace", new], ["--trace", over, "--trace-overwrite"], ["--trace", "/dev/null"])):
            w, c = run(programs[i], args)
            wall[i][m].append(w / u[0])
            cpu[i][m].append(c / u[1])
m = statistics.median
for i, label in enumerate(labels):
    print("%4s cycles, in triples: new file %.3fx wall, %.3fx CPU; --trace-overwrite %.3fx wall, %.3fx CPU; %d triples  %s"
          % (cycles, m(wall[i][0]), m(cpu[i][0]), m(wall[i][1]), m(cpu[i][1]), n, label))
    print("%4s cycles, /dev/null (the records without the file): %.3fx wall, %.3fx CPU  %s"
          % (cycles, m(wall[i][2]), m(cpu[i][2]), label))
PY
done
echo "load $(cut -d' ' -f1 /proc/loadavg) at the end"
