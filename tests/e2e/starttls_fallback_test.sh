#!/usr/bin/env bash
# Port 636 closed: every connection falls back to 389 and StartTLS, verified
# against the same trust folder and name, and the run succeeds.
source "$(dirname "$0")/lib.sh"
e2e_enter_sandbox --no-ldaps -- "$@"

NO_636='Failed to stablish connection over port: 636, err: LDAP Result Code 200 "Network Error": <any>'

step "register over StartTLS"
reset_log
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run_tool -register -u "$ZT_ADMIN_DN" -c O=acme
expect_status 0
expect_log \
  "KVX server dn $SRV1_DN" \
  "zentari server  $SRV1_DN" \
  "$NO_636" \
  "ldap admin bind succeeded" \
  "Successfully added telemetry to zentari"
expect_attr O=acme telemetry-server-info "$SRV1_DN"
# The directory saw the StartTLS request (and refuses binds without TLS).
grep -q 'EXT oid=1.3.6.1.4.1.1466.20037' "$ZT_SLAPD_LOG" || fail "slapd saw no StartTLS request"

step "search over StartTLS"
reset_log
run_tool -search
expect_status 0
expect_stdout "127.0.0.1:19000"
expect_log \
  "$NO_636" \
  "ldap admin bind succeeded" \
  "$NOT_FOUND $SRV1_DN" \
  "$NOT_FOUND OU=servers,O=acme" \
  "Telemetry server $SRV1_DN" \
  "Telemetry server 127.0.0.1" \
  "Telemetry server 127.0.0.1:19000" \
  "127.0.0.1:19000"

step "deregister over StartTLS"
reset_log
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run_tool -deregister -u "$ZT_ADMIN_DN" -c O=acme
expect_status 0
expect_log \
  "$NO_636" \
  "ldap admin bind succeeded" \
  "Successfully deregistered KVX telmetry server."
expect_attr O=acme telemetry-server-info
expect_systemctl_calls "disable kvx-telemetry.service"

step "wrong password over StartTLS: the bind error after the fallback line"
reset_log
ADMIN_PASSWD=wrong run_tool -register -u "$ZT_ADMIN_DN" -c O=acme
expect_status 1
expect_log \
  "KVX server dn $SRV1_DN" \
  "zentari server  $SRV1_DN" \
  "$NO_636" \
  "Bind failed for user: $ZT_ADMIN_DN, err: LDAP Result Code 49 \"Invalid Credentials\": " \
  "Failed to add telemetry to zentari LDAP Result Code 49 \"Invalid Credentials\": "

e2e_done
