#!/usr/bin/env bash
# The Debian package as an administrator gets it. Outside the sandbox: its
# control data (name, the version of debian/changelog, dependencies computed
# from the linked libraries, the logrotate snippet as a conffile), every
# entry with its mode and owner, a stripped program, a manual page that lints
# clean, the copyright in Debian's machine-readable format, and lintian's
# pedantic verdict. Inside scripts/sandbox, with /usr/share laid over as well
# so that every folder dpkg writes to is a throwaway copy, dpkg installs it
# for real: the installed program reports an option error, passes the
# package's own smoke test (debian/tests), registers and finds the telemetry
# server, and logs into the folder the package's postinst made (the package
# carries no folder of /var, so dpkg never takes /var/opt for its own);
# logrotate rotates that log with the installed snippet; a local change to
# the snippet survives a reinstall; a purge removes the program, the snippet,
# the logs and the folders the install made, and keeps every folder that was
# there before it. Afterwards the host's package database and files are as
# they were.
#
# Run: bash tests/e2e/package_test.sh [path/to/zentari-register-tool]
# It tests the package ZT_PACKAGE_DEB names (scripts/test builds it first);
# without one it builds it with scripts/package, a whole Release build. The
# program's path only tells the end-to-end harness where the build is.
source "$(dirname "$0")/lib.sh"

readonly PACKAGE=zentari-register-tool
readonly CONFFILE=/etc/logrotate.d/zentari-register-tool
readonly LOG_ROOT=/var/opt/orvane
readonly VAR_OPT=/var/opt
# Where postinst records the folders it made, for the purge.
readonly STATE_DIR=/var/lib/zentari-register-tool
readonly INSTALLED_TOOL=/usr/bin/zentari-register-tool
readonly LOCAL_CHANGE="# changed by the administrator"
readonly ANSWER=127.0.0.1:19000
# Every entry of the package, as dpkg-deb -c shows it, in byte order of the
# paths.
readonly PACKAGE_ENTRIES=(
  "drwxr-xr-x root/root ./etc/"
  "drwxr-xr-x root/root ./etc/logrotate.d/"
  "-rw-r--r-- root/root ./etc/logrotate.d/zentari-register-tool"
  "drwxr-xr-x root/root ./usr/"
  "drwxr-xr-x root/root ./usr/bin/"
  "-rwxr-xr-x root/root ./usr/bin/zentari-register-tool"
  "drwxr-xr-x root/root ./usr/share/"
  "drwxr-xr-x root/root ./usr/share/doc/"
  "drwxr-xr-x root/root ./usr/share/doc/zentari-register-tool/"
  "-rw-r--r-- root/root ./usr/share/doc/zentari-register-tool/changelog.gz"
  "-rw-r--r-- root/root ./usr/share/doc/zentari-register-tool/copyright"
  "drwxr-xr-x root/root ./usr/share/man/"
  "drwxr-xr-x root/root ./usr/share/man/man8/"
  "-rw-r--r-- root/root ./usr/share/man/man8/zentari-register-tool.8.gz"
)
# In this order: a newcomer reads what the tool does and how each mode is run
# before what it needs and how it fails; the internals come last.
readonly MAN_SECTIONS=(NAME SYNOPSIS DESCRIPTION MODES OPTIONS REQUIREMENTS "EXIT STATUS" FILES ENVIRONMENT
  DIAGNOSTICS NOTES "SEE ALSO")

