#!/usr/bin/env bash
# The directory's certificate comes from a CA that is not in the trust
# folder: the direct TLS attempt and the StartTLS upgrade both refuse it,
# nothing is written and every mode fails with status 1.
source "$(dirname "$0")/lib.sh"
e2e_enter_sandbox --foreign-ca -- "$@"

NETWORK='LDAP Result Code 200 "Network Error"'

step "register is refused"
reset_log
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run_tool -register -u "$ZT_ADMIN_DN" -c O=acme
expect_status 1
expect_stdout ""
expect_log \
  "KVX server dn $SRV1_DN" \
  "zentari server  $SRV1_DN" \
  "Failed to stablish connection over port: 636, err: $NETWORK: <any>" \
  "Failed to connect, err: $NETWORK: TLS handshake failed (<any>)" \
  "Failed to add telemetry to zentari $NETWORK: TLS handshake failed (<any>)"
expect_attr O=acme telemetry-server-info
# No bind came over the network (the harness's own binds use the local
# socket): slapd logs each connection's peer, then its operations.
network_binds=$(awk '/ACCEPT from IP=/ { match($0, /conn=[0-9]+ /); net[substr($0, RSTART, RLENGTH)] = 1 }
  / BIND / { match($0, /conn=[0-9]+ /); if (substr($0, RSTART, RLENGTH) in net) print }' "$ZT_SLAPD_LOG")
[ -z "$network_binds" ] || fail "a bind reached slapd despite the untrusted certificate: $network_binds"

step "search is refused"
zt-sandbox set O=acme telemetry-server-info "$SRV1_DN"
reset_log
run_tool -search
expect_status 1
expect_stdout ""
expect_log \
  "Failed to stablish connection over port: 636, err: $NETWORK: <any>" \
  "Failed to connect, err: $NETWORK: TLS handshake failed (<any>)" \
  "Error getting ldap connection  $NETWORK: TLS handshake failed (<any>)"

step "deregister is refused and the service stays enabled"
reset_log
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run_tool -deregister -u "$ZT_ADMIN_DN" -c O=acme
expect_status 1
expect_log \
  "Failed to stablish connection over port: 636, err: $NETWORK: <any>" \
  "Failed to connect, err: $NETWORK: TLS handshake failed (<any>)" \
  "Failed to deregister telemetry server."
expect_attr O=acme telemetry-server-info "$SRV1_DN"
expect_systemctl_calls

e2e_done
