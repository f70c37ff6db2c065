#!/usr/bin/env bash
# Whether two builds write the same traces: a dozen varied fast sessions
# (menus, inserts and removes, absent and faulty modules, a silent drive,
# stray keys, a replay that is traced) and a short paced one, each traced by
# both; the traces are compared byte for byte but for their "wall" fields
# (and, paced, the machine times, which follow the wall clock there).
#   bench/trace_same.sh BEFORE-BUILD AFTER-BUILD
# Prints one line per session and exits 1 when any differs (the first
# differing lines shown).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 BEFORE-BUILD AFTER-BUILD" >&2; exit 2; }
a=$(realpath "$1/sonaria") b=$(realpath "$2/sonaria")
work=$(mktemp -d "${TMPDIR:-/tmp}/sonaria-trace-same-XXXXXX")
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
cycles() { printf 2; for _ in $(seq "$1"); do printf '25\n35\n'; done; }
# Keys drawn at random from what the menus take and what they do not.
stray() {
  python3 - "$1" <<'PY'
import random, sys
r = random.Random(int(sys.argv[1]))
keys = list("0123456789") * 4 + ["\x1b", "\n", "\r", "x", " ", "\x7f", "\b", "\u00fc", "\x1b[A", "99999\n"]
sys.stdout.write("".join(r.choice(keys) for _ in range(400)))
PY
}
session() {  # name, then options; the keys on stdin
  local name=$1; shift
  cat > "$work/$name.keys"
  for side in a b; do
    local prog=$a; [ $side = b ] && prog=$b
    "$prog" "$@" --trace "$work/$name.$side" < "$work/$name.keys" > "$work/$name.$side.out" 2>&1 || true
  done
}
cycles 12 | session inserts --fast
cycles 30 | session inserts-loaded --fast --loaded 3
cycles 4 | session absent --fast --absent A2,C4
cycles 4 | session late --fast --fault A5=late
cycles 4 | session extra --fast --fault A2=extra
cycles 4 | session lowercase --fast --fault D0=lowercase
cycles 3 | session drive-silent --fast --drive-silent
printf '1111\n50\n2\n70\n\x1b\x1b5123456\x1b\x1b\x1b' | session motors --fast
printf '12123456\x1b3123\x1b4123\x1b6123\x1b' | session menus --fast --keys 3,7 --motion
printf '1512345678\x1b\x1b21\n5\n3\n\x1b' | session cd-menu --fast --loaded 7
stray 1 | session stray-1 --fast
stray 2 | session stray-2 --fast --fault A0=address
printf '2' | session paced
# A traced replay of the first session (one name for both: the trace says it).
mkdir "$work/replayed"
for side in a b; do
  prog=$a; [ $side = b ] && prog=$b
  cp "$work/inserts.$side" "$work/replayed/inserts"
  "$prog" --replay "$work/replayed/inserts" --trace "$work/replay.$side" < /dev/null > /dev/null 2>&1 || true
done
status=0
for f in "$work"/*.a; do
  name=$(basename "$f" .a)
  strip() {
    if [ "$name" = paced ]; then
      sed -E 's/,"wall":"[^"]*"//; s/"(t|te)":[0-9.]+/"\1":T/g; s/"dt":\[[0-9,]*\]/"dt":DT/' "$1"
    else
      sed -E 's/,"wall":"[^"]*"//' "$1"
    fi
  }
  if cmp -s <(strip "$f") <(strip "$work/$name.b"); then
    echo "same      $name: $(wc -l < "$f") records, $(wc -c < "$f") bytes"
  else
    echo "DIFFERENT $name"
    diff <(strip "$f") <(strip "$work/$name.b") | head -6 || true
    status=1
  fi
done
exit $status
