#!/usr/bin/env bash
# scripts/check-layers sees every form of include. On a scratch copy of the
# tree (the rules, the checker, telemetry/ and the test helpers), the copy as
# it is passes; then each row adds one include to one file, for that row alone,
# and the checker must end with the status of the row and name the file,
# the line and the reason. The rows that must fail are includes the build
# once compiled or the checker once missed: relative ones that leave their
# folder, angle-bracketed ones, a test reaching a layer above its own.
# Run: bash tests/check_layers_test.sh
set -uo pipefail

readonly REPO=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d /tmp/zt-check-layers.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failed=0

fail() {
  echo "FAIL: $*"
  failed=1
}

# copy_tree: $scratch/tree as the repository's files are now.
copy_tree() {
  mkdir -p "$scratch/tree/scripts" "$scratch/tree/tests"
  cp "$REPO/layers.conf" "$scratch/tree/"
  cp "$REPO/scripts/check-layers" "$scratch/tree/scripts/"
  cp -r "$REPO/telemetry" "$scratch/tree/"
  cp -r "$REPO/tests/support" "$scratch/tree/tests/"
}

# Each row: status FILE INCLUDE-LINE REASON (the end of the reported line;
# empty for a row that must pass).
rows=(
  '1|telemetry/base/error.cpp|#include "../ldap/result_codes.hpp"|(a relative include leaves its folder: name telemetry/ldap/result_codes.hpp from the top of the tree)'
  '1|telemetry/zentari-register-tool/cli.cpp|#include "../zentari/paths.hpp"|(a relative include leaves its folder: name telemetry/zentari/paths.hpp from the top of the tree)'
  '1|telemetry/base/file_test.cpp|#include <telemetry/tls/pem.hpp>|(base may not include tls)'
  '1|telemetry/net/tcp.cpp|#include <telemetry/zentari/paths.hpp>|(net may not include zentari)'
  '1|telemetry/ldap/conn.cpp|#include "../base/error.hpp"|(a relative include leaves its folder: name telemetry/base/error.hpp from the top of the tree)'
  '1|telemetry/ldap/ber.cpp|#include "conn.hpp"|(ber may not include the rest of ldap)'
  '1|telemetry/ldap/conn.cpp|#include "tests/support/log_capture.hpp"|(only unit tests and the test helpers include tests/support)'
  '1|telemetry/tls/pem_test.cpp|#include "tests/support/fake_directory.hpp"|(tls may not include the helpers of ldap)'
  '1|tests/support/log_capture.cpp|#include "telemetry/tls/pem.hpp"|(the helpers of base may not include tls)'
  '0|telemetry/ldap/conn.cpp|#include "ber.hpp"|'
  '0|telemetry/ldap/conn.cpp|#include <telemetry/tls/pem.hpp>|'
  '0|telemetry/zentari/config_test.cpp|#include "tests/support/fake_directory.hpp"|'
  # OpenSSL stays inside tls: a header above it that reaches an OpenSSL
  # header, directly or through a header of tls, is refused.
  '1|telemetry/ldap/conn.hpp|#include "telemetry/tls/ssl_stream.hpp"|(brings in OpenSSL, which stays inside tls: telemetry/tls/openssl_ptr.hpp includes <openssl/bio.h>)'
  '1|telemetry/zentari/connection.hpp|#include <openssl/ssl.h>|(OpenSSL stays inside tls)'
)

copy_tree
if ! out=$(bash "$scratch/tree/scripts/check-layers" 2>&1); then
  fail "the unchanged tree does not pass: $out"
fi

for row in "${rows[@]}"; do
  IFS='|' read -r want file include reason <<<"$row"
  cp "$scratch/tree/$file" "$scratch/unchanged"
  printf '%s\n' "$include" >>"$scratch/tree/$file"
  line=$(wc -l <"$scratch/tree/$file")
  out=$(bash "$scratch/tree/scripts/check-layers" 2>&1)
  status=$?
  echo "== $file: $include -> $status"
  cp "$scratch/unchanged" "$scratch/tree/$file"
  [ "$status" = "$want" ] || fail "$file: $include: status $status, expected $want; it said: $out"
  if [ -n "$reason" ]; then
    shown=${include#\#include }
    expected="$file:$line: include $shown $reason"
    grep -qxF -- "$expected" <<<"$out" || fail "$file: $include: expected the line
  $expected
it said:
$out"
  fi
done

[ "$failed" = 0 ] && echo PASS
exit "$failed"
