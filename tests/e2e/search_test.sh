#!/usr/bin/env bash
# Discovery against the real directory: the walk up from the local server,
# the choice of the registered server's address, the empty answer (status
# 2), failures (status 1) and the credential tool's part. Registrations are
# written here with the administrator's ldapmodify, not by the program.
source "$(dirname "$0")/lib.sh"
e2e_enter_sandbox -- "$@"

SERVERS=OU=servers,O=acme

step "no container carries a registration: status 1, one line per level"
reset_log
run_tool -search
expect_status 1
expect_stdout ""
expect_stderr
expect_log \
  "ldap admin bind succeeded" \
  "$NOT_FOUND $SRV1_DN" \
  "$NOT_FOUND $SERVERS" \
  "$NOT_FOUND O=acme"

step "the registered server has non-URL addresses only: status 2"
zt-sandbox set O=acme telemetry-server-info "CN=srvx,$SERVERS"
reset_log
run_tool -search
expect_status 2
expect_stdout ""
expect_log \
  "ldap admin bind succeeded" \
  "$NOT_FOUND $SRV1_DN" \
  "$NOT_FOUND $SERVERS" \
  "Telemetry server CN=srvx,$SERVERS" \
  "Telemetry server "

step "an address that is no host: status 2, nothing printed, the value logged"
# What a directory could hold to write to the terminal of whoever runs the
# search, and a second line to a script that reads the answer.
hostile=$(printf '13#ldap://\033]0;owned\a\033[2J 10.0.0.5\nEVIL=1 # :389' | base64 -w0)
printf 'dn: CN=srvx,%s\nchangetype: modify\nreplace: networkAddress\nnetworkAddress:: %s\n' "$SERVERS" "$hostile" |
  ldapmodify -H "$ZT_LDAPI" -x -D "$ZT_ADMIN_DN" -w "$ZT_ADMIN_PASSWORD" >/dev/null ||
  fail "could not write the address"
reset_log
run_tool -search
expect_status 2
expect_stdout ""
expect_log \
  "ldap admin bind succeeded" \
  "$NOT_FOUND $SRV1_DN" \
  "$NOT_FOUND $SERVERS" \
  "Telemetry server CN=srvx,$SERVERS" \
  'Telemetry server address rejected: 13#ldap://\x1b]0;owned\x07\x1b[2J 10.0.0.5\nEVIL=1 # :389' \
  "Telemetry server "
zt-sandbox clear "CN=srvx,$SERVERS" networkAddress

step "the nearest registration wins; NUL bytes in the address are dropped"
zt-sandbox set "$SERVERS" telemetry-server-info "CN=srv2,$SERVERS"
reset_log
run_tool -search
expect_status 0
expect_stdout "127.0.0.2:19000"
expect_log \
  "ldap admin bind succeeded" \
  "$NOT_FOUND $SRV1_DN" \
  "Telemetry server CN=srv2,$SERVERS" \
  "Telemetry server 127.0.0.2" \
  "Telemetry server 127.0.0.2:19000" \
  "127.0.0.2:19000"

# The search found srv2 and wrote its answer, which standard output did not
# take: the whole walk is logged, then why the answer was lost; status 1.
expect_undelivered() {
  expect_status 1
  expect_stderr
  expect_log \
    "ldap admin bind succeeded" \
    "$NOT_FOUND $SRV1_DN" \
    "Telemetry server CN=srv2,$SERVERS" \
    "Telemetry server 127.0.0.2" \
    "Telemetry server 127.0.0.2:19000" \
    "127.0.0.2:19000" \
    "Failed to write the telemetry server address to standard output: $1"
}

# An answer that never reached the caller is no answer: a script's
# `addr=$(zentari-register-tool -search) && use "$addr"` must not go on.
step "standard output on a full disk: status 1, the answer and the reason logged"
reset_log
"$ZT_TOOL" -search </dev/null >/dev/full 2>"$E2E_TMP/stderr"
STATUS=$?
E2E_LAST="$(basename "$ZT_TOOL") -search >/dev/full"
expect_undelivered "no space left on device"

