#!/usr/bin/env bash
# A sandbox session that registers, deregisters and writes into every fixed
# path leaves the machine as it was: same /etc/hosts and systemctl, none of
# the program's folders, no sandbox mounts, no directory listening, no
# process left in its PID namespace and no state folder. Runs outside the
# sandbox and starts one itself.
source "$(dirname "$0")/lib.sh"
e2e_find_tool "${1:-}"
[ "$(id -u)" = 0 ] || zt_cannot_run "e2e: the sandbox needs root"

readonly FIXED_PATHS=(/etc/opt/orvane /var/opt/orvane /opt/orvane /etc/ssl/servercerts)

# What the sandbox could change on this machine, one fact a line.
host_snapshot() {
  local path
  sha256sum /etc/hosts /usr/bin/systemctl 2>&1
  for path in "${FIXED_PATHS[@]}"; do
    if [ -e "$path" ]; then echo "present $path"; else echo "absent $path"; fi
  done
  echo "sandbox mounts: $(grep -c ' zt-sandbox' /proc/self/mountinfo)"
  if command -v ss >/dev/null; then
    echo "listening on 389/636: $(ss -Hltn '( sport = :389 or sport = :636 )' | wc -l)"
  fi
}

E2E_TMP=$(mktemp -d /tmp/zt-e2e-host.XXXXXX)
trap 'rm -rf "$E2E_TMP"' EXIT
host_snapshot >"$E2E_TMP/before"

step "a sandbox session that writes everywhere it may"
export E2E_OUT=$E2E_TMP
bash "$E2E_REPO/scripts/sandbox" bash -c '
  echo "$ZT_SANDBOX" >"$E2E_OUT/state"
  readlink /proc/self/ns/pid >"$E2E_OUT/pidns"
  ADMIN_PASSWD=$ZT_ADMIN_PASSWORD "$ZT_TOOL" -register -deregister -u "$ZT_ADMIN_DN" -c O=acme
  echo "127.0.0.1 extra" >>/etc/hosts
  echo changed >>/usr/bin/systemctl
  mkdir -p /opt/orvane/more /var/opt/orvane/more
  touch /etc/opt/orvane/Zentari/conf/more /etc/ssl/servercerts/more
' >"$E2E_TMP/session" 2>&1
session_status=$?
[ "$session_status" = 0 ] || fail "the sandbox session failed ($session_status): $(cat "$E2E_TMP/session")"

step "the machine afterwards"
host_snapshot >"$E2E_TMP/after"
diff -u --label before --label after "$E2E_TMP/before" "$E2E_TMP/after" || fail "the machine changed"
state=$(cat "$E2E_TMP/state" 2>/dev/null)
[ -n "$state" ] && [ ! -e "$state" ] || fail "the sandbox's state folder ${state:-?} is still there"
pidns=$(cat "$E2E_TMP/pidns" 2>/dev/null)
for ns in /proc/[0-9]*/ns/pid; do
  if [ "$(readlink "$ns" 2>/dev/null)" = "$pidns" ]; then
    fail "process ${ns//[^0-9]/} of the sandbox's PID namespace still runs"
  fi
done

e2e_done
