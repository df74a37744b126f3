#!/usr/bin/env bash
# A person at a terminal: with standard error on a pseudo-terminal the
# program shows each log entry there as it is made (without the date), and
# the reason of a search failure that logs nothing; no password ever shows.
# The same runs through pipes keep standard error empty, and the log holds
# the same entries either way. Text from outside that carries terminal
# controls (ESC and C1 sequences, a right-to-left override) shows escaped,
# never as the raw bytes. The directory starts without the attribute
# type, so that a registration waits on result code 17.
source "$(dirname "$0")/lib.sh"
e2e_enter_sandbox --no-telemetry-schema -- "$@"

readonly CONF=/etc/opt/orvane/Zentari/conf/trel.conf
readonly CREDENTIAL_TOOL=/opt/orvane/proxymgmt/bin/tessaloc
readonly WRONG_PASSWORD=not-the-admin-password-4711
readonly RETRY_WAIT=20  # bound for the first retry line; the program retries every 5 s
readonly HEAD=("KVX server dn $SRV1_DN" "zentari server  $SRV1_DN")
readonly BIND_REFUSED="Bind failed for user: $ZT_ADMIN_DN, err: LDAP Result Code 49 \"Invalid Credentials\": "
readonly ADD_FAILED='Failed to add telemetry to zentari LDAP Result Code 49 "Invalid Credentials": '
readonly RETRY_LINE='Failed to update entry:O=acme, retry after 5 sec, err:LDAP Result Code 17 "Undefined Attribute Type": telemetry-server-info: attribute type undefined'
# Beside the retry line, on the terminal alone.
readonly ATTEMPT_2="Attempt 2 of 7 in 5s: the directory's schema does not know telemetry-server-info yet (it may still be replicating)"
readonly CONF_MISSING="Failed to get server FDN from trel.conf, file open error = open $CONF: no such file or directory"
# A proxy user's DN as a hostile credential tool prints it (printf's octal
# escapes): ESC [ 2 J clears the screen, then C1 controls: CSI (U+009B)
# colours, OSC (U+009D) ... ST (U+009C) sets the window title, NEL (U+0085)
# moves to the next line; last a right-to-left override (U+202E).
readonly HOSTILE_DN_PRINTF='CN=proxy\033[2J\302\2331;31m\302\2350;owned\302\234\302\205\342\200\256,O=acme'
# The same DN as the log and the terminal show it.
readonly HOSTILE_DN_SHOWN='CN=proxy\x1b[2J\xc2\x9b1;31m\xc2\x9d0;owned\xc2\x9c\xc2\x85\xe2\x80\xae,O=acme'
TERMINAL=$E2E_TMP/terminal

# The program under `script`, whose pseudo-terminal is its standard input,
# output and error; what appeared there, line ends made plain, is collected
# in $TERMINAL. The environment reaches it through `script` unchanged.
tool_on_terminal_command() {
  printf '%q ' "$ZT_TOOL" "$@"
}

# run_tool_on_terminal ARG...: like run_tool, on a terminal.
run_tool_on_terminal() {
  script -qefc "$(tool_on_terminal_command "$@")" /dev/null </dev/null >"$TERMINAL.raw" 2>&1
  STATUS=$?
  tr -d '\r' <"$TERMINAL.raw" >"$TERMINAL"
  E2E_LAST="$(basename "$ZT_TOOL") $* (on a terminal)"
}

# expect_terminal LINE...: the terminal showed exactly these lines.
expect_terminal() {
  compare_lines "terminal" "$TERMINAL" "$@"
}

# No password of the sandbox, and not the wrong one given, ever shows.
expect_no_password_on_terminal() {
  local password
  for password in "$ZT_ADMIN_PASSWORD" "$ZT_PROXY_PASSWORD" "$WRONG_PASSWORD"; do
    grep -qF -- "$password" "$TERMINAL.raw" && fail "${E2E_LAST:-}: a password shows on the terminal"
  done
  return 0
}

# No ESC, no C1 control and no right-to-left override ever reaches the
# terminal as itself.
expect_no_raw_controls_on_terminal() {
  if LC_ALL=C grep -qa -e $'\e' -e $'\xc2[\x80-\x9f]' -e $'\xe2\x80\xae' "$TERMINAL.raw"; then
    fail "${E2E_LAST:-}: a control reached the terminal as itself: $(od -An -c "$TERMINAL.raw" | head -c 600)"
  fi
  return 0
}

# wait_for_terminal_line TEXT SECONDS: true once the terminal shows TEXT.
wait_for_terminal_line() {
  local deadline=$((SECONDS + $2))
  while [ "$SECONDS" -lt "$deadline" ]; do
    grep -qF -- "$1" "$TERMINAL.raw" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}

step "a wrong password on a terminal: the refused bind and its reason show"
reset_log
ADMIN_PASSWD=$WRONG_PASSWORD run_tool_on_terminal -register -u "$ZT_ADMIN_DN" -c O=acme
expect_status 1
expect_terminal "${HEAD[@]}" "$BIND_REFUSED" "$ADD_FAILED"
expect_log "${HEAD[@]}" "$BIND_REFUSED" "$ADD_FAILED"
expect_no_password_on_terminal

