#!/usr/bin/env bash
# clang-tidy, with the project's .clang-tidy, refuses a dropped result of a
# POSIX call and of an OpenSSL function that report failures: a small file
# dropping ::fchmod's and SSL_set1_host's results gets a finding on each of
# those two lines, and the same calls with their results kept (or cast to
# void, as a call whose failure cannot matter is marked) get none, so the
# findings are the drops' and nothing else's. Only that one check runs, on
# one small file: a few seconds.
# Run: bash tests/unused_result_tidy_test.sh
set -uo pipefail

readonly REPO=$(cd "$(dirname "$0")/.." && pwd)
readonly CLANG_TIDY=clang-tidy-16
scratch=$(mktemp -d /tmp/zt-unused-result.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failed=0

if ! command -v "$CLANG_TIDY" >/dev/null; then
  echo "FAIL: $CLANG_TIDY is missing; run scripts/setup"
  exit 1
fi
cp "$REPO/.clang-tidy" "$scratch/.clang-tidy"

# tidy BODY: clang-tidy's output for a function with BODY, in $scratch/out.
tidy() {
  cat >"$scratch/planted.cpp" <<CPP
#include <openssl/ssl.h>
#include <sys/stat.h>
int Use(int fd, SSL* ssl) {
$1
  return 0;
}
CPP
  "$CLANG_TIDY" --quiet --checks='-*,bugprone-unused-return-value' "$scratch/planted.cpp" -- -std=c++2b \
    >"$scratch/out" 2>&1
}

tidy '  if (::fchmod(fd, 0644) != 0) return 1;
  (void)SSL_set1_host(ssl, "directory.example");'
if grep -q "bugprone-unused-return-value" "$scratch/out"; then
  echo "FAIL: a kept result was reported:"
  cat "$scratch/out"
  failed=1
fi

tidy '  ::fchmod(fd, 0644);
  SSL_set1_host(ssl, "directory.example");'
for line in 4 5; do
  if ! grep -q "planted.cpp:$line:[0-9]*: .*\[bugprone-unused-return-value" "$scratch/out"; then
    echo "FAIL: the dropped result on line $line was not reported:"
    cat "$scratch/out"
    failed=1
  fi
done

[ "$failed" = 0 ] && echo PASS
exit "$failed"
