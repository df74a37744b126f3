#!/usr/bin/env bash
# A test that cannot run on this machine is skipped (status 77) and says why;
# with CI=true it fails instead and says what is missing, so that a CI run
# cannot pass having tested nothing. Shown with the sandbox run by a user
# other than root, who cannot make namespaces, and with the valgrind case in
# a sandbox whose /usr/bin lacks valgrind. Runs outside the sandbox, as root.
source "$(dirname "$0")/lib.sh"
e2e_find_tool "${1:-}"
[ "$(id -u)" = 0 ] || zt_cannot_run "e2e: needs root to run the sandbox as another user"

E2E_TMP=$(mktemp -d /tmp/zt-e2e-cannot-run.XXXXXX)
trap 'rm -rf "$E2E_TMP"' EXIT
# A copy of the sandbox that nobody may read, wherever this checkout lies
# (a CI checkout under /root is closed to other users).
chmod 755 "$E2E_TMP"
cp -r "$E2E_REPO/scripts" "$E2E_TMP/scripts"
chmod -R a+rX "$E2E_TMP/scripts"
readonly SANDBOX_COPY=$E2E_TMP/scripts/sandbox

# as_nobody CI_VALUE COMMAND...: COMMAND as user nobody, CI set to the value
# (unset when empty); leaves STATUS and its standard error.
as_nobody() {
  local ci=$1
  shift
  local env_args=(-u CI)
  [ -z "$ci" ] || env_args=("CI=$ci")
  env "${env_args[@]}" setpriv --reuid=nobody --regid=nogroup --clear-groups "$@" \
    </dev/null >"$E2E_TMP/stdout" 2>"$E2E_TMP/stderr"
  STATUS=$?
  E2E_LAST="CI=${ci:-(unset)} as nobody: $*"
}

readonly NOT_ROOT="sandbox: needs root to create namespaces (running as nobody)"

step "the sandbox without root: skipped outside CI"
as_nobody "" bash "$SANDBOX_COPY" true
expect_status 77
expect_stderr "skipped: $NOT_ROOT"

step "the sandbox without root, CI=true or CI=1: a failure that names what is missing"
for ci in true 1; do
  as_nobody "$ci" bash "$SANDBOX_COPY" true
  expect_status 1
  expect_stderr "FAIL: cannot run: $NOT_ROOT (CI=$ci: in CI this is a failure, not a skip)"
done

step "CI=false is no CI"
as_nobody false bash "$SANDBOX_COPY" true
expect_status 77

step "the valgrind case where valgrind is missing (removed inside a sandbox)"
readonly NO_VALGRIND="valgrind is not installed (scripts/setup installs it)"
for ci in "" true; do
  env_args=(-u CI)
  [ -z "$ci" ] || env_args=("CI=$ci")
  # Inside, the case runs as if the harness had brought it there.
  env "${env_args[@]}" bash "$E2E_REPO/scripts/sandbox" --no-slapd -- bash -c \
    'rm /usr/bin/valgrind && ZT_E2E_CASE=$1 exec bash "$1"' _ "$E2E_REPO/tests/e2e/valgrind_test.sh" \
    </dev/null >"$E2E_TMP/stdout" 2>"$E2E_TMP/stderr"
  STATUS=$?
  E2E_LAST="CI=${ci:-(unset)} valgrind_test.sh without valgrind"
  if [ -z "$ci" ]; then
    expect_status 77
    expect_stderr "skipped: $NO_VALGRIND"
  else
    expect_status 1
    expect_stderr "FAIL: cannot run: $NO_VALGRIND (CI=true: in CI this is a failure, not a skip)"
  fi
done

e2e_done
