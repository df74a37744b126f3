#!/usr/bin/env bash
# The directory's schema does not know "telemetry-server-info" yet: the
# registration meets the real result code 17, waits and retries, and
# succeeds once the attribute type is added to cn=config.
source "$(dirname "$0")/lib.sh"
e2e_enter_sandbox --no-telemetry-schema -- "$@"

# Bounds for waiting on the program; it retries every 5 s.
readonly FIRST_ATTEMPT_WAIT=20
readonly RETRY_LINE='Failed to update entry:O=acme, retry after 5 sec, err:LDAP Result Code 17 "Undefined Attribute Type": telemetry-server-info: attribute type undefined'

# wait_for_log_line TEXT SECONDS: true once a log entry ends with TEXT.
wait_for_log_line() {
  local text=$1 deadline=$((SECONDS + $2))
  while [ "$SECONDS" -lt "$deadline" ]; do
    grep -qF -- "$text" "$ZT_LOG_FILE" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}

# The stamp of the log entry that holds TEXT, in seconds since the epoch.
log_time_of() {
  local stamp
  stamp=$(grep -F -- "$1" "$ZT_LOG_FILE" | head -n1 | cut -c1-19)
  date -d "${stamp//\//-}" +%s
}

step "register while the schema lacks the attribute; add it after the first refusal"
reset_log
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD "$ZT_TOOL" -register -u "$ZT_ADMIN_DN" -c O=acme \
  </dev/null >"$E2E_TMP/stdout" 2>"$E2E_TMP/stderr" &
tool_pid=$!
if wait_for_log_line "retry after 5 sec" "$FIRST_ATTEMPT_WAIT"; then
  zt-sandbox add-schema || fail "could not add the attribute type to cn=config"
else
  fail "no retry line within ${FIRST_ATTEMPT_WAIT}s"
fi
wait "$tool_pid"
STATUS=$?
E2E_LAST="zentari-register-tool -register (schema arriving late)"
expect_status 0
expect_stdout ""
expect_log \
  "KVX server dn $SRV1_DN" \
  "zentari server  $SRV1_DN" \
  "ldap admin bind succeeded" \
  "$RETRY_LINE" \
  "Successfully added telemetry to zentari"
expect_attr O=acme telemetry-server-info "$SRV1_DN"
# The second attempt came after the pause, not at once (stamps have whole
# seconds, hence the margin).
if [ "$STATUS" = 0 ]; then
  pause=$(($(log_time_of "Successfully added") - $(log_time_of "retry after 5 sec")))
  [ "$pause" -ge 4 ] && [ "$pause" -le 15 ] || fail "second attempt ${pause}s after the first, expected about 5"
fi

e2e_done
