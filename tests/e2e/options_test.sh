#!/usr/bin/env bash
# The command line of the real program: option errors and help on standard
# error with status 2, parameter and password checks in the log with status
# 1, no mode at all, and a log file that cannot be opened. None of these
# reach the directory, so the sandbox runs without one.
source "$(dirname "$0")/lib.sh"
e2e_enter_sandbox --no-slapd -- "$@"

usage_listing() {
  local lines=(
    "Usage of $ZT_TOOL:"
    "  -c string" "    	Context to configure telemetry"
    "  -deregister" "    	Set to true to deregister telemetry server from the KVX server."
    "  -p string" "    	Specify the ldap password of the user that has zentari tree write rights"
    "  -register" "    	Set to true to add telemetry server info in zentari"
    "  -s string" "    	Value of Server"
    "  -search" "    	Set to true to get the telemetry server"
    "  -u string" "    	Specify the ldap distinguished name(dn) of the user that has zentari tree write rights"
  )
  printf '%s\n' "${lines[@]}"
}
mapfile -t USAGE < <(usage_listing)

# check_option_error MESSAGE ARG...: the message, then the usage listing on
# standard error, status 2; the log was opened first and holds nothing.
check_option_error() {
  local message=$1
  shift
  step "option error: $*"
  reset_log
  run_tool "$@"
  expect_status 2
  expect_stdout ""
  expect_stderr "$message" "${USAGE[@]}"
  expect_log
}

check_option_error "flag provided but not defined: -x" -x
check_option_error "flag provided but not defined: -x" --x=1
check_option_error "flag provided but not defined: -registerx" -registerx
check_option_error "flag needs an argument: -c" -u CN=admin,O=acme -c
check_option_error 'invalid boolean value "maybe" for -register: parse error' -register=maybe
check_option_error "bad flag syntax: ---c" ---c
check_option_error "bad flag syntax: -=x" -=x
check_option_error "bad flag syntax: --=x" --=x

for help in -h -help --h --help; do
  step "help: $help"
  reset_log
  run_tool "$help"
  expect_status 2
  expect_stdout ""
  expect_stderr "${USAGE[@]}"
done

step "no arguments: the log is created, nothing else happens"
reset_log
run_tool
expect_status 0
expect_stdout ""
expect_stderr
expect_log

step "register without a context"
reset_log
ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run_tool -register -u "$ZT_ADMIN_DN"
expect_status 1
expect_stderr
expect_log "Missing parameters" "$USAGE_LINE"

step "register reads only ADMIN_PASSWD, never -p"
reset_log
run_tool -register -u "$ZT_ADMIN_DN" -c O=acme -p "$ZT_ADMIN_PASSWORD"
expect_status 1
expect_log "Error: Admin password is empty"

step "deregister without any password: the password check comes first"
reset_log
run_tool -deregister -u "$ZT_ADMIN_DN"
expect_status 1
expect_log "Error: Admin password is empty"

step "deregister with -p but without a user"
reset_log
run_tool -deregister -p "$ZT_ADMIN_PASSWORD" -c O=acme
expect_status 1
expect_log "Missing parameters" "$USAGE_LINE"
expect_systemctl_calls

step "a bare word ends the options: only the register mode runs"
reset_log
run_tool -register x -search
expect_status 1
expect_log "Missing parameters" "$USAGE_LINE"
expect_tessaloc_calls

step "the log folder is missing: status 1 before the options are read"
mv "$(dirname "$ZT_LOG_FILE")" "$E2E_TMP/log-folder"
for args in "-h" "-register" ""; do
  # shellcheck disable=SC2086 # an empty $args stands for no arguments
  run_tool $args
  expect_status 1
  expect_stdout ""
  expect_stderr "Failed to open log file. <any>"
  [ ! -e "$ZT_LOG_FILE" ] || fail "the program made the log file or its folder"
done
mv "$E2E_TMP/log-folder" "$(dirname "$ZT_LOG_FILE")"

e2e_done
