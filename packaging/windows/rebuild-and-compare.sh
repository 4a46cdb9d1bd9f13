#!/usr/bin/env bash
# Builds the Windows program and its zip a second time, from a clone of the
# same commit in another folder, later, in another time zone and under
# another umask, and fails unless hoiku-claim.exe, the zip and the zip's
# .sha256 are the same, byte for byte, as those in build-windows/.
#
# Usage, after `cmake --workflow --preset windows` with everything committed:
#   bash packaging/windows/rebuild-and-compare.sh
# The second build is made in a temporary folder, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
first=build-windows

zips=("$first"/hoiku-claim-*-windows-x86_64.zip)
if [ ${#zips[@]} != 1 ] || [ ! -f "${zips[0]}" ]; then
  echo "expected one hoiku-claim-*-windows-x86_64.zip in $first/: run cmake --workflow --preset windows first" >&2
  exit 1
fi
zip=$(basename "${zips[0]}")
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "the work tree has changes that are not committed; the second build, from the commit, would lack them" >&2
  exit 1
fi
commit=$(git rev-parse HEAD)

second=$(mktemp -d "${TMPDIR:-/tmp}/hoiku-claim-rebuild.XXXXXX")
trap 'rm -rf "$second"' EXIT
git clone --quiet --no-hardlinks . "$second/source"
git -C "$second/source" checkout --quiet --detach "$commit"

# run LOG COMMAND...: COMMAND... in the second source folder, its output in
# LOG, shown when it fails.
run() {
  local log="$second/$1"
  shift
  if ! (cd "$second/source" && "$@") >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "failed in the second build: $*" >&2
    exit 1
  fi
}
echo "building $commit again in $second/source"
(
  export TZ=JST-9
  umask 0027
  run configure.log cmake --preset windows
  run build.log cmake --build --preset windows
  run package.log cpack --preset windows
)

different=0
for file in hoiku-claim.exe "$zip" "$zip.sha256"; do
  one="$first/$file"
  two="$second/source/$first/$file"
  if cmp -s "$one" "$two"; then
    echo "same: $file, SHA-256 $(sha256sum <"$one" | cut -c 1-64)"
  else
    different=1
    echo "DIFFERENT: $file" >&2
    for side in "$one" "$two"; do
      [ -f "$side" ] && echo "  $(sha256sum "$side")" >&2
    done
    # The first bytes that differ (offset, then the octal bytes of each).
    cmp -l "$one" "$two" 2>&1 | head -n 8 | sed 's/^/  /' >&2 || true
  fi
done
if [ $different != 0 ]; then
  echo "two builds of $commit differ" >&2
  exit 1
fi
