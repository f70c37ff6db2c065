#!/usr/bin/env bash
# scripts/setup: the programs' packages in its first group and the tests'
# only in `test`, and what it does as a user with and without sudo (against
# stand-ins for dpkg-query, apt-get, id and sudo: nothing is installed).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
setup=$root/scripts/setup
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

run=$("$setup" --list) || fail "--list exits $?"
all=$("$setup" --list test) || fail "--list test exits $?"
has() { grep -qx -- "$2" <<<"$1"; }

# Each library configure asks for names its package; the programs' ones must
# come with the first command, the tests' ones with the second alone.
deps=$root/cmake/dependencies.cmake
for p in $(sed -nE 's/.*sonaria_missing\("[^"]*" "?([^")]*)"?.*/\1/p' "$deps"); do
  has "$run" "$p" || fail "$p (the programs need it) is not in scripts/setup's first group"
done
for p in $(sed -nE 's/.*sonaria_missing_for_tests\("[^"]*" "?([^")]*)"?.*/\1/p' "$deps"); do
  has "$run" "$p" && fail "$p (only the tests need it) is in scripts/setup's first group"
  has "$all" "$p" || fail "$p (the tests need it) is not in scripts/setup test"
done
[ "$(grep -c . <<<"$run")" -ge 4 ] || fail "the first group lists only: $run"
for p in $run; do has "$all" "$p" || fail "$p is in the first group but not in test"; done
for p in chromium libgtest-dev ser2net; do has "$run" "$p" && fail "$p is in the first group"; done

"$setup" nosuch 2>/dev/null; [ $? -eq 2 ] || fail "an unknown group does not exit 2"

# A user (uid 1000) on a system where nothing is installed yet.
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
stub() { printf '#!/bin/bash\n%s\n' "$2" >"$stubs/$1"; chmod +x "$stubs/$1"; }
stub dpkg-query 'exit 1'
stub apt-get 'echo "apt-get $*" >>'"$stubs"'/log'
stub id '[ "$1" = -u ] && echo 1000 || echo alice'
ln -s "$(command -v env)" "$stubs/env"

out=$(PATH=$stubs /bin/bash "$setup" </dev/null 2>&1); rc=$?
[ $rc -eq 1 ] || fail "no sudo: exit $rc"
[ "$(grep -c . <<<"$out")" -eq 1 ] || fail "no sudo: not one line: $out"
[[ $out == *"needs root"*sudo*alice* ]] || fail "no sudo: does not say to set up sudo: $out"
[ ! -e "$stubs/log" ] || fail "no sudo: apt-get ran"

stub sudo 'echo "sudo $1" >>'"$stubs"'/log; shift; "$@"'
out=$(PATH=$stubs /bin/bash "$setup" </dev/null 2>&1); rc=$?
[ $rc -eq 0 ] || fail "with sudo: exit $rc: $out"
grep -q '^sudo -n$' "$stubs/log" || fail "without a terminal sudo may ask for a password: $(cat "$stubs/log")"
grep -q "apt-get .*install --no-install-recommends $(tr '\n' ' ' <<<"$run" | sed 's/ $//')$" "$stubs/log" \
  || fail "with sudo: not the first group installed: $(cat "$stubs/log")"

[ $failed -eq 0 ] && echo "scripts/setup: all cases passed"
exit $failed
