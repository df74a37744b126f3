#!/usr/bin/env bash
# shellcheck disable=SC2034  # STATUS and E2E_LAST are read by lib.sh
# Passwords never show: every mode and every failure path of the program,
# run with known passwords (the administrator's from ADMIN_PASSWD and from
# -p, the proxy user's from the credential tool, and wrong ones), leaves no
# password in the log, on standard output or on standard error; and the
# value of -p is gone from the program's visible arguments while it still
# runs, also where reading never reached it; ADMIN_PASSWD's value is gone
# from the process's environment block from its start, in every mode, one
# that never uses it too (held at its exit by strace for the test to look);
# and the process is not dumpable: run as another user, its /proc files
# belong to root. The schema
# starts without "telemetry-server-info", so that a registration waits
# between its attempts long enough to be looked at.
source "$(dirname "$0")/lib.sh"
e2e_enter_sandbox --no-telemetry-schema -- "$@"

readonly WRONG_ENV=zt-wrong-env-pw-5b1e
readonly WRONG_OPTION=zt-wrong-option-pw-93c7
readonly SECRETS=("$ZT_ADMIN_PASSWORD" "$ZT_PROXY_PASSWORD" "$WRONG_ENV" "$WRONG_OPTION")
# Every run's standard output, standard error and log, one after another.
readonly SEEN=$E2E_TMP/seen
# How long to wait for the first retry line of the registration (it comes
# after one TLS connection and bind, well under a second on an idle machine).
readonly RETRY_WAIT_TENTHS=300
: >"$SEEN"
RUNS=0

# Adds the last run's output to $SEEN, under a heading without its
# arguments (which hold passwords, and are no output of the program).
collect() {
  RUNS=$((RUNS + 1))
  {
    echo "--- run $RUNS: status $STATUS"
    cat "$E2E_TMP/stdout" "$E2E_TMP/stderr"
    [ ! -f "$ZT_LOG_FILE" ] || cat "$ZT_LOG_FILE"
  } >>"$SEEN"
}

# run ARG...: a run of its own, collected.
run() {
  reset_log
  run_tool "$@"
  collect
}

# The NUL-separated arguments of a running process, one a line.
arguments_of() {
  tr '\0' '\n' <"/proc/$1/cmdline"
}

# expect_environment_without_password PID: the environment block of a
# running process, as root reads it in /proc/PID/environ, holds ADMIN_PASSWD
# emptied and no byte string of the administrator's password (but in the
# sandbox's own ZT_ADMIN_PASSWORD, which the test's shell passes on).
expect_environment_without_password() {
  tr '\0' '\n' <"/proc/$1/environ" >"$E2E_TMP/environ"
  grep -qx "ADMIN_PASSWD=" "$E2E_TMP/environ" || fail "/proc/$1/environ holds no emptied ADMIN_PASSWD"
  if grep -vxF "ZT_ADMIN_PASSWORD=$ZT_ADMIN_PASSWORD" "$E2E_TMP/environ" | grep -nF "$ZT_ADMIN_PASSWORD"; then
    fail "/proc/$1/environ shows the administrator's password (above)"
  fi
}

# Waits until the registration running in the background logs its first retry.
wait_for_retry_line() {
  for ((i = 0; i < RETRY_WAIT_TENTHS; i++)); do
    grep -q "retry after 5 sec" "$ZT_LOG_FILE" 2>/dev/null && break
    sleep 0.1
  done
  grep -q "retry after 5 sec" "$ZT_LOG_FILE" 2>/dev/null || fail "no retry line within $((RETRY_WAIT_TENTHS / 10)) s"
}

step "as another user, -p after a plain argument: scrubbed though never read; the process is not dumpable"
reset_log
: >"$ZT_LOG_FILE"
chmod 666 "$ZT_LOG_FILE"
# A copy nobody may run, wherever the build lies (/opt is the sandbox's own).
readonly OTHER_USERS_TOOL=/opt/zt-e2e/zentari-register-tool
install -D -m 755 "$ZT_TOOL" "$OTHER_USERS_TOOL"
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD setpriv --reuid=nobody --regid=nogroup --clear-groups \
  "$OTHER_USERS_TOOL" -register -u "$ZT_ADMIN_DN" -c O=acme plain -p "$ZT_ADMIN_PASSWORD" \
  <"/dev/null" >"$E2E_TMP/stdout" 2>"$E2E_TMP/stderr" &
