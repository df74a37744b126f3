#!/usr/bin/env bash
# Runs of the real program at the same moment, as cron jobs and an
# administrator may start them: registrations and searches side by side,
# all appending to the one log. Every run ends as it would alone, and the
# log holds every line of every run whole, each with its stamp, none lost.
source "$(dirname "$0")/lib.sh"
e2e_enter_sandbox -- "$@"

readonly RUNS=12
readonly SEARCH_LINES=(
  "ldap admin bind succeeded"
  "$NOT_FOUND $SRV1_DN"
  "$NOT_FOUND OU=servers,O=acme"
  "Telemetry server $SRV1_DN"
  "Telemetry server 127.0.0.1"
  "Telemetry server 127.0.0.1:19000"
  "127.0.0.1:19000"
)
readonly REGISTER_LINES=(
  "KVX server dn $SRV1_DN"
  "zentari server  $SRV1_DN"
  "ldap admin bind succeeded"
  "Successfully added telemetry to zentari"
)

step "a registration first, so that every search finds it"
reset_log
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run_tool -register -u "$ZT_ADMIN_DN" -c O=acme
expect_status 0

step "$RUNS registrations and $RUNS searches at once"
reset_log
pids=()
for ((i = 0; i < RUNS; i++)); do
  ADMIN_PASSWD=$ZT_ADMIN_PASSWORD "$ZT_TOOL" -register -u "$ZT_ADMIN_DN" -c O=acme \
    <"/dev/null" >"$E2E_TMP/register.$i.out" 2>&1 &
  pids+=($!)
  "$ZT_TOOL" -search <"/dev/null" >"$E2E_TMP/search.$i.out" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || fail "run $pid ended with status $?"
done
for ((i = 0; i < RUNS; i++)); do
  [ "$(cat "$E2E_TMP/search.$i.out")" = "127.0.0.1:19000" ] || fail "search $i printed $(cat "$E2E_TMP/search.$i.out")"
  [ ! -s "$E2E_TMP/register.$i.out" ] || fail "registration $i printed $(cat "$E2E_TMP/register.$i.out")"
done

step "every line whole: stamped, one of the known lines, each as often as the runs made it"
# The expected log, sorted: each run's lines RUNS times over.
for ((i = 0; i < RUNS; i++)); do
  printf '%s\n' "${SEARCH_LINES[@]}" "${REGISTER_LINES[@]}"
done | sort >"$E2E_TMP/expected.sorted"
bad_stamps=$(grep -cvE "$E2E_STAMP_RE" "$ZT_LOG_FILE")
[ "$bad_stamps" = 0 ] || fail "$bad_stamps log lines without a stamp at their start"
sed -E "s#$E2E_STAMP_RE##" "$ZT_LOG_FILE" | sort >"$E2E_TMP/actual.sorted"
if ! cmp -s "$E2E_TMP/expected.sorted" "$E2E_TMP/actual.sorted"; then
  fail "the log's lines differ from the runs' lines (- expected, + actual)"
  diff -u "$E2E_TMP/expected.sorted" "$E2E_TMP/actual.sorted" | head -40
fi
expect_attr O=acme telemetry-server-info "$SRV1_DN"

e2e_done
