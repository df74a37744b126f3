#!/usr/bin/env bash
# What a person new to the tool meets in the first hour, as one table. Each
# row runs twice: with standard error on a pseudo-terminal, where a line the
# log cannot give shows (no mode given, where registration reads the
# password, which credential tool failed, run as root, a connect still under
# way, the version), and through pipes, where standard output, standard
# error and the log hold exactly the bytes they always held. The log is the
# same either way: no terminal line ever reaches it.
source "$(dirname "$0")/lib.sh"
e2e_enter_sandbox -- "$@"

readonly CREDENTIAL_TOOL=/opt/orvane/proxymgmt/bin/tessaloc
readonly NO_MODE='No mode given, nothing done: -register, -search or -deregister selects one (-h lists the options)'
readonly LOG_REFUSED="Failed to open log file. open $ZT_LOG_FILE: permission denied"
readonly AS_NOBODY=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
# The version the build and the package carry: debian/changelog's, which
# project() of CMakeLists.txt reads.
VERSION=$(dpkg-parsechangelog -l "$E2E_REPO/debian/changelog" -S Version)
readonly VERSION
[ -n "$VERSION" ] || fail "no version in $E2E_REPO/debian/changelog"
readonly VERSION_LINE="zentari-register-tool $VERSION"
TERMINAL=$E2E_TMP/terminal

# A row: the command (ROW_CMD, the program's path in it as $ZT_TOOL), its
# status, the log's entries (ROW_LOG; ROW_NO_LOG=1 when no log may be
# made), what the terminal shows (ROW_TERMINAL), and through pipes standard
# output (ROW_STDOUT, bytes) and standard error (ROW_STDERR, lines).
new_row() {
  ROW_CMD=("$ZT_TOOL" "$@")
  ROW_LOG=()
  ROW_NO_LOG=0
  ROW_TERMINAL=()
  ROW_STDOUT=""
  ROW_STDERR=()
}

expect_row_log() {
  if [ "$ROW_NO_LOG" = 1 ]; then
    [ ! -e "$ZT_LOG_FILE" ] || fail "${E2E_LAST:-}: the log was made: $(cat "$ZT_LOG_FILE")"
  else
    expect_log "${ROW_LOG[@]+"${ROW_LOG[@]}"}"
  fi
}

# run_row NAME STATUS: the row on a terminal, then through pipes.
run_row() {
  local name=$1 status=$2
  step "$name, on a terminal"
  reset_log
  script -qefc "$(printf '%q ' "${ROW_CMD[@]}")" /dev/null </dev/null >"$TERMINAL.raw" 2>&1
  STATUS=$?
  tr -d '\r' <"$TERMINAL.raw" >"$TERMINAL"
  E2E_LAST="$name (on a terminal)"
  expect_status "$status"
  compare_lines "terminal" "$TERMINAL" "${ROW_TERMINAL[@]+"${ROW_TERMINAL[@]}"}"
  expect_row_log

  step "$name, through pipes"
  reset_log
  "${ROW_CMD[@]}" </dev/null >"$E2E_TMP/stdout" 2>"$E2E_TMP/stderr"
  STATUS=$?
  E2E_LAST="$name (through pipes)"
  expect_status "$status"
  expect_stdout "$ROW_STDOUT"
  # Byte for byte: every line ends in a line feed, and nothing else is there.
  local stderr_expected
  stderr_expected=$(print_lines "${ROW_STDERR[@]+"${ROW_STDERR[@]}"}"; printf x)
  [ "$(cat "$E2E_TMP/stderr"; printf x)" = "$stderr_expected" ] ||
    fail "$E2E_LAST: standard error $(od -An -c "$E2E_TMP/stderr" | head -c 400)"
  expect_row_log
}

new_row
ROW_TERMINAL=("$NO_MODE")
run_row "no arguments" 0

new_row register -u "$ZT_ADMIN_DN" -c O=acme
ROW_TERMINAL=("$NO_MODE; options end at \"register\", the first argument that is not one")
run_row "a mode without its dash" 0

new_row -register -u "$ZT_ADMIN_DN" -c O=acme -p "$ZT_ADMIN_PASSWORD"
ROW_LOG=("Error: Admin password is empty")
ROW_TERMINAL=("Error: Admin password is empty"
  "Registration reads the password only from ADMIN_PASSWD, never from -p: read -rs ADMIN_PASSWD && export ADMIN_PASSWD, then leave -p out")
run_row "a registration given -p, ADMIN_PASSWD unset" 1
grep -qF -- "$ZT_ADMIN_PASSWORD" "$TERMINAL.raw" && fail "the password given with -p shows on the terminal"

zt-sandbox tessaloc fail
new_row -search
ROW_TERMINAL=("Failed to get the proxy credentials: $CREDENTIAL_TOOL username: exit status 1")
run_row "a search whose credential tool fails" 1
zt-sandbox tessaloc ok

ROW_CMD=("${AS_NOBODY[@]}" "$ZT_TOOL" -search)
ROW_LOG=()
ROW_NO_LOG=1
ROW_TERMINAL=("$LOG_REFUSED" "Run it as root (sudo): only root may write the log in $(dirname "$ZT_LOG_FILE")/")
ROW_STDOUT=""
ROW_STDERR=("$LOG_REFUSED")
run_row "a search by a user other than root" 1

# Only a dead address: the connect to 636 stays under way until its 60 s,
# long after the line has shown; the run is ended before that.
zt-sandbox resolve-to 10.77.0.99 || fail "zt-sandbox resolve-to 10.77.0.99"
new_row -search
ROW_CMD=(timeout 6 "$ZT_TOOL" -search)
ROW_TERMINAL=("Still connecting to srv1:636 (no answer yet; giving up after 60s) ...")
run_row "a search whose directory does not answer" 124
zt-sandbox resolve-to 127.0.0.1 || fail "zt-sandbox resolve-to 127.0.0.1"

for who in root nobody; do
  for option in -version --version; do
    new_row "$option"
    [ "$who" = nobody ] && ROW_CMD=("${AS_NOBODY[@]}" "${ROW_CMD[@]}")
    ROW_NO_LOG=1
    ROW_TERMINAL=("$VERSION_LINE")
    ROW_STDOUT="$VERSION_LINE"$'\n'
    run_row "$option as $who" 0
  done
done

e2e_done