# The package's paths without the leading ".", one a line.
package_paths() {
  local entry
  for entry in "${PACKAGE_ENTRIES[@]}"; do
    entry=${entry##* .}
    printf '%s\n' "${entry%/}"
  done
}

# ============================================================== outside ==

make_package() {
  if [ -n "${ZT_PACKAGE_DEB:-}" ]; then
    DEB=$(realpath "$ZT_PACKAGE_DEB")
    return
  fi
  if ! DEB=$(bash "$E2E_REPO/scripts/package" 2>"$E2E_TMP/package.log"); then
    cat "$E2E_TMP/package.log"
    echo "e2e: scripts/package failed" >&2
    exit 1
  fi
}

check_control() {
  step "control data of $(basename "$DEB")"
  local version arch depends
  version=$(dpkg-parsechangelog -l "$E2E_REPO/debian/changelog" -S Version)
  arch=$(dpkg --print-architecture)
  [ "$(basename "$DEB")" = "${PACKAGE}_${version}_$arch.deb" ] ||
    fail "package file $(basename "$DEB"), expected ${PACKAGE}_${version}_$arch.deb"
  dpkg-deb -f "$DEB" Package Version Architecture Section >"$E2E_TMP/fields"
  compare_lines "control fields" "$E2E_TMP/fields" \
    "Package: $PACKAGE" "Version: $version" "Architecture: $arch" "Section: admin"
  [ -n "$(dpkg-deb -f "$DEB" Description | sed -n 2p)" ] || fail "the description has no long text"
  # Names only: the versions are what dpkg-shlibdeps found on this machine.
  depends=$(dpkg-deb -f "$DEB" Depends | tr ',' '\n' | sed 's/^ *//; s/[ |].*//' | sort | paste -sd ' ')
  # The program links the shared C++ runtime, which the distribution's
  # updates then fix in place: the package must depend on it.
  local lib
  for lib in libc6 libssl3 libstdc++6; do
    [[ " $depends " == *" $lib "* ]] || fail "Depends lacks $lib: $depends"
  done

  dpkg-deb -e "$DEB" "$E2E_TMP/control"
  compare_lines "conffiles" "$E2E_TMP/control/conffiles" "$CONFFILE"
  [ -x "$E2E_TMP/control/postinst" ] || fail "no executable postinst"
  [ -x "$E2E_TMP/control/postrm" ] || fail "no executable postrm"
}

check_contents() {
  step "files of the package"
  # The archive's first entry is its root, ./, which installs nothing.
  dpkg-deb -c "$DEB" | awk '$6 != "./" { print $1, $2, $6 }' | LC_ALL=C sort -k 3,3 >"$E2E_TMP/contents"
  compare_lines "package contents" "$E2E_TMP/contents" "${PACKAGE_ENTRIES[@]}"

  dpkg-deb -x "$DEB" "$E2E_TMP/root"
  local root=$E2E_TMP/root
  if readelf -SW "$root$INSTALLED_TOOL" | grep -Eq ' \.(symtab|debug_info) '; then
    fail "the program is not stripped"
  fi
  # In Debian's machine-readable format, with LICENSE's holder and text.
  local copyright=$root/usr/share/doc/$PACKAGE/copyright
  head -n 1 "$copyright" >"$E2E_TMP/copyright.format"
  compare_lines "the copyright file's format" "$E2E_TMP/copyright.format" \
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
  local holder
  holder=$(sed -n 's/^Copyright \(.*\)/\1/p' "$E2E_REPO/LICENSE")
  grep -qx "Copyright: $holder" "$copyright" || fail "the copyright file lacks Copyright: $holder"
  # The licence's own paragraph, the last one, in DEP-5's indented form.
  awk 'text; prev == "" && $0 == "License: Expat" { text = 1 } { prev = $0 }' "$copyright" |
    sed 's/^ //; s/^\.$//' >"$E2E_TMP/copyright.licence"
  sed -n '/^Permission/,$p' "$E2E_REPO/LICENSE" >"$E2E_TMP/licence"
  diff -u --label LICENSE --label copyright "$E2E_TMP/licence" "$E2E_TMP/copyright.licence" ||
    fail "the copyright file's Expat text is not LICENSE's"
}

check_manual_page() {
  step "manual page"
  local gz=$E2E_TMP/root/usr/share/man/man8/$PACKAGE.8.gz page=$E2E_TMP/man.8
  if ! gzip -dc "$gz" >"$page"; then
    fail "the manual page is not gzip data"
    return
  fi
  groff -man -Tutf8 -ww -z "$page" >"$E2E_TMP/groff.out" 2>&1
  compare_lines "groff's warnings" "$E2E_TMP/groff.out"
  mandoc -Tlint "$page" >"$E2E_TMP/mandoc.out" 2>&1
  compare_lines "mandoc's lint" "$E2E_TMP/mandoc.out"
  sed -n 's/^\.SH "\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$page" >"$E2E_TMP/man.sections"
  compare_lines "the manual page's sections" "$E2E_TMP/man.sections" "${MAN_SECTIONS[@]}"
  export ZT_PACKAGE_MAN=$page
}

# Debian's package checker, at its most exacting, says nothing: no error, no
# warning, no note (I:), no pedantic (P:) or experimental (X:) tag that
# debian/ does not override with its reason.
check_lintian() {
  step "lintian --pedantic --display-info"
  lintian --pedantic --display-info --display-experimental --tag-display-limit 0 "$DEB" 2>&1 |
    grep -E '^[A-Z]: ' >"$E2E_TMP/lintian.out" || true
  compare_lines "lintian's tags" "$E2E_TMP/lintian.out"
}

# One fact a line about what dpkg inside the sandbox could have changed here.
host_snapshot() {
  local path
  echo "dpkg: $(dpkg-query -W -f='${Status}' "$PACKAGE" 2>&1)"
  while IFS= read -r path; do
    if [ -e "$path" ]; then echo "present $path"; else echo "absent $path"; fi
  done < <(package_paths)
  echo "package mounts: $(grep -c ' zt-package' /proc/self/mountinfo)"
}

run_outside() {
  e2e_find_tool "${1:-}"
  E2E_TMP=$(mktemp -d /tmp/zt-e2e-package.XXXXXX)
  trap 'rm -rf "$E2E_TMP"' EXIT
  local tool
  for tool in dpkg-deb dpkg-parsechangelog readelf groff mandoc man logrotate lintian; do
    command -v "$tool" >/dev/null || { echo "e2e: $tool is missing; run scripts/setup" >&2; exit 1; }
  done
  make_package
  E2E_LAST=$(basename "$DEB")  # names the package in failures
  check_control
  check_contents
  check_manual_page
  check_lintian

  host_snapshot >"$E2E_TMP/host.before"
  export ZT_PACKAGE_DEB=$DEB ZT_E2E_CASE=$0
  local status=0
  bash "$E2E_REPO/scripts/sandbox" -- bash "$0" || status=$?
  if [ "$status" = 77 ]; then  # never with CI=true: the sandbox fails then
    [ "$E2E_FAILED" = 0 ] || e2e_done
    echo "e2e: the package's files are right; installing it needs the sandbox, which needs root"
    exit 77
  fi
  [ "$status" = 0 ] || fail "the steps inside the sandbox failed (status $status)"

  step "the host afterwards"
  host_snapshot >"$E2E_TMP/host.after"
  diff -u --label before --label after "$E2E_TMP/host.before" "$E2E_TMP/host.after" || fail "the host changed"
  e2e_done
}

# =============================================================== inside ==

# The sandbox lays copy-on-write mounts over /etc, /var, /opt and /usr/bin;
# dpkg also writes the manual page and the copyright under /usr/share.
cover_usr_share() {
  local base=$E2E_TMP/usr-share
  mkdir -p "$base"
  # The upper folder on a tmpfs: /tmp may itself be an overlay.
  mount -t tmpfs zt-package-upper "$base" &&
    mkdir "$base/upper" "$base/work" &&
    mount -t overlay zt-package_usr_share \
      -o "lowerdir=/usr/share,upperdir=$base/upper,workdir=$base/work" /usr/share
}

# private_folder PATH: the nearest existing folder at or above PATH lies on a
# throwaway mount of this sandbox.
private_folder() {
  local path=$1 source
  while [ ! -e "$path" ]; do path=$(dirname "$path"); done
  source=$(findmnt -n -o SOURCE --target "$path")
  [[ $source == zt-sandbox_* || $source == zt-package_* ]]
}

# Every folder dpkg would create or write a file into, and its own database,
# must be a throwaway copy; otherwise the host would change.
guard_host() {
  local path unsafe=()
  while IFS= read -r path; do
    if [ -d "$path" ]; then continue; fi  # an existing folder is only recorded
    private_folder "$(dirname "$path")" || unsafe+=("$path")
  done < <(package_paths)
  for path in /var/lib/dpkg /var/log /var/cache "$STATE_DIR" "$LOG_ROOT"; do
    private_folder "$path" || unsafe+=("$path")
  done
  if [ ${#unsafe[@]} -gt 0 ]; then
    fail "not inside a throwaway mount, so not installing: ${unsafe[*]}"
    e2e_done
  fi
}

dpkg_run() {
  dpkg "$@" </dev/null >"$E2E_TMP/dpkg.out" 2>&1 || fail "dpkg $*: $(cat "$E2E_TMP/dpkg.out")"
}

expect_missing() {
  local path
  for path in "$@"; do
    [ ! -e "$path" ] || fail "$path is still there"
  done
}

# expect_last_entry FILE TEXT: the last entry of the log FILE (the log or a
# rotated copy of it) is TEXT.
expect_last_entry() {
  local file=$1 text=$2 last
  last=$(tail -n 1 "$file" 2>/dev/null)
  [[ $last =~ $E2E_STAMP_RE ]] && [ "${last:${#BASH_REMATCH[0]}}" = "$text" ] ||
    fail "last entry of $file: $(printf %q "$last"), expected $text"
}

# install_below FOLDER: dpkg installs the package where FOLDER, on the way to
# the log folder, is the nearest one that exists: the sandbox made the log
# folder, here the package has to, whatever umask dpkg runs with.
install_below() {
  rm -rf "$LOG_ROOT"
  mkdir -p "$1"
  local saved_mask
  saved_mask=$(umask)
  umask 077
  dpkg_run -i "$ZT_PACKAGE_DEB"
  umask "$saved_mask"
}

install_package() {
  step "dpkg installs the package"
  cover_usr_share || { fail "cannot lay a mount over /usr/share"; e2e_done; }
  guard_host
  install_below "$VAR_OPT"
  [ "$(dpkg-query -W -f='${Status}' "$PACKAGE")" = "install ok installed" ] || fail "not installed: $(cat "$E2E_TMP/dpkg.out")"
  dpkg-query -W -f='${Conffiles}\n' "$PACKAGE" | grep -q "^ $CONFFILE [0-9a-f]\{32\}$" ||
    fail "dpkg does not hold $CONFFILE as a conffile"
  local dir
  for dir in "$LOG_ROOT" "$LOG_ROOT/log" "$(dirname "$ZT_LOG_FILE")"; do
    [ "$(stat -c '%a %U' "$dir" 2>&1)" = "755 root" ] || fail "no folder $dir 755 root"
  done
  if dpkg -L "$PACKAGE" | grep -E '^/var(/|$)' >"$E2E_TMP/var-paths"; then
    fail "dpkg counts folders of /var as the package's: $(paste -sd ' ' "$E2E_TMP/var-paths")"
  fi
  [ "$(command -v "$PACKAGE")" = "$INSTALLED_TOOL" ] || fail "$PACKAGE on the PATH is $(command -v "$PACKAGE")"
}

check_option_error() {
  ZT_TOOL=$INSTALLED_TOOL
  step "the installed program: an undefined option"
  reset_log
  run_tool -nosuch
  expect_status 2
  expect_stdout ""
  head -n 2 "$E2E_TMP/stderr" >"$E2E_TMP/stderr.head"
  compare_lines "standard error's start" "$E2E_TMP/stderr.head" \
    "flag provided but not defined: -nosuch" "Usage of $INSTALLED_TOOL:"
  expect_log
}

check_manual_lists_options() {
  step "the manual page describes every option of the usage listing"
  ZT_TOOL=$PACKAGE  # as an administrator types it, found on the PATH
  run_tool -h
  ZT_TOOL=$INSTALLED_TOOL
  expect_status 2
  head -n 1 "$E2E_TMP/stderr" >"$E2E_TMP/stderr.head"
  compare_lines "usage's first line" "$E2E_TMP/stderr.head" "Usage of $PACKAGE:"
  local names name
  mapfile -t names < <(sed -n 's/^  -\([a-z]*\).*/\1/p' "$E2E_TMP/stderr")
  [ ${#names[@]} -ge 7 ] || fail "only ${#names[@]} options in the usage listing"
  for name in "${names[@]}"; do
    grep -Eq "^\.BI? \\\\-$name( |$)" "$ZT_PACKAGE_MAN" || fail "the manual page has no entry for -$name"
  done
}

# debian/tests/smoke, as autopkgtest runs it on the installed package: any
# user may ask the program its version, which is the package's, and man
# finds the manual page. autopkgtest fails a test that writes to standard
# error, so must this.
check_smoke_test() {
  step "the package's smoke test (debian/tests)"
  local version
  version=$(dpkg-query -W -f='${Version}' "$PACKAGE")
  ZT_TOOL=$E2E_REPO/debian/tests/smoke
  run_tool
  ZT_TOOL=$INSTALLED_TOOL
  expect_status 0
  expect_stdout "smoke: $PACKAGE $version, manual page /usr/share/man/man8/$PACKAGE.8.gz"$'\n'
  expect_stderr
}

check_register_and_search() {
  step "the installed program registers and finds the telemetry server"
  reset_log
  ADMIN_PASSWD=$ZT_ADMIN_PASSWORD run_tool -register -u "$ZT_ADMIN_DN" -c O=acme
  expect_status 0
  expect_attr O=acme telemetry-server-info "$SRV1_DN"
  expect_last_entry "$ZT_LOG_FILE" "Successfully added telemetry to zentari"
  run_tool -search
  expect_status 0
  expect_stdout "$ANSWER"
  expect_last_entry "$ZT_LOG_FILE" "$ANSWER"
}

check_log_rotation() {
  step "logrotate rotates the log with the installed snippet"
  local state=$E2E_TMP/logrotate.status
  logrotate -f -s "$state" "$CONFFILE" >"$E2E_TMP/logrotate.out" 2>&1 || fail "logrotate: $(cat "$E2E_TMP/logrotate.out")"
  expect_missing "$ZT_LOG_FILE"
  # Kept uncompressed for one round: a run may still be appending to it.
  expect_last_entry "$ZT_LOG_FILE.1" "$ANSWER"
  run_tool -search
  expect_status 0
  logrotate -f -s "$state" "$CONFFILE" >"$E2E_TMP/logrotate.out" 2>&1 || fail "logrotate: $(cat "$E2E_TMP/logrotate.out")"
  expect_last_entry "$ZT_LOG_FILE.1" "$ANSWER"
  gzip -dc "$ZT_LOG_FILE.2.gz" >"$E2E_TMP/log.2" 2>&1 || fail "no compressed $ZT_LOG_FILE.2.gz"
  grep -q "Successfully added telemetry to zentari$" "$E2E_TMP/log.2" || fail "the oldest log lacks the registration"
}

check_conffile_kept() {
  step "a local change to the snippet survives a reinstall, which makes the log folder root's 0755 again"
  echo "$LOCAL_CHANGE" >>"$CONFFILE"
  local log_dir
  log_dir=$(dirname "$ZT_LOG_FILE")
  chown nobody:nogroup "$log_dir"
  chmod 777 "$log_dir"
  dpkg_run -i "$ZT_PACKAGE_DEB"
  grep -qx "$LOCAL_CHANGE" "$CONFFILE" || fail "the reinstall replaced the changed $CONFFILE"
  [ "$(stat -c '%a %U:%G' "$log_dir")" = "755 root:root" ] ||
    fail "after the reinstall $log_dir is $(stat -c '%a %U:%G' "$log_dir"), expected 755 root:root"
}

# check_purge KEPT MADE: after an install below KEPT (install_below), a
# purge removes the program, the snippet, the logs and the folders the
# install made, MADE the topmost of them, and keeps KEPT, which was there
# before.
check_purge() {
  local kept=$1 made=$2
  step "a purge after an install below $kept removes $made and keeps $kept"
  dpkg_run --purge "$PACKAGE"
  expect_missing "$INSTALLED_TOOL" "$CONFFILE" "$made" "/usr/share/man/man8/$PACKAGE.8.gz" "$STATE_DIR"
  [ -d "$kept" ] || fail "the purge removed $kept, which was there before the install"
  [[ $(dpkg-query -W -f='${Status}' "$PACKAGE" 2>&1) != *" installed" ]] || fail "dpkg still lists $PACKAGE"
}

run_inside() {
  e2e_prepare
  install_package
  check_option_error
  check_manual_lists_options
  check_smoke_test
  check_register_and_search
  check_log_rotation
  check_conffile_kept
  check_purge "$VAR_OPT" "$LOG_ROOT"
  # Again, now that the folder above the log folder's parent was there
  # before.
  install_below "$LOG_ROOT"
  check_purge "$LOG_ROOT" "$LOG_ROOT/log"
  e2e_done
}

if [ "${ZT_E2E_CASE:-}" = "$0" ] && [ -n "${ZT_SANDBOX:-}" ]; then
  run_inside
else
  run_outside "$@"
fi
