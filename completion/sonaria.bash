# bash completion for sonaria, sonaria-sim, sonaria-trace and sonaria-probe.
#
# The options come from the program's own --help, so they are always the
# ones it takes; the values of the options that take one are completed here.
# Plain bash: the bash-completion package is not needed.

_sonaria_modules="A0 A1 A2 A3 A5 C0 C1 C2 C3 C4 C5 B0 D0 90"
_sonaria_faults="echo address extra late lowercase"

# The options the program's --help lists (the first column of its lines).
_sonaria_options() {
  "$1" --help 2>/dev/null | grep -oE '^ +--[a-z0-9-]+(, --[a-z0-9-]+)*' | grep -oE -- '--[a-z0-9-]+'
}

# Tty devices worth offering first: adapters by their stable names, then the
# numbered ones and the built-in ports.
_sonaria_ttys() {
  local d
  for d in /dev/serial/by-id/* /dev/ttyUSB* /dev/ttyACM* /dev/ttyS[0-9]*; do
    [ -e "$d" ] && printf '%s\n' "$d"
  done
}

# Each item of a comma-separated list: `prefix` is what the list holds so
# far, `last` the item being typed.
_sonaria_list() {
  local value=$1 items=$2 prefix="" last=$1 i
  if [[ $value == *,* ]]; then
    prefix=${value%,*},
    last=${value##*,}
  fi
  for i in $items; do
    [[ $i == "$last"* ]] && printf '%s\n' "$prefix$i"
  done
}

# Candidates for the value of `option`, of which `value` is typed.
_sonaria_values() {
  local option=$1 value=$2
  case $option in
    --com1 | --com2)
      if [[ $value == */* || $value == .* ]]; then
        compgen -f -- "$value"
      else
        local d
        for d in $(_sonaria_ttys) rfc2217:// tcp:// rfc2217s:// tcps://; do
          [[ $d == "$value"* ]] && printf '%s\n' "$d"
        done
      fi
      ;;
    --trace | --replay) compgen -f -- "$value" ;;
    --link) compgen -d -- "$value" ;;
    --absent) _sonaria_list "$value" "$_sonaria_modules" ;;
    --fault)
      # ADDR=KIND[:CODE],...: the module first, then what it does wrong.
      local last=${value##*,} prefix="" m k
      [[ $value == *,* ]] && prefix=${value%,*},
      if [[ $last == *=* ]]; then
        for k in $_sonaria_faults; do
          [[ ${last%%=*}=$k == "$last"* ]] && printf '%s\n' "$prefix${last%%=*}=$k"
        done
      else
        for m in $_sonaria_modules; do
          [[ $m == "$last"* ]] && printf '%s\n' "$prefix$m="
        done
      fi
      ;;
    --loaded) compgen -W "$(seq 1 12)" -- "$value" ;;
    --check) compgen -W "scan home full cds=" -- "$value" ;;
    --keys) _sonaria_list "$value" "$(seq 0 15)" ;;
    --line) compgen -W "com1 com2" -- "$value" ;;
    --module) compgen -W "$_sonaria_modules" -- "$value" ;;
    *)
      case $_sonaria_placeholder in
        *DIR*) compgen -d -- "$value" ;;
        *FILE*) compgen -f -- "$value" ;;
      esac
      ;;
  esac
  return 0
}

# Whether `option` takes a value: its line in --help names one after it
# (--trace FILE, --keys 3,7). `_sonaria_placeholder` is that word.
_sonaria_takes_value() {
  _sonaria_placeholder=$("$1" --help 2>/dev/null | grep -oE -- "^ +$2 [^ ]+" | head -1)
  _sonaria_placeholder=${_sonaria_placeholder##* }
  [ -n "$_sonaria_placeholder" ]
}
_sonaria_is_file() {
  case $1 in
    --com1 | --com2) [[ $2 == */* || $2 == .* ]] ;;
    *) [[ $_sonaria_placeholder == *FILE* || $_sonaria_placeholder == *DIR* ]] ;;
  esac
}

_sonaria() {
  # The word as typed, up to the cursor: bash splits at = and :, the
  # options and their values do not.
  local line=${COMP_LINE:0:COMP_POINT}
  local cur=${line##*[[:space:]]}
  local before=${line%"$cur"}
  before=${before%"${before##*[![:space:]]}"}
  local prev=${before##*[[:space:]]}
  local -a found=()
  local c option="" value

  if [[ $cur == --*=* ]]; then
    option=${cur%%=*}
    value=${cur#*=}
  elif [[ $prev == --* ]] && [[ $prev != *=* ]] && [[ $before == *[[:space:]]* ]]; then
    option=$prev
    value=$cur
  fi

  local files=0
  if [ -n "$option" ] && _sonaria_takes_value "${COMP_WORDS[0]}" "$option"; then
    mapfile -t found < <(_sonaria_values "$option" "$value")
    [ "$cur" != "$value" ] && found=("${found[@]/#/$option=}")
    _sonaria_is_file "$option" "$value" && files=1
  elif [[ $cur == -* ]]; then
    mapfile -t found < <(compgen -W "$(_sonaria_options "${COMP_WORDS[0]}")" -- "$cur")
  elif [[ ${COMP_WORDS[0]##*/} == sonaria-trace ]]; then
    mapfile -t found < <(compgen -f -- "$cur")   # the trace file
    files=1
  fi
  [ $files = 1 ] && compopt -o filenames 2>/dev/null

  # Bash replaces only its own last word, which starts after the last = or
  # : of what was typed.
  local cut=""
  [[ $cur == *[=:]* ]] && cut=${cur%"${cur##*[=:]}"}
  COMPREPLY=()
  for c in "${found[@]}"; do
    COMPREPLY+=("${c#"$cut"}")
  done
  # Nothing more to type after a value that ends in = , : or / .
  if [ ${#COMPREPLY[@]} -eq 1 ] && [[ ${COMPREPLY[0]} == *[=,:/] ]]; then
    compopt -o nospace 2>/dev/null
  fi
  return 0
}

complete -F _sonaria sonaria sonaria-sim sonaria-trace sonaria-probe
