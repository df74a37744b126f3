#!/usr/bin/env bash
# The version is written once, in debian/changelog: the package's version is
# its newest entry's, CMake's project() reads it from there and the program
# prints project()'s. The three must read the same.
# Run: bash tests/version_test.sh PROGRAM PROJECT_VERSION
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
program=$1 project_version=$2

package_version=$(dpkg-parsechangelog -l "$repo/debian/changelog" -S Version) || {
  echo "version: dpkg-parsechangelog cannot read debian/changelog" >&2
  exit 1
}
line=$("$program" -version)
status=0
if [ "$project_version" != "$package_version" ]; then
  echo "version: CMake's PROJECT_VERSION is $project_version, debian/changelog's $package_version" >&2
  status=1
fi
if [ "$line" != "zentari-register-tool $package_version" ]; then
  echo "version: -version printed '$line', debian/changelog says $package_version" >&2
  status=1
fi
[ "$status" = 0 ] && echo "version: $package_version everywhere"
exit "$status"
