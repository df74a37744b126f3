#!/usr/bin/env bash
# A server on port 636 that offers anonymous cipher suites only, and an
# OpenSSL configuration (OPENSSL_CONF) that allows them: OpenSSL's own client
# completes a handshake with that server without any certificate, the
# program does not. Its attempt ends in the handshake, the log says so, and
# no password reaches the server. The fallback to 389 and StartTLS then meets
# a directory whose certificate is not trusted, so every mode fails with
# status 1.
source "$(dirname "$0")/lib.sh"
e2e_enter_sandbox --no-ldaps --foreign-ca -- "$@"

NETWORK='LDAP Result Code 200 "Network Error"'
CONF=$E2E_TMP/openssl.cnf
SERVER_OUT=$E2E_TMP/s_server.out
cat >"$CONF" <<'EOF'
openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_configuration
[ssl_configuration]
system_default = tls_defaults
[tls_defaults]
CipherString = ALL:@SECLEVEL=0
EOF

# The server prints what it decrypts; its standard input stays open so that
# it keeps serving.
sleep 600 | openssl s_server -accept 636 -nocert -cipher 'aNULL:@SECLEVEL=0' -tls1_2 >"$SERVER_OUT" 2>&1 &
SERVER_PID=$!
for ((i = 0; i < 50; i++)); do
  grep -q '^ACCEPT' "$SERVER_OUT" 2>/dev/null && break
  sleep 0.1
done
grep -q '^ACCEPT' "$SERVER_OUT" || fail "openssl s_server did not start: $(cat "$SERVER_OUT")"

step "the configuration lets OpenSSL's own client through without a certificate"
echo zt-probe | OPENSSL_CONF=$CONF timeout 10 openssl s_client -connect 127.0.0.1:636 >"$E2E_TMP/s_client.out" 2>&1
grep -q 'no peer certificate available' "$E2E_TMP/s_client.out" ||
  fail "s_client saw a certificate or no handshake: $(cat "$E2E_TMP/s_client.out")"
grep -Eq 'Cipher is A(EC)?DH-' "$E2E_TMP/s_client.out" ||
  fail "s_client negotiated no anonymous suite: $(cat "$E2E_TMP/s_client.out")"

step "register: refused in the handshake, status 1"
reset_log
OPENSSL_CONF=$CONF ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run_tool -register -u "$ZT_ADMIN_DN" -c O=acme
expect_status 1
expect_stdout ""
expect_log \
  "KVX server dn $SRV1_DN" \
  "zentari server  $SRV1_DN" \
  "Failed to stablish connection over port: 636, err: $NETWORK: tls: <any>" \
  "Failed to connect, err: $NETWORK: TLS handshake failed (tls: certificate verify failed: <any>)" \
  "Failed to add telemetry to zentari $NETWORK: TLS handshake failed (tls: certificate verify failed: <any>)"

step "search: refused in the handshake, status 1"
reset_log
OPENSSL_CONF=$CONF run_tool -search
expect_status 1
expect_stdout ""
expect_log \
  "Failed to stablish connection over port: 636, err: $NETWORK: tls: <any>" \
  "Failed to connect, err: $NETWORK: TLS handshake failed (tls: certificate verify failed: <any>)" \
  "Error getting ldap connection  $NETWORK: TLS handshake failed (tls: certificate verify failed: <any>)"

step "the server decrypted the probe and nothing of the program's"
grep -q '^zt-probe$' "$SERVER_OUT" || fail "the server never showed the probe: $(cat "$SERVER_OUT")"
[ "$(grep -c 'no shared cipher' "$SERVER_OUT")" = 2 ] ||
  fail "the server did not refuse both of the program's handshakes: $(cat "$SERVER_OUT")"
for secret in "$ZT_ADMIN_PASSWORD" "$ZT_PROXY_PASSWORD"; do
  ! grep -qF "$secret" "$SERVER_OUT" || fail "a password reached the anonymous server"
done

kill "$SERVER_PID"
e2e_done
