#!/usr/bin/env bash
# The inference-library fetch at configure time, with a fake npm on PATH: an unreachable registry
# or a package with the wrong digest stops the configure with npm's own words and the way to build
# without NR4; TAMRIX_ONNXRUNTIME=OFF configures without calling npm at all.
# Usage: onnxruntime_fetch_test.sh <cmake>
set -uo pipefail
cmake="${1:-$(command -v cmake)}"
ninja="$(command -v ninja)"
fetch="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tamrix-dsp/cmake/onnxruntime.cmake"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src" "$work/bin" "$work/empty"
cat >"$work/src/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.25)
project(fetch_test LANGUAGES NONE)
include("$fetch")
message(STATUS "have onnxruntime: \${TAMRIX_HAVE_ONNXRUNTIME}")
CM

# FAKE_NPM=unreachable: fails as npm does without a network; =tampered: packs a wrong tarball.
cat >"$work/bin/npm" <<'SH'
#!/usr/bin/env bash
echo "npm $*" >>"$CALLS"
case "$FAKE_NPM" in
  unreachable)
    echo "npm ERR! code ENETUNREACH" >&2
    echo "npm ERR! request to https://registry.npmjs.org/com.github.asus4.onnxruntime failed, reason: connect ENETUNREACH" >&2
    exit 1 ;;
  tampered)
    dest=""; while [ $# -gt 0 ]; do [ "$1" = --pack-destination ] && dest=$2; shift; done
    echo "not the package" >"$dest/com.github.asus4.onnxruntime-0.4.9.tgz"
    echo com.github.asus4.onnxruntime-0.4.9.tgz ;;
esac
SH
chmod +x "$work/bin/npm"

failures=0
# run <name> <path> <fake npm mode> <expected exit: 0|fail> <expected output> <expected npm calls> [cmake args]
run() {
  local name=$1 path=$2 mode=$3 want_rc=$4 want_out=$5 want_calls=$6
  shift 6
  rm -rf "$work/build"
  : >"$work/calls"
  out="$(PATH="$path" FAKE_NPM="$mode" CALLS="$work/calls" \
    "$cmake" -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" \
    -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF "$@" 2>&1)"
  rc=$?
  calls="$(tr '\n' ';' <"$work/calls")"
  ok=1
  if [ "$want_rc" = 0 ]; then [ "$rc" = 0 ] || ok=0; else [ "$rc" != 0 ] || ok=0; fi
  # CMake rewraps its messages: compare with runs of blanks folded.
  [[ "$(echo $out)" == *"$want_out"* ]] || ok=0
  [[ "$calls" == $want_calls ]] || ok=0
  if [ $ok = 1 ]; then echo "ok   $name"; else
    echo "FAIL $name: exit $rc (want $want_rc), npm calls: $calls (want $want_calls)"
    echo "$out" | sed 's/^/  | /'
    failures=$((failures + 1))
  fi
}

hint="configure with -DTAMRIX_ONNXRUNTIME=OFF"
run "unreachable registry stops the configure" "$work/bin:$PATH" unreachable fail "$hint" "npm pack com.github.asus4.onnxruntime@0.4.9 *"
run "npm's own error text is shown" "$work/bin:$PATH" unreachable fail \
  "request to https://registry.npmjs.org/com.github.asus4.onnxruntime failed, reason: connect ENETUNREACH" "*"
run "a tampered package stops the configure" "$work/bin:$PATH" tampered fail "not the pinned" "npm pack *"
run "no npm stops the configure" "$work/empty" "" fail "npm not found" ""
run "OFF configures without npm" "$work/bin:$PATH" unreachable 0 "have onnxruntime: OFF" "" -DTAMRIX_ONNXRUNTIME=OFF

[ "$failures" -eq 0 ]
