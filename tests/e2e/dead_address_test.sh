#!/usr/bin/env bash
# A dead address first: the directory's name resolves first to an address
# that never answers (frames to it vanish on a link inside the sandbox), then
# to the directory. Register, search and deregister each succeed as usual,
# with the usual log lines: the dead address costs one attempt delay while
# the next address is tried beside it, not the connect limit (60 s on 636,
# again on 389, and the run failing). Once each with the dead and the live
# address IPv4, both IPv6, and a dead IPv6 address before a live IPv4 one.
# A deregistration alone connects to the local machine (only the register
# mode reads the local server's name), so it is run together with a
# registration here, which makes it dial the name too.
source "$(dirname "$0")/lib.sh"
e2e_enter_sandbox -- "$@"

# The TCP connects begun in the sandbox's network namespace so far (the
# kernel's ActiveOpens, counted as a SYN leaves): the program is the only
# one here that connects over TCP.
active_opens() {
  awk '$1 == "Tcp:" && $6 ~ /^[0-9]+$/ { print $6 }' /proc/net/snmp
}

# run_racing N ARG...: run_tool, expecting N directory connections, each
# made of two connects: to the dead address and to the directory.
run_racing() {
  local connections=$1 before opened
  shift
  before=$(active_opens)
  run_tool "$@"
  opened=$(($(active_opens) - before))
  [ "$opened" = $((2 * connections)) ] ||
    fail "${E2E_LAST:-}: $opened TCP connects, expected $((2 * connections)) (the dead address and the directory, per connection)"
}

for round in "10.77.0.99 127.0.0.1" "fd00:77::99 ::1" "fd00:77::99 127.0.0.1"; do
  read -r dead live <<<"$round"
  step "$dead (dead) then $live: register"
  zt-sandbox resolve-to "$dead" "$live" || fail "zt-sandbox resolve-to $dead $live"
  : >"$ZT_SYSTEMCTL_CALLS"
  reset_log
  ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run_racing 1 -register -u "$ZT_ADMIN_DN" -c O=acme
  expect_status 0
  expect_stdout ""
  expect_log \
    "KVX server dn $SRV1_DN" \
    "zentari server  $SRV1_DN" \
    "ldap admin bind succeeded" \
    "Successfully added telemetry to zentari"
  expect_attr O=acme telemetry-server-info "$SRV1_DN"

  step "$dead (dead) then $live: search"
  reset_log
  run_racing 1 -search
  expect_status 0
  expect_stdout "127.0.0.1:19000"
  expect_log \
    "ldap admin bind succeeded" \
    "$NOT_FOUND $SRV1_DN" \
    "$NOT_FOUND OU=servers,O=acme" \
    "Telemetry server $SRV1_DN" \
    "Telemetry server 127.0.0.1" \
    "Telemetry server 127.0.0.1:19000" \
    "127.0.0.1:19000"

  step "$dead (dead) then $live: register and deregister in one run"
  reset_log
  ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run_racing 2 -deregister -register -u "$ZT_ADMIN_DN" -c O=acme
  expect_status 0
  expect_stdout ""
  expect_log \
    "KVX server dn $SRV1_DN" \
    "zentari server  $SRV1_DN" \
    "ldap admin bind succeeded" \
    "Successfully added telemetry to zentari" \
    "ldap admin bind succeeded" \
    "Successfully deregistered KVX telmetry server."
  expect_attr O=acme telemetry-server-info
  expect_systemctl_calls "disable kvx-telemetry.service"
done

e2e_done
