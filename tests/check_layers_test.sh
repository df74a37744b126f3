#!/usr/bin/env bash
# scripts/check-layers sees every form of include. On a scratch copy of the
# tree (the rules, the checker, telemetry/ and the test helpers), the copy as
# it is passes; then each row adds one include to one file, for that row alone,
# and the checker must end with the status of the row and name the file,
# the line and the reason. The rows that must fail are includes the build
# once compiled or the checker once missed: relative ones that leave their
# folder, angle-bracketed ones, a test reaching a layer above its own.
# The rules of the sources beside the includes are planted the same way, once
# each: a Result parameter, the tests' namespace in a production header, a
# file without its opening comment (a new file, made for its row alone), an
# error's text compared or searched, an exception thrown or caught, an error
# marked logged outside LogFailure, a text standing twice.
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

# Each row: status FILE LINE WHAT (what the checker prints after
# "FILE:LINE: "; empty for a row that must pass). A FILE that does not exist
# is made of LINE alone.
source_rows=(
  '1|telemetry/zentari/config.hpp|Status Planted(const Result<int>& sent);|Result<int> parameter (a failure is settled where it happens: pass the plain value)'
  '1|telemetry/zentari/config.cpp|    Status written,|Status parameter (a failure is settled where it happens: pass the plain value)'
  '0|telemetry/zentari/config_test.cpp|Status Planted(const Result<int>& sent);|'
  '0|telemetry/zentari/config.cpp|  Status planted = Fail("(Status s)");|'
  '1|telemetry/zentari/config.hpp|namespace zt::testing { class ConfigProbe; }|testing (a production header names the tests'"'"' namespace)'
  '0|telemetry/zentari/config.hpp|// A comment may say what testing needs.|'
  '1|telemetry/zentari/planted.hpp|#pragma once|no opening comment (a file opens with a // comment that says what it holds)'
  '0|telemetry/zentari/planted.hpp|// What the planted file holds.|'
  '1|telemetry/zentari/config.cpp|  if (read.error().text() == "gone") return {};|.text() == (callers test the kind of an error, never its text)'
  '1|telemetry/zentari/config.cpp|  bool gone = read.error().message.find("gone");|.message.find( (callers test the kind of an error, never its text)'
  '1|telemetry/zentari/config.cpp|  bool gone = "gone" != read.error().text();|!= read.error().text() (callers test the kind of an error, never its text)'
  '0|telemetry/zentari/config_test.cpp|  EXPECT_TRUE(read.error().text() == "gone");|'
  '1|telemetry/net/tcp.cpp|void Planted() { throw 1; }|throw (the program throws no exception and catches only a thread'"'"'s std::system_error)'
  '1|telemetry/net/tcp.cpp|void Planted() try {} catch (...) {}|catch (...) (the program throws no exception and catches only a thread'"'"'s std::system_error)'
  '0|telemetry/net/tcp.cpp|void Planted() try {} catch (const std::system_error&) {}|'
  '1|telemetry/zentari/config.cpp|Error Planted(Error e) { return Logged(e); }|Logged( (the package marks an error logged only through LogFailure, which writes its line)'
  '1|telemetry/zentari/config.cpp|  failed.logged = true;|.logged = (the package marks an error logged only through LogFailure, which writes its line)'
  '0|telemetry/zentari-register-tool/cli.cpp|Error Planted(Error e) { return Logged(e); }|'
  '1|telemetry/net/tcp.cpp|auto kA = "a planted phrase", kB = "a planted phrase";|"a planted phrase" again, first at telemetry/net/tcp.cpp:@LINE@ (a text needed twice is a named constant or function of its owner)'
  '0|telemetry/net/tcp.cpp|auto kA = "eleven char", kB = "eleven char";|'
  '0|telemetry/net/tcp_test.cpp|auto kA = "a planted phrase", kB = "a planted phrase";|'
)

# plant STATUS FILE LINE EXPECTED: the checker over the tree with LINE added
# to FILE (or FILE made of it) ends with STATUS and, when EXPECTED is given,
# prints it as a line of its own; the tree is as it was afterwards.
plant() {
  local want=$1 file=$2 text=$3 expected=$4 out status line made=0
  if [ -f "$scratch/tree/$file" ]; then cp "$scratch/tree/$file" "$scratch/unchanged"; else made=1; fi
  printf '%s\n' "$text" >>"$scratch/tree/$file"
  line=$(wc -l <"$scratch/tree/$file")
  out=$(bash "$scratch/tree/scripts/check-layers" 2>&1)
  status=$?
  echo "== $file: $text -> $status"
  if [ "$made" = 1 ]; then rm "$scratch/tree/$file"; else cp "$scratch/unchanged" "$scratch/tree/$file"; fi
  [ "$status" = "$want" ] || fail "$file: $text: status $status, expected $want; it said: $out"
  [ -n "$expected" ] || return 0
  expected=${expected//@LINE@/$line}
  grep -qxF -- "$expected" <<<"$out" || fail "$file: $text: expected the line
  $expected
it said:
$out"
}

copy_tree
if ! out=$(bash "$scratch/tree/scripts/check-layers" 2>&1); then
  fail "the unchanged tree does not pass: $out"
fi

# An include row's reason follows the include it names.
for row in "${rows[@]/#/include|}" "${source_rows[@]/#/source|}"; do
  IFS='|' read -r kind want file text what <<<"$row"
  [ "$kind" = source ] || [ -z "$what" ] || what="include ${text#\#include } $what"
  plant "$want" "$file" "$text" "${what:+$file:@LINE@: $what}"
done

[ "$failed" = 0 ] && echo PASS
exit "$failed"
