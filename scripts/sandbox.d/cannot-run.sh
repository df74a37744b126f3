# shellcheck shell=bash
# What a test does when this machine cannot run it (no root, no namespaces,
# no valgrind, ...). Sourced by scripts/sandbox and tests/e2e/lib.sh.
#
# Outside CI the test is skipped with status 77, which ctest reports as
# skipped. With CI=true (or 1) it fails instead: a CI run must not pass
# having tested nothing.

zt_in_ci() {
  case ${CI:-} in
    true | TRUE | True | 1) return 0 ;;
    *) return 1 ;;
  esac
}

# zt_cannot_run REASON...: says why, then exits 77 or, in CI, 1.
zt_cannot_run() {
  if zt_in_ci; then
    echo "FAIL: cannot run: $* (CI=$CI: in CI this is a failure, not a skip)" >&2
    exit 1
  fi
  echo "skipped: $*" >&2
  exit 77
}