step "standard output on a pipe whose reader has gone: status 1, not ended by SIGPIPE"
# A FIFO opened for reading and writing, then for writing, then closed for
# reading: no reader is left, so the first write fails, whatever the timing.
mkfifo "$E2E_TMP/gone"
exec 3<>"$E2E_TMP/gone" 4>"$E2E_TMP/gone" 3<&-
reset_log
"$ZT_TOOL" -search </dev/null >&4 2>"$E2E_TMP/stderr"
STATUS=$?
exec 4>&-
rm -f "$E2E_TMP/gone"
E2E_LAST="$(basename "$ZT_TOOL") -search | (gone)"
expect_undelivered "broken pipe"
zt-sandbox clear "$SERVERS" telemetry-server-info

step "the first ldap: address counts, after non-URL and ldaps: ones"
zt-sandbox set O=acme telemetry-server-info "$SRV1_DN"
zt-sandbox local srv4 DC=dev.C=DE.L=north.OU=eng.O=acme
reset_log
run_tool -search
expect_status 0
expect_stdout "127.0.0.1:19000"

step "the walk passes domain, country and locality containers"
zt-sandbox set L=north,OU=eng,O=acme telemetry-server-info CN=srv3,OU=rack,OU=lab,OU=eng,O=acme
reset_log
run_tool -search
expect_status 0
expect_stdout "127.0.0.3:19000"
expect_log \
  "ldap admin bind succeeded" \
  "$NOT_FOUND CN=srv4,DC=dev,C=DE,L=north,OU=eng,O=acme" \
  "$NOT_FOUND DC=dev,C=DE,L=north,OU=eng,O=acme" \
  "$NOT_FOUND C=DE,L=north,OU=eng,O=acme" \
  "Telemetry server $SRV3_DN" \
  "Telemetry server 127.0.0.3" \
  "Telemetry server 127.0.0.3:19000" \
  "127.0.0.3:19000"
zt-sandbox clear L=north,OU=eng,O=acme telemetry-server-info
zt-sandbox local srv1 OU=servers.O=acme

step "the registered DN names no entry: status 1, the levels above are not searched"
zt-sandbox set "$SERVERS" telemetry-server-info CN=ghost,O=acme
reset_log
run_tool -search
expect_status 1
expect_stdout ""
expect_log \
  "ldap admin bind succeeded" \
  "$NOT_FOUND $SRV1_DN" \
  "Telemetry server CN=ghost,O=acme" \
  "Telemetry server " \
  'Telemetry server error LDAP Result Code 32 "No Such Object": '

step "the registered DN names no server object: status 1"
zt-sandbox set "$SERVERS" telemetry-server-info "$ZT_ADMIN_DN"
reset_log
run_tool -search
expect_status 1
expect_log \
  "ldap admin bind succeeded" \
  "$NOT_FOUND $SRV1_DN" \
  "Telemetry server $ZT_ADMIN_DN" \
  "Telemetry server " \
  "Telemetry server error Updated entry networkAddress not found"
zt-sandbox clear "$SERVERS" telemetry-server-info

step "the credential tool fails: status 1 and no log line"
zt-sandbox tessaloc fail
: >"$ZT_TESSALOC_CALLS"
reset_log
run_tool -search
expect_status 1
expect_stdout ""
expect_log
expect_tessaloc_calls "username dummy reader"

step "the credential tool prints nothing: no second call, no bind"
zt-sandbox tessaloc empty
: >"$ZT_TESSALOC_CALLS"
reset_log
run_tool -search
expect_status 1
expect_log "Error getting ldap connection  Incomplete ldap creds provided"
expect_tessaloc_calls "username dummy reader"
zt-sandbox tessaloc ok

e2e_done
