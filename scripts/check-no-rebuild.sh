#!/usr/bin/env bash
# A built folder configured again has nothing left to build, so that a second `make run` starts
# the console at once (and never rewrites a binary that may be running). `make test` runs it
# right after its build, which configured the folder once already:
#   bash scripts/check-no-rebuild.sh BUILD_DIR
# A real Ninja run that must do nothing, not `ninja -n`: with globbed source lists a dry run
# always reports "Re-running CMake..." because it cannot see that the glob check changed nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build folder}
[ -f "$build/build.ninja" ] || { echo "check-no-rebuild: $build is not a Ninja build folder" >&2; exit 1; }
cmake -S . -B "$build" >/dev/null
out=$(ninja -C "$build" 2>&1)
if ! grep -qx 'ninja: no work to do.' <<<"$out"; then
  echo "check-no-rebuild: configuring the built folder $build again left work to do:" >&2
  grep -E '^\[[0-9]+/[0-9]+\]' <<<"$out" | grep -v 'Re-checking globbed directories' | head -20 >&2
  exit 1
fi
echo "check-no-rebuild: configuring $build again leaves nothing to build"
