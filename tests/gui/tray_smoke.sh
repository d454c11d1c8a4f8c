#!/usr/bin/env bash
# The tray application's smoke run, inside xvfb_session.sh:
#   tray_smoke.sh PROGRAM
# Starts the program without switches, waits for its main window and its
# tray icon, then picks "Quit" from the tray menu and expects exit status 0.
# Prints how long the window took to appear and the resident memory then.
set -euo pipefail
prog=$1
title="Telvix ${TELVIX_VERSION:?}"
out=$(mktemp)
trap 'rm -f "$out"' EXIT

start=$(date +%s%N)
"$prog" >"$out" 2>&1 &
pid=$!
wid=
for _ in $(seq 1 400); do
  wid=$(xdotool search --name "^${title}\$" 2>/dev/null | head -n1 || true)
  [ -n "$wid" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$out"; echo "the program ended before its window appeared"; exit 1; }
  sleep 0.025
done
[ -n "$wid" ] || { cat "$out"; echo "no window titled \"$title\""; kill "$pid"; exit 1; }
echo "window shown after $((($(date +%s%N) - start) / 1000000)) ms"
sleep 1
echo "resident memory after start: $(awk '/^VmRSS/ {print $2, $3}' "/proc/$pid/status")"

# The tray host docks the icon as a window of its panel; its absolute
# position is the last "+X+Y" of its line. Qt docks the icon when it sees
# the host claim the tray, which a loaded machine may take seconds to do.
icon=
for _ in $(seq 1 400); do
  icon=$(xwininfo -root -tree 2>/dev/null | sed -n '/"tint2"/,$p' | grep '"Telvix": ("telvix"' | head -n1 || true)
  [ -n "$icon" ] && break
  sleep 0.05
done
[ -n "$icon" ] || { xwininfo -root -tree >&2; cat "$out"; echo "the tray icon did not dock"; kill "$pid"; exit 1; }
read -r x y < <(echo "$icon" | grep -oE '\+-?[0-9]+\+-?[0-9]+ *$' | tr '+' ' ')
echo "tray icon docked at $x,$y"

# With TELVIX_IDLE_SECONDS, monitoring is started from the tray menu (its
# fourth item) and the CPU time the program uses over that many seconds
# between checks is printed.
if [ -n "${TELVIX_IDLE_SECONDS:-}" ]; then
  xdotool mousemove $((x + 8)) $((y + 8)) click 3
  sleep 0.5
  xdotool key --delay 100 Down Down Down Return
  sleep 2
  ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
  before=$(ticks)
  sleep "$TELVIX_IDLE_SECONDS"
  after=$(ticks)
  hz=$(getconf CLK_TCK)
  echo "idle CPU with monitoring on: $(((after - before) * 1000 / hz)) ms over ${TELVIX_IDLE_SECONDS} s"
fi

# "Quit" is the last item of the tray menu. Keys sent to a menu that is not
# ready yet go nowhere, and the menu opens under the pointer, so the smoke
# run waits for the menu's window and clicks its last item. A menu that did
# not open is opened again (three tries); a Quit that was clicked and did
# not end the program is a failure at once, never retried.
# Exit status 3: the menu never opened (the caller may try a fresh session).
menu_window() {  # prints "X Y W H" of the open tray menu
  xwininfo -root -tree 2>/dev/null | grep '"Telvix": ("telvix"' |
    awk '{ if (match($0, /[0-9]+x[0-9]+\+-?[0-9]+\+-?[0-9]+/)) {
             split(substr($0, RSTART, RLENGTH), g, /[x+]/);
             if (g[2] >= 100 && g[2] < 400) { print g[3], g[4], g[1], g[2]; exit } } }'
}
geo=
for try in 1 2 3; do
  xdotool mousemove $((x + 8)) $((y + 8)) click 3
  for _ in $(seq 1 60); do
    geo=$(menu_window)
    [ -n "$geo" ] && break
    sleep 0.05
  done
  [ -n "$geo" ] && break
  echo "the tray menu did not open on try $try"
  xdotool key Escape 2>/dev/null || true
done
if [ -z "$geo" ]; then
  kill "$pid"
  cat "$out"
  echo "the tray menu never opened"
  exit 3
fi
echo "tray menu opened on try $try"
read -r mx my mw mh <<<"$geo"
sleep 0.5
# A menu takes a release as a choice only once the pointer has moved in
# it since it opened: move over the item in steps, then click.
for dy in 40 30 20 12; do
  xdotool mousemove $((mx + mw / 2)) $((my + mh - dy))
  sleep 0.05
done
xdotool click 1
for _ in $(seq 1 200); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if kill -0 "$pid" 2>/dev/null; then
  kill "$pid"
  cat "$out"
  echo "Quit was clicked in the tray menu and the program did not end"
  exit 1
fi
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || { cat "$out"; echo "exit status $status"; exit 1; }
echo "quit from the tray menu: exit status 0"
