#!/usr/bin/env bash
# What an administrator would write without our program: one ldapsearch per
# level, from the server's own object up, until a container carries
# telemetry-server-info, then one more ldapsearch for the registered
# server's address. Prints HOST:19000 like the program's search mode.
# It is given every advantage: the credentials and the server's DN are
# handed in, and the answers are parsed with bash alone, so the only
# processes are the ldapsearch runs themselves.
#
# Usage: ldapsearch-per-level.sh URI BIND_DN PASSWORD SERVER_DN
set -uo pipefail

readonly URI=$1 BIND_DN=$2 PASSWORD=$3 SERVER_DN=$4
readonly CONTAINERS='(|(objectClass=Organization)(objectClass=OrganizationalUnit)(objectClass=Country)(objectClass=Locality)(objectClass=Domain))'
readonly NL=$'\n'

# search BASE FILTER ATTRIBUTE: the attribute's first plain value at BASE.
search() {
  local answer
  answer=$(ldapsearch -H "$URI" -x -D "$BIND_DN" -w "$PASSWORD" -LLL -o ldif-wrap=no \
    -b "$1" -s base "$2" "$3" 2>/dev/null)
  [[ $answer =~ (^|$NL)$3:\ ([^$NL]*) ]] && printf '%s' "${BASH_REMATCH[2]}"
}

base=$SERVER_DN
while :; do
  server=$(search "$base" "$CONTAINERS" telemetry-server-info) && break
  [[ $base == *,* ]] || exit 1
  base=${base#*,}
done
address=$(search "$server" '(objectClass=SornServer)' networkAddress) || exit 1
[[ $address == 13#ldap:* ]] || exit 2
host=${address#13#ldap:}
host=${host#//}
printf '%s:19000' "${host%%:*}"
