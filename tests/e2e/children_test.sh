#!/usr/bin/env bash
# shellcheck disable=SC2034  # STATUS and E2E_LAST are read by lib.sh
# The programs the tool runs, the credential tool (search) and the service
# manager (deregister), get nothing of its secrets and cannot hold it up.
# Neither sees ADMIN_PASSWD, though the rest of the environment reaches
# them. A credential tool that answers but leaves a process holding its
# output does not delay the answer. A credential tool or a service manager
# that never ends, ignoring SIGTERM, is ended after the 30-second deadline
# and its grace, and the run goes on as after any failure of that program:
# the search ends with status 1, the deregistration logs the failed disable
# and completes. No process of the fakes is left behind.
source "$(dirname "$0")/lib.sh"
e2e_enter_sandbox -- "$@"

# kProgramDeadline and kProgramKillGrace of telemetry/base/process.hpp.
readonly DEADLINE_S=30
readonly GRACE_S=2
# What a run may take beyond them on a busy machine (TLS, binds, searches).
readonly SLACK_S=10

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

step "a credential tool that never ends: the search fails after the deadline"
zt-sandbox tessaloc hang
: >"$ZT_TESSALOC_CALLS"
reset_log
timed_run -search
expect_status 1
expect_stdout ""
expect_stderr
expect_log  # a failed credential tool leaves no line, as any failure of it
expect_tessaloc_calls "username dummy reader"
expect_took "$DEADLINE_S" $((DEADLINE_S + GRACE_S + SLACK_S))
expect_no_fake_left
zt-sandbox tessaloc ok

step "a service manager that never ends: the deregistration logs it and completes"
zt-sandbox systemctl-status hang
: >"$ZT_SYSTEMCTL_CALLS"
reset_log
timed_run -deregister -u "$ZT_ADMIN_DN" -p "$ZT_ADMIN_PASSWORD" -c O=acme
expect_status 0
expect_stdout ""
expect_stderr
expect_log \
  "ldap admin bind succeeded" \
  "Failed to disable telemetry server service. Retry." \
  "Successfully deregistered KVX telmetry server."
expect_systemctl_calls "disable kvx-telemetry.service"
expect_attr O=acme telemetry-server-info
expect_took "$DEADLINE_S" $((DEADLINE_S + GRACE_S + SLACK_S))
expect_no_fake_left

e2e_done
