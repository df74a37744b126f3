#!/usr/bin/env bash
# shellcheck disable=SC2034  # STATUS and E2E_LAST are read by lib.sh
# The programs the tool runs, the credential tool (search) and the service
# manager (deregister), get nothing of its secrets and cannot hold it up.
# Neither sees ADMIN_PASSWD, though the rest of the environment reaches
# them. A credential tool that answers but leaves a process holding its
# output does not delay the answer. A credential tool or a service manager
# that hangs, ignoring SIGTERM, with a child of it holding the output, and
# then dies of a signal: the run goes on as after any failure of that
# program (the search ends with status 1, the deregistration logs the failed
# disable and completes), and nothing of the hung program's group is left
# behind. The deadline that ends such a program on its own (30 s, then the
# group's SIGTERM, grace and SIGKILL) is proven with short deadlines by
# base/process_test.cpp (Descendants.*); here the test ends the hung fake
# itself, so that no case waits the real half-minute out.
source "$(dirname "$0")/lib.sh"
e2e_enter_sandbox -- "$@"

# kProgramDeadline of telemetry/base/process.hpp.
readonly DEADLINE_S=30
# How long a fake may take to start hanging on a busy machine, in tenths of
# a second.
readonly HANG_START_TRIES=300

readonly CREDENTIAL_TOOL=/opt/orvane/proxymgmt/bin/tessaloc
readonly SERVICE_MANAGER=/usr/bin/systemctl

# Microseconds since the epoch.
now_us() {
  echo "${EPOCHREALTIME/./}"
}

# timed_run ARG...: run_tool, with the seconds it took in TOOK_S.
timed_run() {
  local start
  start=$(now_us)
  run_tool "$@"
  TOOK_S=$((($(now_us) - start) / 1000000))
}

# run_tool_ending_hang ARG...: run_tool while a fake hangs: once the fake has
# recorded its PIDs (itself, then its child holding the output), it is
# killed, its child is left to the program, and the run ends in TOOK_S.
run_tool_ending_hang() {
  local start try fake
  : >"$ZT_FAKE_PIDS"
  start=$(now_us)
  "$ZT_TOOL" "$@" </dev/null >"$E2E_TMP/stdout" 2>"$E2E_TMP/stderr" &
  local tool=$!
  for ((try = 0; try < HANG_START_TRIES; try++)); do
    [ "$(wc -l <"$ZT_FAKE_PIDS")" -ge 2 ] && break
    sleep 0.1
  done
  fake=$(head -n 1 "$ZT_FAKE_PIDS")
  if [ -n "$fake" ]; then
    kill -KILL "$fake"
  else
    fail "$*: the fake never started hanging"
    kill -KILL "$tool"
  fi
  wait "$tool"
  STATUS=$?
  E2E_LAST="$(basename "$ZT_TOOL") $*"
  TOOK_S=$((($(now_us) - start) / 1000000))
}

# expect_took LOW HIGH: the last timed run took LOW to HIGH seconds.
expect_took() {
  echo "   took ${TOOK_S}s"
  if [ "$TOOK_S" -lt "$1" ] || [ "$TOOK_S" -gt "$2" ]; then
    fail "$E2E_LAST: took ${TOOK_S}s, expected $1 to $2"
  fi
}

# shows_password FILE: a recorded environment holds ADMIN_PASSWD, or the
# administrator's password under another name than the sandbox's own
# ZT_ADMIN_PASSWORD (which the test's shell passes on, as it should); prints
# those lines.
shows_password() {
  grep -vxF "ZT_ADMIN_PASSWORD=$ZT_ADMIN_PASSWORD" "$1" | grep -nF -e ADMIN_PASSWD -e "$ZT_ADMIN_PASSWORD"
}

