#!/usr/bin/env bash
# Takes the README's picture of the console (docs/console.png) again with the window tests'
# harness: the console on the built-in emulator under Xvfb, driven as
# tamrix-gui/tests/e2e/docs_screenshot_test.cpp drives it. Run it after a change to the window:
#   bash docs/screenshot.sh [BUILD_DIR]     (default: build)
set -euo pipefail
# The header above is the help, and "--help" is never taken for a folder.
case "${1:-}" in -h | --help) sed -n '2,5s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;; esac
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
[ -f "$build/build.ninja" ] || { echo "screenshot: no build folder at $build (run make build first)" >&2; exit 1; }
cmake --build "$build" --target tamrix-console-e2e-tests
TAMRIX_DOCS_SCREENSHOT="$here/console.png" bash "$here/../tamrix-ui/tests/with_display.sh" \
  "$build/tamrix-gui/tamrix-console-e2e-tests" --gtest_filter='DocsScreenshot.*'
