#!/bin/bash
# Runs copies of a test binary at once on two cores, as a loaded CI machine would, each with a
# limit; prints one line per copy and keeps the logs (GST_DEBUG=... gives each copy its own file).
#   starve.sh BINARY [COPIES=4] [REPEAT=10] [LIMIT_S=280] [FILTER=AiortcLink.*]
# A copy that outlives its limit gets SIGABRT (rc 134); `kill -USR1` on a stand-in prints its stacks.
set -u
bin=$1 copies=${2:-4} repeat=${3:-10} limit=${4:-280} filter=${5:-AiortcLink.*}
out=$(mktemp -d /tmp/starve.XXXXXX)
for i in $(seq 1 "$copies"); do
  (
    [ -n "${GST_DEBUG:-}" ] && export GST_DEBUG_FILE=$out/$i.gst GST_DEBUG_NO_COLOR=1
    timeout -s ABRT "$limit" taskset -c 0,1 "$bin" --gtest_filter="$filter" --gtest_repeat="$repeat" >"$out/$i.log" 2>&1
    echo $? >"$out/$i.rc"
  ) &
done
wait
bad=0
for i in $(seq 1 "$copies"); do
  rc=$(cat "$out/$i.rc")
  [ "$rc" = 0 ] || bad=1
  echo "copy $i: rc=$rc passed=$(grep -c '^\[       OK' "$out/$i.log") failed=$(grep -c '^\[  FAILED  \].*(' "$out/$i.log")"
done
echo "logs: $out"
exit $bad