# expect_env_clean WHAT FILE CALLS: FILE holds the environments of CALLS
# calls, each with the rest of the environment and none with the password.
expect_env_clean() {
  local what=$1 file=$2 calls=$3
  [ "$(grep -c '^--- ' "$file")" = "$calls" ] || fail "$what: $(grep -c '^--- ' "$file") calls recorded, expected $calls"
  [ "$(grep -cxF "ZT_ADMIN_PASSWORD=$ZT_ADMIN_PASSWORD" "$file")" = "$calls" ] ||
    fail "$what: the rest of the environment did not reach it"
  if shows_password "$file"; then
    fail "$what was given the administrator's password (above)"
  fi
}

step "the fakes' records show an ADMIN_PASSWD they are given"
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD "$CREDENTIAL_TOOL" username </dev/null >/dev/null
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD "$SERVICE_MANAGER" probe </dev/null >/dev/null
for record in "$ZT_TESSALOC_ENV" "$ZT_SYSTEMCTL_ENV"; do
  shows_password "$record" >/dev/null || fail "$record does not show ADMIN_PASSWD"
done

step "the check for leftovers sees a process a fake left running"
zt-sandbox tessaloc linger
"$CREDENTIAL_TOOL" username </dev/null >/dev/null
fakes_left >/dev/null || fail "a lingering process of the credential tool went unseen"
xargs kill -KILL <"$ZT_FAKE_PIDS"
zt-sandbox tessaloc ok
for record in "$ZT_TESSALOC_ENV" "$ZT_SYSTEMCTL_ENV" "$ZT_TESSALOC_CALLS" "$ZT_SYSTEMCTL_CALLS" "$ZT_FAKE_PIDS"; do
  : >"$record"
done

step "search with ADMIN_PASSWD set: the credential tool runs without it"
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run_tool -register -u "$ZT_ADMIN_DN" -c O=acme
expect_status 0
zt-sandbox local srv3 "$SRV3_CONTEXT"
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run_tool -search
expect_status 0
expect_stdout "127.0.0.1:19000"
expect_tessaloc_calls "username dummy reader" "password dummy reader"
expect_env_clean "the credential tool" "$ZT_TESSALOC_ENV" 2

step "deregister with ADMIN_PASSWD and -p: the service manager runs without either"
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run_tool -deregister -u "$ZT_ADMIN_DN" -p "$ZT_ADMIN_PASSWORD" -c O=acme
expect_status 0
expect_systemctl_calls "disable kvx-telemetry.service"
expect_env_clean "the service manager" "$ZT_SYSTEMCTL_ENV" 1
expect_attr O=acme telemetry-server-info

step "a credential tool that leaves a process holding its output: the answer comes at once"
zt-sandbox local srv1 OU=servers.O=acme
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run_tool -register -u "$ZT_ADMIN_DN" -c O=acme
expect_status 0
zt-sandbox local srv3 "$SRV3_CONTEXT"
zt-sandbox tessaloc linger
timed_run -search
expect_status 0
expect_stdout "127.0.0.1:19000"
expect_took 0 $((DEADLINE_S - 1))
expect_no_fake_left

step "a credential tool that hangs, then dies of a signal: the search fails, nothing of it is left"
zt-sandbox tessaloc hang
: >"$ZT_TESSALOC_CALLS"
reset_log
run_tool_ending_hang -search
expect_status 1
expect_stdout ""
expect_stderr
expect_log  # a failed credential tool leaves no line, as any failure of it
expect_tessaloc_calls "username dummy reader"
expect_took 0 $((DEADLINE_S - 1))
expect_no_fake_left
zt-sandbox tessaloc ok

step "a service manager that hangs, then dies of a signal: the deregistration logs it and completes"
zt-sandbox systemctl-status hang
: >"$ZT_SYSTEMCTL_CALLS"
reset_log
run_tool_ending_hang -deregister -u "$ZT_ADMIN_DN" -p "$ZT_ADMIN_PASSWORD" -c O=acme
expect_status 0
expect_stdout ""
expect_stderr
expect_log \
  "ldap admin bind succeeded" \
  "Failed to disable telemetry server service. Retry." \
  "Successfully deregistered KVX telmetry server."
expect_systemctl_calls "disable kvx-telemetry.service"
expect_attr O=acme telemetry-server-info
expect_took 0 $((DEADLINE_S - 1))
expect_no_fake_left

e2e_done
