#!/usr/bin/env bash
# Runs every fuzz target of a libFuzzer build folder for a while:
#   fuzz/run.sh <build folder> <seconds per target> [target ...]
# or feeds each target its committed seeds and reproducers once, without fuzzing (the test run):
#   fuzz/run.sh --replay <build folder>
# Each target starts from its committed seeds and reproducers and grows a working corpus in the
# build folder (the committed seeds are left as they are). An input that makes a target fail is
# kept as <build folder>/fuzz-findings/<target>/crash-*; once the fault is mended, copy it to
# fuzz/reproducers/<target>/ so the normal test run replays it.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# Reports name functions and lines.
[ -x /usr/lib/llvm-16/bin/llvm-symbolizer ] && export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
if [ "${1:-}" = "--replay" ]; then
  build="$2"
  mapfile -t targets < <(cd "$here/targets" && ls *.cpp | sed 's/\.cpp$//')
  failed=()
  for t in "${targets[@]}"; do
    bin="$build/fuzz/fuzz-$t"
    [ -x "$bin" ] || { echo "fuzz replay: $bin is not built" >&2; exit 2; }
    mapfile -t inputs < <(find "$here/seeds/$t" "$here/reproducers/$t" -type f 2>/dev/null | sort)
    # Without a file argument a target would start fuzzing.
    if [ ${#inputs[@]} -eq 0 ]; then
      echo "fuzz replay: $t has no saved inputs" >&2
      continue
    fi
    log="$build/fuzz-findings/$t.replay.log"
    mkdir -p "$build/fuzz-findings"
    # Files as arguments: each runs once and nothing is written back.
    if ! "$bin" -timeout=30 -rss_limit_mb=4096 "${inputs[@]}" > "$log" 2>&1; then
      failed+=("$t")
      echo "fuzz replay: $t FAILED, see $log" >&2
    else
      echo "fuzz replay: $t: ${#inputs[@]} inputs" >&2
    fi
  done
  if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz replay: failing targets: ${failed[*]}" >&2
    exit 1
  fi
  exit 0
fi
build="$1"
seconds="$2"
shift 2
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(cd "$here/targets" && ls *.cpp | sed 's/\.cpp$//')
fi
failed=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz-$t"
  [ -x "$bin" ] || { echo "fuzz: $bin is not built" >&2; exit 2; }
  corpus="$build/fuzz-corpus/$t"
  findings="$build/fuzz-findings/$t"
  mkdir -p "$corpus" "$findings"
  inputs=("$corpus" "$here/seeds/$t")
  [ -d "$here/reproducers/$t" ] && inputs+=("$here/reproducers/$t")
  echo "fuzz: $t for ${seconds}s" >&2
  # Logs of the target itself are dropped inside it; libFuzzer's own report stays.
  if ! "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$findings/" "${inputs[@]}" > "$build/fuzz-findings/$t.log" 2>&1; then
    failed+=("$t")
    echo "fuzz: $t FAILED, see $build/fuzz-findings/$t.log and $findings/" >&2
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/fuzz-findings/$t.log" | sed "s/^/fuzz: $t /" >&2
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failing targets: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: every target ran ${seconds}s without a failure" >&2
