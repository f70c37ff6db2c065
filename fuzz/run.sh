#!/usr/bin/env bash
# Fuzzes the targets for a time budget, all at once, and sums up.
#
#   fuzz/run.sh SECONDS [TARGET...]      e.g. fuzz/run.sh 1800 reply console
#
# Builds the libFuzzer executables in build-fuzz/ (clang 15 or later: clang 14
# crashes on some of the sources), then runs each target for SECONDS with
# FUZZ_JOBS worker processes (default 1) on a working corpus in
# build-fuzz/fuzz-work/<target>/, seeded from fuzz/corpus/<target>/. A finding
# lands in build-fuzz/fuzz-work/<target>/findings/; add it to fuzz/corpus/<target>/
# once it is mended, so the ordinary tests replay it. Exits 1 on any finding.
# CI runs it for three minutes a target.
set -euo pipefail

budget=${1:?usage: fuzz/run.sh SECONDS [TARGET...]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
work=$build/fuzz-work
jobs=${FUZZ_JOBS:-1}

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in "$root"/fuzz/targets/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

clang_major() { "$1" --version 2>/dev/null | sed -nE 's/.*clang version ([0-9]+).*/\1/p' | head -1; }
cxx=${CXX:-}
if [ -z "$cxx" ]; then
  for c in clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++; do
    if command -v "$c" >/dev/null && [ "$(clang_major "$c")" -ge 15 ] 2>/dev/null; then cxx=$c; break; fi
  done
fi
[ -n "$cxx" ] || { echo "no clang++ 15 or later (scripts/setup fuzz installs clang-16 and libclang-rt-16-dev)" >&2; exit 2; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DSONARIA_FUZZ=ON -DSONARIA_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_all >/dev/null

pids=()
for t in "${targets[@]}"; do
  # The build puts programs at the top of its tree.
  [ -x "$build/fuzz_$t" ] || { echo "no target '$t'" >&2; exit 2; }
  mkdir -p "$work/$t/corpus" "$work/$t/findings"
  # A copy, so a rebuild meanwhile does not pull the program from under the workers.
  exe=$work/$t/fuzz_$t
  cp "$build/fuzz_$t" "$exe.new" && mv -f "$exe.new" "$exe"
  fork=()
  [ "$jobs" -gt 1 ] && fork=(-fork="$jobs")
  # The targets' own messages (end of input, console output) go nowhere;
  # libFuzzer and the sanitizers still report on the log.
  "$exe" -max_total_time="$budget" -timeout=60 -rss_limit_mb=4096 -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$work/$t/findings/" "${fork[@]}" "$work/$t/corpus" "$root/fuzz/corpus/$t" \
    >"$work/$t/log" 2>&1 &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done

found=0
printf '%-12s %12s %8s %10s %8s  %s\n' target executions seconds coverage features findings
for t in "${targets[@]}"; do
  log=$work/$t/log
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  execs=$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$last")
  cov=$(sed -nE 's/.*cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.*ft: ([0-9]+).*/\1/p' <<<"$last")
  secs=$(sed -nE 's/.* time: ([0-9]+)s.*/\1/p' <<<"$last")
  [ -n "$secs" ] || secs=$(sed -nE 's/^Done [0-9]+ runs in ([0-9]+) second.*/\1/p' "$log" | tail -1)
  n=$(find "$work/$t/findings" -type f | wc -l)
  [ "$n" -eq 0 ] || found=1
  printf '%-12s %12s %8s %10s %8s  %s\n' "$t" "${execs:-?}" "${secs:-?}" "${cov:-?}" "${ft:-?}" "$n"
done
# What broke, for a reader who has only this output (CI's).
for t in "${targets[@]}"; do
  [ -z "$(find "$work/$t/findings" -type f)" ] && continue
  echo "== $t: $(find "$work/$t/findings" -type f | head -3 | tr '\n' ' ')"
  grep -E 'check failed|ERROR: |SUMMARY: ' "$work/$t/log" | head -5
done
exit $found
