#!/usr/bin/env bash
# The bash completion, line by line as a user types it: check_completion.sh
# SONARIA SONARIA_SIM SONARIA_TRACE (the built programs).
set -uo pipefail
here=$(dirname "$0")
# shellcheck source=sonaria.bash
source "$here/sonaria.bash"
# An option added later with a FILE or DIR value completes file names.
later() { printf '  --tls-cert FILE        a file\n  --spool DIR            a directory\n'; }
declare -A program=([sonaria]=$1 [sonaria-sim]=$2 [sonaria-trace]=$3 [later]=later)

failed=0
# check LINE EXPECTED: what bash would offer for LINE (the cursor at its
# end), sorted and joined by spaces, is EXPECTED.
check() {
  local line=$1 want=$2 name=${1%% *}
  COMP_LINE=${program[$name]}${line#"$name"}
  COMP_POINT=${#COMP_LINE}
  COMP_WORDS=("${program[$name]}")
  COMPREPLY=()
  _sonaria
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ')
  got=${got% }
  if [ "$got" != "$want" ]; then
    echo "'$line': got '$got', want '$want'"
    failed=1
  fi
}

check 'sonaria --fa' '--fast --fault'
check 'sonaria --trace-' '--trace-overwrite'
check 'sonaria-sim --li' '--link --listen'
check 'sonaria-trace --l' '--line'
check 'sonaria --fault ' '90= A0= A1= A2= A3= A5= B0= C0= C1= C2= C3= C4= C5= D0='
check 'sonaria --fault A' 'A0= A1= A2= A3= A5='
# Bash's word starts after the last = : the kinds alone.
check 'sonaria --fault A2=' 'address echo extra late lowercase'
check 'sonaria --fault A2=l' 'late lowercase'
check 'sonaria --fault=A2=e' 'echo extra'
check 'sonaria-sim --fault A0=echo,D' 'echo,D0='
check 'sonaria --absent A2,C' 'A2,C0 A2,C1 A2,C2 A2,C3 A2,C4 A2,C5'
check 'sonaria --loaded 1' '1 10 11 12'
check 'sonaria --check h' 'home'
check 'sonaria --check=' 'cds= full home scan'
check 'sonaria --keys 3,1' '3,1 3,10 3,11 3,12 3,13 3,14 3,15'
check 'sonaria-trace x.jsonl --line ' 'com1 com2'
check 'sonaria-trace x.jsonl --line=c' 'com1 com2'
check 'sonaria-trace x.jsonl --module A' 'A0 A1 A2 A3 A5'
# Lines: a device path, or a URL (bash's word after the : is //).
check 'sonaria --com1 r' 'rfc2217:// rfc2217s://'
check 'sonaria --com1 rfc2217:' '//'
check 'sonaria --com2 t' 'tcp:// tcps://'
check 'sonaria --com1 /dev/nul' '/dev/null'
check 'sonaria --com1=/dev/nul' '/dev/null'
check 'sonaria --replay /dev/nul' '/dev/null'
check 'sonaria --fast --no-such' ''
check 'later --tls' '--tls-cert'
check 'later --tls-cert /dev/nul' '/dev/null'
check 'later --spool /de' '/dev'
check 'sonaria --loaded 13' ''

# The kinds of fault offered are the ones --help names.
help=$("${program[sonaria]}" --help)
for kind in $_sonaria_faults; do
  if ! grep -qw -- "$kind" <<<"$help"; then
    echo "--fault kind '$kind' is not in sonaria --help"
    failed=1
  fi
done
# And the completion is registered for the three programs.
for name in sonaria sonaria-sim sonaria-trace; do
  complete -p "$name" | grep -q -- '-F _sonaria' || { echo "no completion for $name"; failed=1; }
done
exit $failed
