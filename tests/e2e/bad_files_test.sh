#!/usr/bin/env bash
# shellcheck disable=SC2034  # STATUS and E2E_LAST are read by lib.sh
# Local files an administrator may have mangled: a log path that is a
# folder, a symbolic link, a FIFO, a hard link or another user's file, a new
# log under a umask that would let anyone write it, an existing one anyone
# may write (a run as root takes that away and goes on), NUL bytes and an
# over-long line in the directory configuration, a certificate in binary
# (DER) form where PEM is expected, trust-folder entries that cannot be read.
# Each ends the run with its own error and status, never with a crash, a
# hang or a connection that should not be.
source "$(dirname "$0")/lib.sh"
e2e_enter_sandbox -- "$@"

readonly CONF=/etc/opt/orvane/Zentari/conf/trel.conf
readonly CERT=/etc/ssl/servercerts/servercert.pem
readonly TRUST=/etc/opt/orvane/certs
readonly UNPRIVILEGED=65534
HEAD=("KVX server dn $SRV1_DN" "zentari server  $SRV1_DN")
cp "$CONF" "$E2E_TMP/trel.conf"
cp "$CERT" "$E2E_TMP/servercert.pem"
cp "$TRUST/ca.pem" "$E2E_TMP/ca.pem"

register() {
  ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run_tool -register -u "$ZT_ADMIN_DN" -c O=acme
}

# expect_refused_by_both_attempts ERROR: the two connection attempts of a
# registration fail with ERROR and nothing is written.
expect_refused_by_both_attempts() {
  expect_status 1
  expect_stdout ""
  expect_stderr
  expect_log "${HEAD[@]}" \
    "Failed to stablish connection over port: 636, err: $1" \
    "Failed to connect, err: $1" \
    "Failed to add telemetry to zentari $1"
  expect_attr O=acme telemetry-server-info
}

step "the log path is a folder: status 1 before anything else"
reset_log
mkdir "$ZT_LOG_FILE"
for args in "" "-h" "-register"; do
  # shellcheck disable=SC2086 # an empty $args stands for no arguments
  run_tool $args
  expect_status 1
  expect_stdout ""
  expect_stderr "Failed to open log file. open $ZT_LOG_FILE: is a directory"
done
rmdir "$ZT_LOG_FILE"

step "a symbolic link at the log path: status 1, the link's target neither written nor created"
echo "not the log" >"$E2E_TMP/target"
for target in "$E2E_TMP/target" "$E2E_TMP/absent"; do
  ln -s "$target" "$ZT_LOG_FILE"
  for args in "" "-h" "-register"; do
    # shellcheck disable=SC2086 # an empty $args stands for no arguments
    run_tool $args
    expect_status 1
    expect_stdout ""
    expect_stderr "Failed to open log file. open $ZT_LOG_FILE: too many levels of symbolic links"
  done
  rm "$ZT_LOG_FILE"
done
[ "$(cat "$E2E_TMP/target")" = "not the log" ] || fail "the link's target was written to"
[ ! -e "$E2E_TMP/absent" ] || fail "the link's target was created"

step "a FIFO at the log path: status 1"
mkfifo "$ZT_LOG_FILE"
run_tool -h
expect_status 1
expect_stdout ""
expect_stderr "Failed to open log file. open $ZT_LOG_FILE: not a regular file"
rm "$ZT_LOG_FILE"

step "a hard link at the log path: status 1, the other file untouched"
# In the log's own folder: a hard link cannot cross file systems.
OTHER_FILE=$(dirname "$ZT_LOG_FILE")/other-file
echo "root's other file" >"$OTHER_FILE"
ln "$OTHER_FILE" "$ZT_LOG_FILE"
for args in "" "-register"; do
  # shellcheck disable=SC2086 # an empty $args stands for no arguments
  run_tool $args
  expect_status 1
  expect_stdout ""
  expect_stderr "Failed to open log file. open $ZT_LOG_FILE: has more than one link"
done
[ "$(cat "$OTHER_FILE")" = "root's other file" ] || fail "the other file was written to"
rm "$ZT_LOG_FILE" "$OTHER_FILE"

step "a log another user owns, in a run as root: status 1, the file untouched"
echo "their line" >"$ZT_LOG_FILE"
chown "$UNPRIVILEGED:$UNPRIVILEGED" "$ZT_LOG_FILE"
run_tool -h
expect_status 1
expect_stdout ""
expect_stderr "Failed to open log file. open $ZT_LOG_FILE: not owned by root"
[ "$(cat "$ZT_LOG_FILE")" = "their line" ] || fail "the other user's file was written to"
rm "$ZT_LOG_FILE"

step "a new log under umask 0 or 077: mode 0644 all the same"
for mask in 0 077; do
  reset_log
  saved_mask=$(umask)
  umask "$mask"
  run_tool
  umask "$saved_mask"
  expect_status 0
  mode=$(stat -c %a "$ZT_LOG_FILE")
  [ "$mode" = 644 ] || fail "under umask $mask the new log has mode $mode, expected 644"
