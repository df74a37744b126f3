# shellcheck shell=bash disable=SC2034  # sourced; its names are used by the sourcing script
# The end-to-end harness, sourced by every tests/e2e/*_test.sh case. A case
# runs the built (or installed) zentari-register-tool inside scripts/sandbox
# against a real slapd and compares what a user sees (exit status, standard
# output and error, log lines, directory entries, service-manager calls)
# with what it expects, printing a unified diff for every difference.
#
# A case:   source "$(dirname "$0")/lib.sh"
#           e2e_enter_sandbox [sandbox knobs...] -- "$@"
#           step "what happens"; run_tool ARGS...; expect_status 0; ...
#           e2e_done
# Run it:   bash tests/e2e/NAME_test.sh [path/to/zentari-register-tool]
# (as root; the program defaults to $ZT_TOOL, else build/zentari-register-tool).
#
# Expected lines are exact texts; "<any>" inside one stands for any text,
# for the parts other programs word (TLS and network failure texts). Log
# lines are written without their time stamp: the harness checks that every
# entry starts with one of the shape "YYYY/MM/DD HH:MM:SS ".
set -uo pipefail

E2E_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
readonly E2E_REPO
readonly E2E_STAMP='YYYY/MM/DD HH:MM:SS '
readonly E2E_STAMP_RE='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '
readonly E2E_ANY='<any>'
E2E_FAILED=0
# shellcheck source=../../scripts/sandbox.d/cannot-run.sh
source "$E2E_REPO/scripts/sandbox.d/cannot-run.sh"

# Test values the cases share with the sandbox's tree (scripts/sandbox.d).
readonly SRV1_DN=CN=srv1,OU=servers,O=acme
readonly SRV3_DN=CN=srv3,OU=rack,OU=lab,OU=eng,O=acme
readonly SRV3_CONTEXT=OU=rack.OU=lab.OU=eng.O=acme
readonly USAGE_LINE='zentari-registration-tool -add -u <admin context> -p <admin password> -c <context>'
readonly NOT_FOUND='Attribute telemetry-server-info not found, ctx'

# ----------------------------------------------------------- entering --

# e2e_enter_sandbox [KNOB...] -- [TOOL]: outside the sandbox, runs this case
# again inside one made with the knobs and exits with its status; inside,
# returns and the case goes on.
e2e_enter_sandbox() {
  local knobs=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    knobs+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  if [ "${ZT_E2E_CASE:-}" = "$0" ] && [ -n "${ZT_SANDBOX:-}" ]; then
    e2e_prepare
    return 0
  fi
  e2e_find_tool "${1:-}"
  export ZT_E2E_CASE=$0
  exec bash "$E2E_REPO/scripts/sandbox" "${knobs[@]}" -- bash "$0"
}

e2e_find_tool() {
  ZT_TOOL=${1:-${ZT_TOOL:-$E2E_REPO/build/zentari-register-tool}}
  if [ ! -x "$ZT_TOOL" ]; then
    echo "e2e: no program at $ZT_TOOL (build it, or pass its path)" >&2
    exit 1
  fi
  ZT_TOOL=$(realpath "$ZT_TOOL")
  export ZT_TOOL
}

e2e_prepare() {
  E2E_TMP=$ZT_SANDBOX/e2e
  mkdir -p "$E2E_TMP"
  # The program reads the administrator password from here; no case may
  # inherit one by accident.
  unset ADMIN_PASSWD
  echo "e2e: $(basename "$0") with $ZT_TOOL"
}

# ----------------------------------------------------------- running --

step() {
  echo "== $*"
}

# run_tool ARG...: runs the program with standard input empty; leaves
# STATUS and the files of standard output and error for the expectations.
# Environment for the program goes before the call: ADMIN_PASSWD=x run_tool ...
run_tool() {
  "$ZT_TOOL" "$@" <"/dev/null" >"$E2E_TMP/stdout" 2>"$E2E_TMP/stderr"
  STATUS=$?
  E2E_LAST="$(basename "$ZT_TOOL") $*"
}

# Removes the log so that the next run's lines stand alone.
reset_log() {
  rm -f "$ZT_LOG_FILE"
}

# ------------------------------------------------------- expectations --

fail() {
  E2E_FAILED=1
  echo "FAIL: $*"
}

expect_status() {
  [ "$STATUS" = "$1" ] || fail "${E2E_LAST:-}: exit status $STATUS, expected $1"
}

# expect_stdout TEXT: standard output is exactly TEXT (no line end added).
expect_stdout() {
  local actual
  actual=$(cat "$E2E_TMP/stdout"; printf x)
  actual=${actual%x}
  [ "$actual" = "$1" ] || fail "${E2E_LAST:-}: standard output $(printf %q "$actual"), expected $(printf %q "$1")"
}