pid=$!  # setpriv runs the program in its own place
E2E_LAST="$(basename "$ZT_TOOL") -register -u ... -c O=acme plain -p ..."
wait_for_retry_line
arguments_of "$pid" >"$E2E_TMP/cmdline"
compare_lines "arguments while running" "$E2E_TMP/cmdline" \
  "$OTHER_USERS_TOOL" -register -u "$ZT_ADMIN_DN" -c O=acme plain -p "${ZT_ADMIN_PASSWORD//?/x}"
# A dumpable process's /proc files belong to its user; the program's to root.
[ "$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")" = "$(id -u nobody)" ] || fail "the program does not run as nobody"
[ "$(stat -c %u "/proc/$pid/environ")" = 0 ] || fail "the program is dumpable: /proc/$pid/environ belongs to its user"
expect_environment_without_password "$pid"
kill "$pid"
wait "$pid"
STATUS=$?
expect_status 143  # ended by SIGTERM while it waited between attempts
collect

step "register and deregister in one run: -p is scrubbed while the registration waits on 17"
reset_log
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD "$ZT_TOOL" -register -deregister -u "$ZT_ADMIN_DN" -p "$ZT_ADMIN_PASSWORD" \
  -c O=acme <"/dev/null" >"$E2E_TMP/stdout" 2>"$E2E_TMP/stderr" &
pid=$!
wait_for_retry_line
arguments_of "$pid" >"$E2E_TMP/cmdline"
compare_lines "arguments while running" "$E2E_TMP/cmdline" \
  "$ZT_TOOL" -register -deregister -u "$ZT_ADMIN_DN" -p "${ZT_ADMIN_PASSWORD//?/x}" -c O=acme
expect_environment_without_password "$pid"
zt-sandbox add-schema
wait "$pid"
STATUS=$?
E2E_LAST="$(basename "$ZT_TOOL") -register -deregister -u ... -p ... -c O=acme"
expect_status 0
collect
expect_systemctl_calls "disable kvx-telemetry.service"

step "register: success, wrong password, a user without rights, missing parameters, no password"
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run -register -u "$ZT_ADMIN_DN" -c O=acme
expect_status 0
ADMIN_PASSWD=$WRONG_ENV run -register -u "$ZT_ADMIN_DN" -c O=acme
expect_status 1
ADMIN_PASSWD=$ZT_PROXY_PASSWORD run -register -u "$ZT_PROXY_DN" -c O=acme
expect_status 1
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run -register -u "$ZT_ADMIN_DN"
expect_status 1
run -register -u "$ZT_ADMIN_DN" -p "$ZT_ADMIN_PASSWORD" -c O=acme
expect_status 1

step "search: an answer, a failed credential tool, an empty one, no registration"
zt-sandbox local srv3 "$SRV3_CONTEXT"
run -search
expect_status 0
expect_stdout "127.0.0.1:19000"
for mode in fail empty; do
  zt-sandbox tessaloc "$mode"
  run -search
  expect_status 1
done
zt-sandbox tessaloc ok

step "deregister: -p right and wrong, ADMIN_PASSWD, nothing registered, missing parameters"
ADMIN_PASSWD=$WRONG_ENV run -deregister -u "$ZT_ADMIN_DN" -p "$WRONG_OPTION" -c O=acme
expect_status 1
run -deregister -u "$ZT_ADMIN_DN" -p "$ZT_ADMIN_PASSWORD" -c O=acme
expect_status 0
run -search
expect_status 1
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run -deregister -u "$ZT_ADMIN_DN" -c O=acme
expect_status 1
run -deregister -u "$ZT_ADMIN_DN" -p "$ZT_ADMIN_PASSWORD"
expect_status 1

# How long strace holds the program at its exit, in microseconds: time for
# the test to read its environment block on a busy machine.
readonly EXIT_HOLD_US=5000000

