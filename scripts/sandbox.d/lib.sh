# shellcheck shell=bash disable=SC2034  # sourced; its names are used by the sourcing script
# Shared by scripts/sandbox and the zt-sandbox helper (sourced, not run):
# the fixed paths the program reads, the test accounts, the test
# certificates and the local server's identity files.
# Everything here is a throwaway test value that lives inside the sandbox.

# The program's fixed paths (they exist only inside the sandbox).
readonly ZT_LOG_DIR=/var/opt/orvane/log/telemetry
readonly ZT_LOG_FILE=$ZT_LOG_DIR/telemetry-zentari.log
readonly ZT_SERVER_CONFIG=/etc/opt/orvane/Zentari/conf/trel.conf
readonly ZT_SERVER_CERT=/etc/ssl/servercerts/servercert.pem
readonly ZT_TRUST_DIR=/etc/opt/orvane/certs
readonly ZT_CREDENTIAL_TOOL=/opt/orvane/proxymgmt/bin/tessaloc
readonly ZT_SERVICE_MANAGER=/usr/bin/systemctl

# Host names are <server>.acme.test; the short server name is what the
# configuration file names and what discovery connects to, so both resolve.
readonly ZT_TEST_DOMAIN=acme.test
# Server objects of tree.ldif.in that may play the local server.
readonly ZT_TEST_SERVERS=(srv1 srv2 srv3 srv4 srv10 srvx)
readonly ZT_TREE_NAME=ACME

# Reads ./accounts into ZT_ADMIN_DN, ZT_ADMIN_PASSWORD, ZT_PROXY_DN,
# ZT_PROXY_PASSWORD, ZT_CONFIG_DN, ZT_CONFIG_PASSWORD (the file is also read
# by the C++ test helper, so it stays plain key=value).
zt_load_accounts() {
  local file=$1 key value
  while IFS='=' read -r key value; do
    case $key in
      admin_dn) ZT_ADMIN_DN=$value ;;
      admin_password) ZT_ADMIN_PASSWORD=$value ;;
      proxy_dn) ZT_PROXY_DN=$value ;;
      proxy_password) ZT_PROXY_PASSWORD=$value ;;
      config_dn) ZT_CONFIG_DN=$value ;;
      config_password) ZT_CONFIG_PASSWORD=$value ;;
    esac
  done < <(grep -v '^#' "$file")
  export ZT_ADMIN_DN ZT_ADMIN_PASSWORD ZT_PROXY_DN ZT_PROXY_PASSWORD ZT_CONFIG_DN ZT_CONFIG_PASSWORD
}

# EC P-256 keys: a few milliseconds each, where RSA keys would dominate the
# sandbox's start-up time.
readonly ZT_KEY_ARGS=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)

# zt_new_ca BASE COMMON_NAME: a self-signed CA as BASE.pem and BASE.key.
zt_new_ca() {
  local base=$1 cn=$2
  openssl req -x509 "${ZT_KEY_ARGS[@]}" -keyout "$base.key" -out "$base.pem" -days 2 -subj "/CN=$cn" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}

# zt_issue_cert CA_BASE BASE COMMON_NAME [DNS_NAME...]: a server certificate
# signed by the CA, as BASE.pem and BASE.key. The DNS names go into the
# subject alternative name, which TLS clients check before the common name.
zt_issue_cert() {
  local ca=$1 base=$2 cn=$3
  shift 3
  local san="DNS:$cn" name
  for name in "$@"; do san+=",DNS:$name"; done
  openssl req -x509 "${ZT_KEY_ARGS[@]}" -keyout "$base.key" -out "$base.pem" -days 2 -subj "/CN=$cn" \
    -CA "$ca.pem" -CAkey "$ca.key" -addext basicConstraints=critical,CA:FALSE \
    -addext keyUsage=critical,digitalSignature -addext extendedKeyUsage=serverAuth \
    -addext "subjectAltName=$san" 2>/dev/null
}

# zt_write_local_identity STATE NAME CONTEXT: makes NAME the local server: the
# directory configuration file names it (in the dotted context CONTEXT, e.g.
# OU=servers.O=acme) and the server certificate carries NAME.acme.test.
zt_write_local_identity() {
  local state=$1 name=$2 context=$3
  mkdir -p "$(dirname "$ZT_SERVER_CONFIG")" "$(dirname "$ZT_SERVER_CERT")"
  printf 'trel.server-name=%s\ntrel.server-context=%s\nbase.tree-name=%s\n' \
    "$name" "$context" "$ZT_TREE_NAME" >"$ZT_SERVER_CONFIG"
  zt_issue_cert "$state/pki/trusted-ca" "$state/pki/local-server" "$name.$ZT_TEST_DOMAIN"
  # The program reads only the first PEM block: the certificate, no key.
  cp "$state/pki/local-server.pem" "$ZT_SERVER_CERT"
}

# The ldapi:// URL of the socket in STATE (slashes %-encoded as LDAP URLs want).
zt_ldapi_url() {
  local path=$1/ldapi
  printf 'ldapi://%s' "${path//\//%2F}"
}