done

step "an existing log anyone may write, in a run as root: the run's entries follow the old, and mode 0644 after it"
reset_log
echo "2026/01/02 03:04:05 an earlier run" >"$ZT_LOG_FILE"
chmod 666 "$ZT_LOG_FILE"
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run_tool -register -u "$ZT_ADMIN_DN"
expect_status 1
expect_log "an earlier run" "Missing parameters" "$USAGE_LINE"
mode=$(stat -c %a "$ZT_LOG_FILE")
[ "$mode" = 644 ] || fail "the log that anyone could write has mode $mode after the run, expected 644"

step "a NUL byte in the configured server name: discovery connects nowhere"
printf 'trel.server-name=srv1\0.evil\ntrel.server-context=OU=servers.O=acme\nbase.tree-name=ACME\n' >"$CONF"
reset_log
run_tool -search
expect_status 1
expect_stdout ""
expect_log \
  'Failed to stablish connection over port: 636, err: LDAP Result Code 200 "Network Error": dial tcp: address srv1\x00.evil:636: NUL byte in address' \
  'Error getting ldap connection  LDAP Result Code 200 "Network Error": dial tcp: address srv1\x00.evil:389: NUL byte in address'
grep -q "ACCEPT from IP" "$ZT_SLAPD_LOG" && fail "a connection reached the directory"
cp "$E2E_TMP/trel.conf" "$CONF"

step "a 64 KiB line in the configuration: search fails silently, register logs why"
{
  cat "$E2E_TMP/trel.conf"
  head -c 65536 /dev/zero | tr '\0' x
  echo
} >"$CONF"
reset_log
run_tool -search
expect_status 1
expect_log
reset_log
register
expect_status 1
expect_log "Failed to derive the local server DN: server DN not available: Failed to get server FDN from trel.conf, error while reading file = line too long"
expect_attr O=acme telemetry-server-info
cp "$E2E_TMP/trel.conf" "$CONF"

step "the server certificate in binary (DER) form"
openssl x509 -in "$E2E_TMP/servercert.pem" -outform DER -out "$CERT"
reset_log
register
expect_status 1
expect_log "Error while parsing client cert no PEM data found in $CERT" "${HEAD[@]}" \
  "Failed to stablish connection over port: 636, err: no PEM data found in $CERT" \
  "Failed to connect, err: no PEM data found in $CERT" \
  "Failed to add telemetry to zentari no PEM data found in $CERT"
expect_attr O=acme telemetry-server-info
reset_log
run_tool -search
expect_status 1
expect_log \
  "Failed to stablish connection over port: 636, err: no PEM data found in $CERT" \
  "Failed to connect, err: no PEM data found in $CERT" \
  "Error getting ldap connection  no PEM data found in $CERT"
cp "$E2E_TMP/servercert.pem" "$CERT"

step "the trusted CA in binary (DER) form adds no root: the directory is not trusted"
openssl x509 -in "$E2E_TMP/ca.pem" -outform DER -out "$TRUST/ca.pem"
reset_log
register
expect_status 1
expect_log "${HEAD[@]}" \
  'Failed to stablish connection over port: 636, err: LDAP Result Code 200 "Network Error": tls: certificate verify failed: <any>' \
  'Failed to connect, err: LDAP Result Code 200 "Network Error": TLS handshake failed (tls: certificate verify failed: <any>)' \
  'Failed to add telemetry to zentari LDAP Result Code 200 "Network Error": TLS handshake failed (<any>)'
expect_attr O=acme telemetry-server-info
cp "$E2E_TMP/ca.pem" "$TRUST/ca.pem"

step "a trust-folder entry that is a dangling link"
ln -s /nowhere "$TRUST/zz-gone"
reset_log
register
expect_refused_by_both_attempts "open $TRUST/zz-gone: no such file or directory"
rm "$TRUST/zz-gone"

step "a trust-folder entry this user may not read"
cp "$E2E_TMP/ca.pem" "$TRUST/other.pem"
chmod 000 "$TRUST/other.pem"
reset_log
: >"$ZT_LOG_FILE"
chmod 666 "$ZT_LOG_FILE"
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD setpriv --reuid="$UNPRIVILEGED" --regid="$UNPRIVILEGED" --clear-groups \
  "$ZT_TOOL" -register -u "$ZT_ADMIN_DN" -c O=acme <"/dev/null" >"$E2E_TMP/stdout" 2>"$E2E_TMP/stderr"
STATUS=$?
E2E_LAST="$(basename "$ZT_TOOL") -register (as user $UNPRIVILEGED)"
expect_refused_by_both_attempts "open $TRUST/other.pem: permission denied"
rm "$TRUST/other.pem"

step "with every file restored the registration goes through"
reset_log
register
expect_status 0
expect_attr O=acme telemetry-server-info "$SRV1_DN"

e2e_done
