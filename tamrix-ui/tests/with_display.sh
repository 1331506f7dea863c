#!/usr/bin/env bash
# Runs a display test under its own Xvfb server with Mesa's software rasteriser. The random
# start number keeps parallel test runs from racing for the same display; a server that still
# fails to start is retried, and the test then fails (it never skips). -noreset: a server that
# resets when its last client leaves refuses connections meanwhile, and a test that closes one
# window and opens the next can fall into that gap.
set -u
export LIBGL_ALWAYS_SOFTWARE=1
# Under AddressSanitizer: Mesa unloads its driver when the display closes, and the driver's own
# allocations then show up as leaks from an unknown module. Our code's leaks are checked by the
# headless UI tests.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
for attempt in 1 2 3; do
  err=$(mktemp)
  xvfb-run -a -n $((100 + RANDOM % 3000)) -s "-screen 0 1600x1200x24 -nolisten tcp -noreset" "$@" 2> >(tee "$err" >&2)
  rc=$?
  wait
  if [ $rc -ne 0 ] && grep -q "Xvfb failed to start" "$err"; then
    rm -f "$err"
    sleep 0.$((RANDOM % 9 + 1))
    continue
  fi
  rm -f "$err"
  exit $rc
done
echo "with_display.sh: no Xvfb display could be started" >&2
exit 1