# expect_environment_without_password_at_exit LAST_LINE ARG...: runs the
# program with ADMIN_PASSWD set, under strace, which holds it as it exits;
# once its log ends in LAST_LINE (the run's work is done), its environment
# block holds no password, whether or not the mode read it.
# program_child_of PID: the child of PID that runs $ZT_TOOL, if any yet.
program_child_of() {
  local child
  for child in $(pgrep -P "$1"); do
    [ "$(readlink "/proc/$child/exe" 2>/dev/null)" = "$(readlink -f "$ZT_TOOL")" ] && echo "$child" && return
  done
  return 0
}

expect_environment_without_password_at_exit() {
  local last_line=$1 tracer pid="" try
  shift
  reset_log
  # The leak checker of a sanitized build stops the program's threads with
  # ptrace at exit, which a program already traced cannot allow: it would
  # fail the run. The runs that are not traced check for leaks.
  ADMIN_PASSWD=$ZT_ADMIN_PASSWORD ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    strace -qq -o /dev/null -e trace=exit_group \
      -e inject=exit_group:delay_enter="$EXIT_HOLD_US" "$ZT_TOOL" "$@" \
      <"/dev/null" >"$E2E_TMP/stdout" 2>"$E2E_TMP/stderr" &
  tracer=$!
  E2E_LAST="$(basename "$ZT_TOOL") $* (held at its exit)"
  for ((try = 0; try < RETRY_WAIT_TENTHS; try++)); do
    # strace forks short-lived children of its own as it starts, to learn
    # what ptrace offers: the program is the child that runs $ZT_TOOL.
    [ -n "$pid" ] || pid=$(program_child_of "$tracer")
    [ -n "$pid" ] && sed -E "s#$E2E_STAMP_RE##" "$ZT_LOG_FILE" 2>/dev/null | tail -n 1 | grep -qxF -- "$last_line" && break
    sleep 0.1
  done
  if [ -n "$pid" ] && [ -r "/proc/$pid/environ" ]; then
    expect_environment_without_password "$pid"
  else
    fail "$E2E_LAST: the program was not seen running"
  fi
  wait "$tracer"
  STATUS=$?
  collect
}

step "the environment block holds no password in a mode that does not read it: search, deregister given -p, register without -u"
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run -register -u "$ZT_ADMIN_DN" -c O=acme
expect_status 0
expect_environment_without_password_at_exit "127.0.0.3:19000" -search
expect_status 0
expect_stdout "127.0.0.3:19000"  # the local server, srv3, registered itself above
expect_environment_without_password_at_exit "Successfully deregistered KVX telmetry server." \
  -deregister -u "$ZT_ADMIN_DN" -p "$ZT_ADMIN_PASSWORD" -c O=acme
expect_status 0
expect_environment_without_password_at_exit "$USAGE_LINE" -register -c O=acme
expect_status 1

step "option errors and help with a password on the command line"
for args in "-p $ZT_ADMIN_PASSWORD -nosuch" "-p=$ZT_ADMIN_PASSWORD -register=maybe" \
  "--p $ZT_ADMIN_PASSWORD -h" "-u $ZT_ADMIN_DN -p"; do
  # shellcheck disable=SC2086 # the words are the arguments
  run $args
  expect_status 2
done

step "the log cannot be opened"
mv "$(dirname "$ZT_LOG_FILE")" "$E2E_TMP/log-folder"
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run -deregister -u "$ZT_ADMIN_DN" -p "$WRONG_OPTION" -c O=acme
expect_status 1
mv "$E2E_TMP/log-folder" "$(dirname "$ZT_LOG_FILE")"

step "no password anywhere in what the runs showed"
# The collection holds what the runs printed and logged (so a search for a
# password that finds nothing means something).
grep -qF "Bind failed for user: $ZT_ADMIN_DN" "$SEEN" || fail "the runs' output was not collected"
grep -qF "Usage of $ZT_TOOL" "$SEEN" || fail "the runs' standard error was not collected"
for secret in "${SECRETS[@]}"; do
  if grep -nF -- "$secret" "$SEEN"; then
    fail "a password shows in the output above ($(printf %q "$secret"))"
  fi
done

e2e_done