# line_matches ACTUAL EXPECTED: the expected text literally, each <any> in
# it standing for any text. Pure bash: a case compares hundreds of lines and
# a process per line would cost seconds on a busy machine.
line_matches() {
  local line=$1 expected=$2 piece
  if [[ $expected != *"$E2E_ANY"* ]]; then
    [[ $line == "$expected" ]]
    return
  fi
  piece=${expected%%"$E2E_ANY"*}
  [[ $line == "$piece"* ]] || return 1
  line=${line:${#piece}}
  expected=${expected#*"$E2E_ANY"}
  # Taking each middle piece at its first occurrence leaves the longest
  # remainder for the pieces after it, so a match is never missed.
  while [[ $expected == *"$E2E_ANY"* ]]; do
    piece=${expected%%"$E2E_ANY"*}
    expected=${expected#*"$E2E_ANY"}
    [[ $line == *"$piece"* ]] || return 1
    line=${line#*"$piece"}
  done
  [[ $line == *"$expected" ]]
}

# compare_lines WHAT ACTUAL_FILE EXPECTED_LINE...: line by line, each actual
# line against the expected line of the same number. On a difference prints
# diff -u of the expected lines against the actual ones, where actual lines
# that matched a pattern are shown as the pattern, so that only real
# differences stand out.
compare_lines() {
  local what=$1 file=$2
  shift 2
  local expected=("$@") actual=() shown=() i line ok=1
  if [ -f "$file" ]; then
    mapfile -t actual <"$file"
  fi
  [ ${#actual[@]} -eq ${#expected[@]} ] || ok=0
  for i in "${!actual[@]}"; do
    line=${actual[$i]}
    if [ "$i" -lt ${#expected[@]} ] && line_matches "$line" "${expected[$i]}"; then
      shown+=("${expected[$i]}")
    else
      shown+=("$line")
      ok=0
    fi
  done
  [ "$ok" = 1 ] && return 0
  fail "${E2E_LAST:-}: $what differs (- expected, + actual)"
  diff -u --label expected --label actual <(print_lines "${expected[@]+"${expected[@]}"}") \
    <(print_lines "${shown[@]+"${shown[@]}"}")
}

# One line per argument; nothing at all for no arguments.
print_lines() {
  [ $# -eq 0 ] || printf '%s\n' "$@"
}

# expect_log LINE...: the log holds exactly these entries, each stamped.
expect_log() {
  local normal=$E2E_TMP/log.normal line
  if [ ! -f "$ZT_LOG_FILE" ]; then
    fail "${E2E_LAST:-}: no log file $ZT_LOG_FILE"
    return
  fi
  if [ -s "$ZT_LOG_FILE" ] && [ "$(tail -c1 "$ZT_LOG_FILE" | od -An -c | tr -d ' ')" != '\n' ]; then
    fail "${E2E_LAST:-}: the log's last entry has no line end"
  fi
  while IFS= read -r line || [ -n "$line" ]; do
    if [[ $line =~ $E2E_STAMP_RE ]]; then
      printf '%s%s\n' "$E2E_STAMP" "${line:${#BASH_REMATCH[0]}}"
    else
      printf '%s\n' "$line"
    fi
  done <"$ZT_LOG_FILE" >"$normal"
  local expected=() entry
  for entry in "$@"; do expected+=("$E2E_STAMP$entry"); done
  compare_lines "log" "$normal" "${expected[@]+"${expected[@]}"}"
}

expect_stderr() {
  compare_lines "standard error" "$E2E_TMP/stderr" "$@"
}

# expect_attr DN ATTRIBUTE VALUE...: the entry's attribute holds exactly
# these values (none: the attribute is absent).
expect_attr() {
  local dn=$1 attr=$2
  shift 2
  zt-sandbox get "$dn" "$attr" >"$E2E_TMP/attr" 2>&1 || fail "reading $attr of $dn: $(cat "$E2E_TMP/attr")"
  compare_lines "$attr of $dn" "$E2E_TMP/attr" "$@"
}

# The fake service manager's record: one line per call, its arguments.
expect_systemctl_calls() {
  compare_lines "systemctl calls" "$ZT_SYSTEMCTL_CALLS" "$@"
}

# The fake credential tool's record: "<argument> <standard input>" per call.
expect_tessaloc_calls() {
  compare_lines "tessaloc calls" "$ZT_TESSALOC_CALLS" "$@"
}

# fakes_left: prints those processes the fakes recorded as ones that could
# outlive their call (hang, linger) that still run; false when none does. A
# killed orphan is reaped by the sandbox's first process, which may take a
# moment.
fakes_left() {
  local pid try left=()
  while read -r pid; do
    for ((try = 0; try < 50; try++)); do
      [ -e "/proc/$pid" ] || break
      sleep 0.05
    done
    [ ! -e "/proc/$pid" ] || left+=("$pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null))")
  done <"$ZT_FAKE_PIDS"
  [ ${#left[@]} -gt 0 ] && echo "${left[*]}"
}

expect_no_fake_left() {
  local left
  if left=$(fakes_left); then
    fail "${E2E_LAST:-}: left running: $left"
  fi
}

# ------------------------------------------------------------ the end --

e2e_done() {
  if [ "$E2E_FAILED" = 0 ]; then
    echo "PASS"
    exit 0
  fi
  echo "--- slapd's last lines (${ZT_SLAPD_LOG:-}):"
  tail -n 15 "${ZT_SLAPD_LOG:-/dev/null}" 2>/dev/null
  echo "FAILED"
  exit 1
}
