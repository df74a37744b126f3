#!/usr/bin/env bash
# shellcheck disable=SC2034  # STATUS and E2E_LAST are read by lib.sh
# The shipped program under valgrind's memcheck against the real directory:
# register, search and deregister each end as they do without it, and
# memcheck finds no invalid access, no use of uninitialised memory and no
# leak (definite, indirect or possible). OpenSSL's own state is left to the
# end of the process, so what it allocated and still holds at exit is not
# counted (openssl_kept_until_exit.supp); beyond it, more than a few hundred
# bytes reachable would be state of the program's own that grows. A
# program built with the sanitizers cannot run under valgrind (a sanitized
# build does not register this case): the case is skipped then, or fails
# with CI=true, as it does without valgrind.
source "$(dirname "$0")/lib.sh"
e2e_enter_sandbox -- "$@"

readonly VALGRIND_ERROR_STATUS=99
readonly MAX_REACHABLE_BYTES=1024

command -v valgrind >/dev/null || zt_cannot_run "valgrind is not installed (scripts/setup installs it)"
if grep -qa __asan_init "$ZT_TOOL"; then
  zt_cannot_run "$ZT_TOOL is built with the address sanitizer, which cannot run under valgrind"
fi

# run_memcheck ARG...: run_tool under memcheck; its report goes to
# $E2E_TMP/memcheck. A memcheck finding turns the status into 99.
run_memcheck() {
  valgrind --tool=memcheck --error-exitcode="$VALGRIND_ERROR_STATUS" --leak-check=full \
    --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
    --track-origins=yes --trace-children=no --suppressions="$E2E_REPO/tests/e2e/openssl_kept_until_exit.supp" \
    --suppressions="$E2E_REPO/tests/e2e/cxx_emergency_pool.supp" \
    --log-file="$E2E_TMP/memcheck" "$ZT_TOOL" "$@" <"/dev/null" >"$E2E_TMP/stdout" 2>"$E2E_TMP/stderr"
  STATUS=$?
  E2E_LAST="valgrind $(basename "$ZT_TOOL") $*"
}

# The bytes memcheck reports as still reachable at exit (0 when all were freed).
reachable_bytes() {
  local line
  line=$(grep -o "still reachable: [0-9,]* bytes" "$E2E_TMP/memcheck")
  line=${line//,/}
  line=${line#still reachable: }
  echo "${line% bytes}"
}

expect_clean_memcheck() {
  local report=$E2E_TMP/memcheck reachable
  reachable=$(reachable_bytes)
  reachable=${reachable:-0}
  echo "   memcheck: $(grep -o "ERROR SUMMARY: [0-9]* errors" "$report"), $reachable bytes still reachable"
  if ! grep -q "ERROR SUMMARY: 0 errors" "$report" || [ "$reachable" -gt "$MAX_REACHABLE_BYTES" ]; then
    fail "$E2E_LAST: memcheck reports errors, leaks or $reachable bytes still reachable"
    sed -n '/HEAP SUMMARY/,$p' "$report"
    grep -m 40 -A 12 -E '^==[0-9]+== (Invalid|Conditional|Use of|Syscall param|Mismatched|[0-9,]+ bytes in)' \
      "$report"
  fi
}

step "register srv1 on O=acme under memcheck"
reset_log
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run_memcheck -register -u "$ZT_ADMIN_DN" -c O=acme
expect_status 0
expect_clean_memcheck
expect_log \
  "KVX server dn $SRV1_DN" \
  "zentari server  $SRV1_DN" \
  "ldap admin bind succeeded" \
  "Successfully added telemetry to zentari"
expect_attr O=acme telemetry-server-info "$SRV1_DN"

step "search from srv3 under memcheck"
zt-sandbox local srv3 "$SRV3_CONTEXT"
reset_log
run_memcheck -search
expect_status 0
expect_clean_memcheck
expect_stdout "127.0.0.1:19000"
expect_stderr

step "deregister O=acme under memcheck"
reset_log
run_memcheck -deregister -u "$ZT_ADMIN_DN" -p "$ZT_ADMIN_PASSWORD" -c O=acme
expect_status 0
expect_clean_memcheck
expect_log \
  "ldap admin bind succeeded" \
  "Successfully deregistered KVX telmetry server."
expect_attr O=acme telemetry-server-info
expect_systemctl_calls "disable kvx-telemetry.service"

step "a failing path under memcheck: the bind is refused"
zt-sandbox local srv1 OU=servers.O=acme
reset_log
ADMIN_PASSWD=wrong run_memcheck -register -u "$ZT_ADMIN_DN" -c O=acme
expect_status 1
expect_clean_memcheck

e2e_done
