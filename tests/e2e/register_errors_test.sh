#!/usr/bin/env bash
# Writes the directory refuses, and a service manager that fails: each is
# logged with the directory's own answer and ends as the command promises.
source "$(dirname "$0")/lib.sh"
e2e_enter_sandbox -- "$@"

HEAD=("KVX server dn $SRV1_DN" "zentari server  $SRV1_DN")

step "wrong administrator password: the bind is refused, nothing is sent"
reset_log
ADMIN_PASSWD=wrong run_tool -register -u "$ZT_ADMIN_DN" -c O=acme
expect_status 1
expect_log "${HEAD[@]}" \
  "Bind failed for user: $ZT_ADMIN_DN, err: LDAP Result Code 49 \"Invalid Credentials\": " \
  "Failed to add telemetry to zentari LDAP Result Code 49 \"Invalid Credentials\": "
expect_attr O=acme telemetry-server-info

step "a user without write rights: refused at once, no retry"
reset_log
ADMIN_PASSWD=$ZT_PROXY_PASSWORD run_tool -register -u "$ZT_PROXY_DN" -c O=acme
expect_status 1
expect_log "${HEAD[@]}" \
  "ldap admin bind succeeded" \
  "Failed to add telemetry to zentari LDAP Result Code 50 \"Insufficient Access Rights\": "
expect_attr O=acme telemetry-server-info

step "a context that names no entry"
reset_log
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run_tool -register -u "$ZT_ADMIN_DN" -c OU=nowhere,O=acme
expect_status 1
expect_log "${HEAD[@]}" \
  "ldap admin bind succeeded" \
  "Failed to add telemetry to zentari LDAP Result Code 32 \"No Such Object\": "

step "deregister where nothing is registered: the directory's answer, no service call"
reset_log
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run_tool -deregister -u "$ZT_ADMIN_DN" -c OU=eng,O=acme
expect_status 1
expect_log \
  "ldap admin bind succeeded" \
  "Failed to delete wendo information to Zentari, entry:OU=eng,O=acme, err: LDAP Result Code 16 \"No Such Attribute\": modify/delete: telemetry-server-info: no such attribute" \
  "Failed to deregister telemetry server."
expect_systemctl_calls

step "the service manager fails: logged, not retried, still success"
zt-sandbox set OU=eng,O=acme telemetry-server-info "$SRV1_DN"
zt-sandbox systemctl-status 1
reset_log
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run_tool -deregister -u "$ZT_ADMIN_DN" -c OU=eng,O=acme
expect_status 0
expect_log \
  "ldap admin bind succeeded" \
  "Failed to disable telemetry server service. Retry." \
  "Successfully deregistered KVX telmetry server."
expect_attr OU=eng,O=acme telemetry-server-info
expect_systemctl_calls "disable kvx-telemetry.service"
zt-sandbox systemctl-status 0

step "the directory's certificate lacks the local server's name: both attempts refused"
echo "127.0.0.1 stranger stranger.acme.test" >>/etc/hosts
zt-sandbox local stranger OU=servers.O=acme
reset_log
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run_tool -register -u "$ZT_ADMIN_DN" -c O=acme
expect_status 1
expect_log \
  "KVX server dn CN=stranger,OU=servers,O=acme" \
  "zentari server  CN=stranger,OU=servers,O=acme" \
  'Failed to stablish connection over port: 636, err: LDAP Result Code 200 "Network Error": <any>' \
  'Failed to connect, err: LDAP Result Code 200 "Network Error": TLS handshake failed (<any>)' \
  'Failed to add telemetry to zentari LDAP Result Code 200 "Network Error": TLS handshake failed (<any>)'
expect_attr O=acme telemetry-server-info

e2e_done
