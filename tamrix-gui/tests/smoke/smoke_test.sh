#!/usr/bin/env bash
# The built console as a user starts it, on the display of xvfb-run: its window appears under
# its title, a screenshot of the screen shows something drawn in it, and a close request from
# the window manager ends it with status 0 within the shutdown bound.
#   smoke_test.sh <tamrix-gui binary> <close-request tool> <folder for the screenshot>
set -u
binary=$1 close_tool=$2 artifacts=$3
title="Tamrix SDR Radio"
# Generous: the machine running the tests may be heavily loaded.
appear_bound=120 draw_bound=120 exit_bound=60

[ -n "${DISPLAY:-}" ] || { echo "smoke: no DISPLAY; run under xvfb-run" >&2; exit 1; }
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"; [ -n "${pid:-}" ] && kill -9 "$pid" 2>/dev/null' EXIT

XDG_CONFIG_HOME="$work/config" "$binary" 2>"$work/stderr.txt" &
pid=$!

fail() {
  echo "smoke: $*" >&2
  echo "---- console log ----" >&2
  cat "$work/stderr.txt" >&2
  exit 1
}

# Waits until "$@" succeeds, polling; false after $bound seconds.
until_true() {
  local bound=$1
  shift
  local end=$((SECONDS + bound))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    kill -0 "$pid" 2>/dev/null || fail "the console ended before its window was checked"
    sleep 0.2
  done
}

window_id() { xwininfo -name "$title" 2>/dev/null | sed -n 's/^xwininfo: Window id: \(0x[0-9a-f]*\).*/\1/p'; }
mapped() {
  win=$(window_id)
  [ -n "$win" ] && xwininfo -id "$win" | grep -q 'Map State: IsViewable'
}
until_true $appear_bound mapped || fail "no window titled \"$title\" within ${appear_bound}s"

geometry() {
  local info
  info=$(xwininfo -id "$win")
  local x y w h
  x=$(sed -n 's/^ *Absolute upper-left X: *\([0-9-]*\)/\1/p' <<<"$info")
  y=$(sed -n 's/^ *Absolute upper-left Y: *\([0-9-]*\)/\1/p' <<<"$info")
  w=$(sed -n 's/^ *Width: *\([0-9]*\)/\1/p' <<<"$info")
  h=$(sed -n 's/^ *Height: *\([0-9]*\)/\1/p' <<<"$info")
  echo "${w}x${h}+${x}+${y}"
}

# The whole screen, as the issue's users would take it; the window's part of it must hold more
# than one colour (a window that never drew is one flat colour).
shot="$artifacts/smoke-screen.png"
drawn() {
  import -window root "$shot" 2>/dev/null || return 1
  local colours
  colours=$(convert "$shot" -crop "$(geometry)" +repage -format '%k' info: 2>/dev/null) || return 1
  [ "${colours:-1}" -gt 1 ]
}
until_true $draw_bound drawn || fail "the window stayed one colour for ${draw_bound}s (screenshot: $shot)"
echo "smoke: window $win ($(geometry)) drawn; screenshot $shot"

"$close_tool" "$win" || fail "the close request could not be sent"
end=$((SECONDS + exit_bound))
while kill -0 "$pid" 2>/dev/null; do
  if [ $SECONDS -ge $end ]; then
    fail "the console did not end within ${exit_bound}s of the close request"
  fi
  sleep 0.1
done
wait "$pid"
status=$?
pid=
[ $status -eq 0 ] || fail "the console ended with status $status"
[ -f "$work/config/tamrix-gui/settings.json" ] || fail "no settings file after the close"
echo "smoke: closed with status 0"
