#!/usr/bin/env bash
# A dropped Result or Status stops the warnings-as-errors build: a small file
# that calls a function returning each and drops it must not compile with the
# build's warning flags, and names the warning; the same file keeping the
# results compiles, so that the refusal is the drop's and nothing else's.
# Syntax only: no object is made.
# Run: bash tests/dropped_result_test.sh [C++ COMPILER]   (default c++)
set -uo pipefail

readonly REPO=$(cd "$(dirname "$0")/.." && pwd)
readonly CXX=${1:-c++}
scratch=$(mktemp -d /tmp/zt-dropped-result.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failed=0

# compile BODY: the status of compiling a function with BODY, its output in
# $scratch/out.
compile() {
  cat >"$scratch/planted.cpp" <<CPP
#include "telemetry/base/error.hpp"
zt::Result<int> Count();
zt::Status Write();
int Use() {
$1
  return 0;
}
CPP
  "$CXX" -std=c++23 -Wall -Wextra -Werror -fsyntax-only -I"$REPO" "$scratch/planted.cpp" >"$scratch/out" 2>&1
}

if ! compile '  if (!Count() || !Write()) return 1;'; then
  echo "FAIL: the file that keeps its results does not compile:"
  cat "$scratch/out"
  failed=1
fi
for drop in 'Count();' 'Write();'; do
  if compile "  $drop"; then
    echo "FAIL: a dropped result compiled: $drop"
    failed=1
  elif ! grep -qE "ignoring return(ed)? value.*nodiscard" "$scratch/out"; then
    echo "FAIL: $drop was refused, but not for the dropped result:"
    cat "$scratch/out"
    failed=1
  else
    echo "== $drop refused: $(grep -m1 -oE "ignoring return(ed)? value.*nodiscard" "$scratch/out")"
  fi
done

[ "$failed" = 0 ] && echo PASS
exit "$failed"
