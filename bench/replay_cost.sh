#!/usr/bin/env bash
# A replay of a trace of about a million records against the same session
# run fast, whole processes in pairs (each pair the two back to back, which
# goes first alternating), so that a shared machine's load meets both alike:
# the median of the pairs' ratios, the range, and each one's peak RSS.
#   bench/replay_cost.sh [--build DIR] [--dir DIR] [--pairs N] [--records N]
set -euo pipefail
build=build dir=${TMPDIR:-/tmp} pairs=10 records=1000000
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --pairs) pairs=$2; shift 2 ;;
    --records) records=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--dir DIR] [--pairs N] [--records N]" >&2; exit 2 ;;
  esac
done
sonaria=$(realpath "$build/sonaria")
work=$(mktemp -d "$dir/sonaria-replay-cost-XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
keys() { printf 2; for _ in $(seq "$1"); do printf '25\n35\n'; done; }
# As many inserts and removes as make the records asked for, from what twelve make.
keys 12 > "$work/probe.keys"
"$sonaria" --fast --trace "$work/probe.jsonl" < "$work/probe.keys" > /dev/null 2>&1 || true
per=$(( $(wc -l < "$work/probe.jsonl") / 12 ))
keys $(( records / per + 1 )) > "$work/keys"
"$sonaria" --fast --trace "$work/t.jsonl" < "$work/keys" > /dev/null 2>&1 || true
n=$(wc -l < "$work/t.jsonl")
echo "$n records, $(( $(stat -c %s "$work/t.jsonl") / 1000000 )) MB; $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg) at the start"
one() {  # wall seconds and peak RSS in KB of one run; its stderr in $work/err.$1
  local what=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" > /dev/null 2>"$work/err.$what" || true
  tail -1 "$work/time"
}
: > "$work/pairs"
for i in $(seq "$pairs"); do
  if [ $(( i % 2 )) -eq 1 ]; then
    f=$(one fast "$sonaria" --fast < "$work/keys"); r=$(one replay "$sonaria" --replay "$work/t.jsonl" < /dev/null)
  else
    r=$(one replay "$sonaria" --replay "$work/t.jsonl" < /dev/null); f=$(one fast "$sonaria" --fast < "$work/keys")
  fi
  grep -q "records matched" "$work/err.replay" || { echo "the replay did not match:"; cat "$work/err.replay"; exit 1; }
  echo "$f $r" >> "$work/pairs"
done
python3 - "$work/pairs" "$n" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1])]
ratios = sorted(r[2] / r[0] for r in rows)
n = int(sys.argv[2])
rss = max(r[3] for r in rows) * 1024
print("fast %.2f s, replay %.2f s (medians); replay/fast per pair: median %.2f (%.2f-%.2f), %d pairs"
      % (statistics.median(r[0] for r in rows), statistics.median(r[2] for r in rows),
         statistics.median(ratios), ratios[0], ratios[-1], len(rows)))
print("peak RSS: fast %.1f MB, replay %.1f MB (%.1f bytes a record over the fast run's)"
      % (max(r[1] for r in rows) / 1024, rss / 2**20, (rss - max(r[1] for r in rows) * 1024) / n))
PY