step "the same through pipes: standard error stays empty, the log is the same"
reset_log
ADMIN_PASSWD=$WRONG_PASSWORD run_tool -register -u "$ZT_ADMIN_DN" -c O=acme
expect_status 1
expect_stdout ""
expect_stderr
expect_log "${HEAD[@]}" "$BIND_REFUSED" "$ADD_FAILED"

# A search that fails without a log line, run through pipes: standard error
# stays empty and the log gets nothing, as for any script.
search_through_pipes_says_nothing() {
  step "the same through pipes: nothing anywhere"
  reset_log
  run_tool -search
  expect_status 1
  expect_stdout ""
  expect_stderr
  expect_log
}


cp "$CONF" "$E2E_TMP/trel.conf"
rm "$CONF"
step "a search without the configuration on a terminal: the file is named, the log stays empty"
reset_log
run_tool_on_terminal -search
expect_status 1
expect_terminal "$CONF_MISSING"
expect_log
expect_no_password_on_terminal

search_through_pipes_says_nothing
cp "$E2E_TMP/trel.conf" "$CONF"

zt-sandbox tessaloc fail
step "a search whose credential tool fails, on a terminal: the tool and its reason show, the log stays empty"
reset_log
run_tool_on_terminal -search
expect_status 1
expect_terminal "Failed to get the proxy credentials: $CREDENTIAL_TOOL username: exit status 1"
expect_log
expect_no_password_on_terminal

search_through_pipes_says_nothing
zt-sandbox tessaloc ok

cp "$CREDENTIAL_TOOL" "$E2E_TMP/tessaloc"
cat >"$CREDENTIAL_TOOL" <<EOF
#!/bin/sh
cat >/dev/null
case \$1 in
  username) printf '$HOSTILE_DN_PRINTF\n' ;;
  password) echo '$ZT_PROXY_PASSWORD' ;;
esac
EOF
step "a search whose credential tool gives a DN full of terminal controls, on a terminal: escapes show"
reset_log
run_tool_on_terminal -search
expect_status 1
HOSTILE_LINES=(
  "Bind failed for user: $HOSTILE_DN_SHOWN, err: LDAP Result Code 34 \"Invalid DN Syntax\": invalid DN"
  "Error getting ldap connection  LDAP Result Code 34 \"Invalid DN Syntax\": invalid DN"
)
expect_terminal "${HOSTILE_LINES[@]}"
expect_no_raw_controls_on_terminal
expect_log "${HOSTILE_LINES[@]}"
expect_no_password_on_terminal
cp "$E2E_TMP/tessaloc" "$CREDENTIAL_TOOL"

step "a registration waiting on 17: the terminal shows the retry and the next attempt's number while it waits; a piped run beside it shows nothing"
reset_log
: >"$TERMINAL.raw"
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD script -qefc "$(tool_on_terminal_command -register -u "$ZT_ADMIN_DN" -c O=acme)" \
  /dev/null </dev/null >"$TERMINAL.raw" 2>&1 &
terminal_pid=$!
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD "$ZT_TOOL" -register -u "$ZT_ADMIN_DN" -c O=acme \
  </dev/null >"$E2E_TMP/stdout" 2>"$E2E_TMP/stderr" &
piped_pid=$!
if wait_for_terminal_line "retry after 5 sec" "$RETRY_WAIT"; then
  # Seen while the program still runs: it cannot succeed before the
  # attribute type exists, and that is added only now.
  kill -0 "$terminal_pid" 2>/dev/null || fail "the terminal's run had ended when its retry line showed"
  grep -qF "Successfully added" "$TERMINAL.raw" && fail "the terminal showed success before the schema existed"
else
  fail "no retry line on the terminal within ${RETRY_WAIT}s"
fi
zt-sandbox add-schema || fail "could not add the attribute type to cn=config"
wait "$terminal_pid"
STATUS=$?
tr -d '\r' <"$TERMINAL.raw" >"$TERMINAL"
E2E_LAST="zentari-register-tool -register (schema arriving late, on a terminal)"
expect_status 0
expect_terminal "${HEAD[@]}" \
  "ldap admin bind succeeded" \
  "$RETRY_LINE" \
  "$ATTEMPT_2" \
  "Successfully added telemetry to zentari"
expect_no_password_on_terminal
wait "$piped_pid"
STATUS=$?
E2E_LAST="zentari-register-tool -register (schema arriving late, through pipes)"
expect_status 0
expect_stdout ""
expect_stderr
# Both runs logged the same entries, whole, in whatever order they came.
E2E_LAST="the two registrations' log"
sed -E "s#$E2E_STAMP_RE##" "$ZT_LOG_FILE" | sort >"$E2E_TMP/log.sorted"
mapfile -t both < <(for line in "${HEAD[@]}" "ldap admin bind succeeded" "$RETRY_LINE" \
  "Successfully added telemetry to zentari"; do printf '%s\n%s\n' "$line" "$line"; done | sort)
compare_lines "log, sorted" "$E2E_TMP/log.sorted" "${both[@]}"
expect_attr O=acme telemetry-server-info "$SRV1_DN"

e2e_done
