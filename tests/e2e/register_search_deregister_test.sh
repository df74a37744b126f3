#!/usr/bin/env bash
# The whole life of a registration against the real directory: srv1
# registers itself on O=acme, srv3 three OUs further down finds it, then
# the registration is removed and the local telemetry service disabled.
source "$(dirname "$0")/lib.sh"
e2e_enter_sandbox -- "$@"

step "register srv1 on O=acme (TLS on 636, administrator)"
reset_log
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run_tool -register -u "$ZT_ADMIN_DN" -c O=acme
expect_status 0
expect_stdout ""
expect_stderr
expect_log \
  "KVX server dn $SRV1_DN" \
  "zentari server  $SRV1_DN" \
  "ldap admin bind succeeded" \
  "Successfully added telemetry to zentari"
expect_attr O=acme telemetry-server-info "$SRV1_DN"

step "register again: the same value is written once more"
reset_log
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run_tool -register -u "$ZT_ADMIN_DN" -c O=acme
expect_status 0
expect_attr O=acme telemetry-server-info "$SRV1_DN"

step "search from srv3, three OUs below O=acme (proxy user from tessaloc)"
zt-sandbox local srv3 "$SRV3_CONTEXT"
reset_log
run_tool -search
expect_status 0
expect_stdout "127.0.0.1:19000"
expect_stderr
expect_log \
  "ldap admin bind succeeded" \
  "$NOT_FOUND $SRV3_DN" \
  "$NOT_FOUND OU=rack,OU=lab,OU=eng,O=acme" \
  "$NOT_FOUND OU=lab,OU=eng,O=acme" \
  "$NOT_FOUND OU=eng,O=acme" \
  "Telemetry server $SRV1_DN" \
  "Telemetry server 127.0.0.1" \
  "Telemetry server 127.0.0.1:19000" \
  "127.0.0.1:19000"
expect_tessaloc_calls "username dummy reader" "password dummy reader"
expect_systemctl_calls

step "search and deregister together: only the search runs"
reset_log
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run_tool -deregister -search -u "$ZT_ADMIN_DN" -c O=acme
expect_status 0
expect_stdout "127.0.0.1:19000"
expect_attr O=acme telemetry-server-info "$SRV1_DN"
expect_systemctl_calls

step "deregister O=acme (local machine, password from -p)"
reset_log
run_tool -deregister -u "$ZT_ADMIN_DN" -p "$ZT_ADMIN_PASSWORD" -c O=acme
expect_status 0
expect_stdout ""
expect_stderr
expect_log \
  "ldap admin bind succeeded" \
  "Successfully deregistered KVX telmetry server."
expect_attr O=acme telemetry-server-info
expect_systemctl_calls "disable kvx-telemetry.service"

step "search after the deregistration finds nothing"
reset_log
run_tool -search
expect_status 1
expect_stdout ""

step "register and deregister in one run: written, removed, service disabled"
: >"$ZT_SYSTEMCTL_CALLS"
reset_log
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run_tool -deregister -register -u "$ZT_ADMIN_DN" -c OU=eng,O=acme
expect_status 0
expect_log \
  "KVX server dn $SRV3_DN" \
  "zentari server  $SRV3_DN" \
  "ldap admin bind succeeded" \
  "Successfully added telemetry to zentari" \
  "ldap admin bind succeeded" \
  "Successfully deregistered KVX telmetry server."
expect_attr OU=eng,O=acme telemetry-server-info
expect_systemctl_calls "disable kvx-telemetry.service"

e2e_done
