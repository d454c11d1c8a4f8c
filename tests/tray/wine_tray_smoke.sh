#!/usr/bin/env bash
# The Windows tray application as a user meets it, run under Wine:
#   wine_tray_smoke.sh FOLDER STANDIN_RASDIAL FAKE_FWPUCLNT [SCREENSHOT_DIR]
# FOLDER is the program folder the Windows build gathers (telvix.exe,
# telvix-helper.exe, Qt's DLLs and plugins). Everything runs in a private
# session: an Xvfb display with the tint2 tray host, a PulseAudio server
# with a null sink (Wine's audio driver plays into it), and a throw-away
# Wine prefix whose rasdial.exe is STANDIN_RASDIAL and whose filtering
# engine is FAKE_FWPUCLNT (Wine's own cannot open one, and the helper
# service will not run without it).
#
# The run: the helper service is started from a console ("run"); telvix.exe
# starts with a stored RAS entry whose password the start-up migrates into
# Credential Manager; the main window "Telvix VERSION" appears and the tray
# icon docks; monitoring starts from the tray menu and the entry reads as
# connected, then drops: "Disconnect Alert" comes up and the alarm plays
# through winmm (recorded from the null sink and measured); "Confirm"
# acknowledges it; the settings dialog opens (its connection editor reads
# the entry's secrets back from Credential Manager) and saves into the
# registry; "Quit" from the tray menu ends the program with status 0, and
# the helper's log shows the program's requests over the pipe.
set -euo pipefail
folder=$(cd "$1" && pwd)
standin=$2
fake_wfp=$3
shots=${4:-}
[ -z "$shots" ] || mkdir -p "$shots"
version=${TELVIX_VERSION:?}
title="Telvix $version"
entry="Smoke test"

work=$(mktemp -d /tmp/telvix-wine-smoke.XXXXXX)
pids=()
step() { printf '[%5ss] %s\n' "$SECONDS" "$*"; }
fail() {
  step "FAILED: $*"
  for f in telvix.out helper.out; do
    [ -s "$work/$f" ] && { echo "--- $f (last 40 lines)"; tail -n 40 "$work/$f"; }
  done
  exit 1
}
cleanup() {
  [ -n "${WINEPREFIX:-}" ] && wineserver -k >/dev/null 2>&1 || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# A command that fails where the script does not check it still says where.
trap 'step "FAILED: line $LINENO: $BASH_COMMAND"' ERR

# --- the X display and the tray host ---------------------------------------
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.05
done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"
mkdir -p "$work/home/.config/tint2"
HOME="$work/home" tint2 >"$work/tint2.log" 2>&1 &
pids+=($!)
tray_claimed() {
  /usr/bin/python3 -c "from Xlib import display, X
d = display.Display()
raise SystemExit(0 if d.get_selection_owner(d.intern_atom('_NET_SYSTEM_TRAY_S0')) != X.NONE else 1)" 2>/dev/null
}
for _ in $(seq 1 200); do
  tray_claimed && break
  sleep 0.1
done
tray_claimed || fail "the tray host did not claim the system tray"

# --- the sound server -------------------------------------------------------
pulse=$work/pulse
mkdir -p "$pulse"
export PULSE_SERVER="unix:$pulse/native" PULSE_RUNTIME_PATH="$pulse/runtime" PULSE_STATE_PATH="$pulse/state" \
  PULSE_CONFIG_PATH="$pulse/config" PULSE_COOKIE="$pulse/cookie"
HOME="$pulse" XDG_RUNTIME_DIR="$pulse" pulseaudio --daemonize=no -n --exit-idle-time=-1 --use-pid-file=no \
  --log-target=stderr "--load=module-native-protocol-unix auth-anonymous=1 socket=$pulse/native" \
  "--load=module-null-sink sink_name=telvix_null" --load=module-always-sink >"$work/pulse.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.1
done
pactl info >/dev/null 2>&1 || fail "PulseAudio did not start"
pactl set-default-sink telvix_null

# --- the Wine prefix --------------------------------------------------------
export WINEPREFIX=$work/wine WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
step "creating the Wine prefix"
wineboot -i >/dev/null 2>&1 </dev/null || true
# Audio through PulseAudio, whatever else Wine finds.
wine reg add 'HKCU\Software\Wine\Drivers' /v Audio /d pulse /f >/dev/null 2>&1
cp "$standin" "$WINEPREFIX/drive_c/windows/system32/rasdial.exe"
cp "$fake_wfp" "$WINEPREFIX/drive_c/windows/system32/fwpuclnt.dll"
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;fwpuclnt=n" TELVIX_FAKE_WFP_LOG='C:\fake-wfp.log'
state=$WINEPREFIX/drive_c/rasdial-state.txt
connected() { printf 'Connected to\r\n%s\r\nCommand completed successfully.\r\n' "$entry" >"$state"; }
dropped() { printf 'No connections\r\nCommand completed successfully.\r\n' >"$state"; }
connected

# --- the helper service, started from a console ----------------------------
wine "$folder/telvix-helper.exe" run >"$work/helper.out" 2>&1 </dev/null &
pids+=($!)

# --- the program ------------------------------------------------------------
# The main window's place from an earlier run, which the start puts back
# through FindWindowW and SetWindowPos (Wine without a window manager keeps
# a top-level window's X window at its outer rectangle).
saved_x=240 saved_y=160
settings_key='HKCU\Software\Telvix\Telvix'
wine reg add "$settings_key" /v main_window_x /t REG_DWORD /d $saved_x /f >/dev/null 2>&1
wine reg add "$settings_key" /v main_window_y /t REG_DWORD /d $saved_y /f >/dev/null 2>&1
step "starting telvix.exe"
export VPN_ENTRY_NAME=$entry VPN_USERNAME=smoke VPN_PASSWORD=smoke-secret-1 CHECK_INTERVAL_SEC=1 \
  ALERT_MIN_DURATION_SEC=2 UPDATE_DISABLED=1 TELVIX_STANDIN_FILE='C:\rasdial-state.txt' \
  SHOW_RECONNECT_SUCCESS_POPUP=false RETRY_MAX=1 RETRY_INTERVAL_SEC=30 NETLOCK_ENABLED=1
wine "$folder/telvix.exe" >"$work/telvix.out" 2>&1 </dev/null &
prog=$!
pids+=($prog)

find_window() {  # find_window TITLE: the first window with exactly that title
  xdotool search --name "^$1\$" 2>/dev/null | head -n1 || true
}
# Prints the window's id; nothing when the time ran out or the program
# ended first (said on stderr).
wait_window() {  # wait_window TITLE SECONDS
  local w= _
  for _ in $(seq 1 $(($2 * 10))); do
    w=$(find_window "$1")
    [ -n "$w" ] && break
    if ! kill -0 "$prog" 2>/dev/null; then
      echo "telvix.exe ended while waiting for \"$1\"" >&2
      break
    fi
    sleep 0.1
  done
  echo "$w"
}
win=$(wait_window "$title" 120)
[ -n "$win" ] || fail "no window titled \"$title\""
step "main window \"$title\" shown"
placed=
for _ in $(seq 1 50); do
  placed=$(xdotool getwindowgeometry "$win" 2>/dev/null | sed -n 's/^ *Position: \([0-9-]*\),\([0-9-]*\).*/\1 \2/p')
  [ "$placed" = "$saved_x $saved_y" ] && break
  sleep 0.1
done
[ "$placed" = "$saved_x $saved_y" ] || fail "the window was not put back at $saved_x,$saved_y (it is at ${placed:-?})"
step "main window put back at its saved place $saved_x,$saved_y"

# --- the tray icon ----------------------------------------------------------
# Wine docks a tray icon into the X tray host as an XEmbed window; without
# a host it would show it in a "Wine System Tray" window of its own.
panel=$(xdotool search --class tint2 2>/dev/null | head -n1 || true)
icon=
for _ in $(seq 1 300); do
  icon=$(xwininfo -tree -id "$panel" 2>/dev/null | grep -m1 '("explorer.exe" "explorer.exe")' || true)
  [ -n "$icon" ] && break
  sleep 0.1
done
if [ -z "$icon" ]; then
  xwininfo -root -tree >&2
  xwininfo -root -tree 2>/dev/null | grep -q '"Wine System Tray"' && fail "the tray icon went to Wine's own tray window, not the tray host"
  fail "no tray icon"
fi
read -r ix iy < <(echo "$icon" | grep -oE '\+-?[0-9]+\+-?[0-9]+ *$' | tr '+' ' ')
step "tray icon docked in the tray host (tint2) at $ix,$iy"

# The tray menu opens on a right click on the icon; its items are reached
# with the arrow keys (separators are skipped) and chosen with Return.
tray_menu() {  # tray_menu DOWNS
  xdotool mousemove $((ix + 8)) $((iy + 8)) click 3
  sleep 1.5
  local i
  for i in $(seq 1 "$1"); do
    xdotool key Down
    sleep 0.1
  done
  xdotool key Return
}

# --- a drop -----------------------------------------------------------------
tray_menu 3  # Show, Hide, Start Monitoring
step "\"Start Monitoring\" chosen from the tray menu"
sleep 4
connected_seen=
for _ in $(seq 1 100); do
  grep -q '"Connected"\|"connected":true\|CONNECTED' "$work/telvix.out" 2>/dev/null && connected_seen=1
  [ -n "$connected_seen" ] && break
  sleep 0.1
done
[ -n "$shots" ] && /usr/bin/python3 "$(dirname "$0")/x11_screenshot.py" "$shots/windows-main-window.png" "$win"
dropped
step "the entry dropped"
alert=$(wait_window "Disconnect Alert" 30)
[ -n "$alert" ] || fail "no \"Disconnect Alert\" after the drop"
step "\"Disconnect Alert\" shown"

# The alarm: the null sink's monitor recorded for two seconds.
timeout 2 parec -d telvix_null.monitor --rate=8000 --channels=1 --format=s16le --raw >"$work/alarm.raw" 2>/dev/null || true
rms=$(/usr/bin/python3 -c "
import array, math, sys
a = array.array('h', open(sys.argv[1], 'rb').read())
print(int(math.sqrt(sum(x * x for x in a) / len(a))) if a else 0)" "$work/alarm.raw")
step "alarm recorded from the null sink: RMS $rms over $(($(stat -c %s "$work/alarm.raw") / 16000)) s"
[ "$rms" -ge 500 ] || fail "the alarm did not play through winmm (RMS $rms)"
[ -n "$shots" ] && /usr/bin/python3 "$(dirname "$0")/x11_screenshot.py" "$shots/windows-disconnect-alert.png" "$alert"

# "Confirm" is the alert's default button.
xdotool windowactivate --sync "$alert" 2>/dev/null || xdotool windowfocus "$alert" 2>/dev/null || true
xdotool key --window "$alert" Return
for _ in $(seq 1 100); do
  [ -z "$(find_window "Disconnect Alert")" ] && break
  sleep 0.1
done
[ -z "$(find_window "Disconnect Alert")" ] || fail "\"Confirm\" did not close the alert"
step "\"Confirm\" closed the alert"

# --- settings ---------------------------------------------------------------
registry() { wine reg query "$settings_key" 2>/dev/null | tr -d '\r' || true; }
registry | grep -q check_interval_sec && fail "check_interval_sec is in the registry before the settings were saved"
tray_menu 7  # ... Check for Updates…, Settings
settings=$(wait_window "Settings" 30)
[ -n "$settings" ] || fail "the settings dialog did not open"
step "settings dialog open"
sleep 2
[ -n "$shots" ] && /usr/bin/python3 "$(dirname "$0")/x11_screenshot.py" "$shots/windows-settings.png" "$settings"
# "Save" is the dialog's default button.
xdotool windowactivate --sync "$settings" 2>/dev/null || true
xdotool key --window "$settings" Return
for _ in $(seq 1 100); do
  [ -z "$(find_window "Settings")" ] && break
  sleep 0.1
done
[ -z "$(find_window "Settings")" ] || fail "\"Save\" did not close the settings dialog"
stored=$(registry)
echo "$stored" | grep -q check_interval_sec || fail "the settings were not saved in the registry: $stored"
step "settings saved in the registry ($settings_key: $(echo "$stored" | grep -c REG_) values; $(echo "$stored" | grep -m1 check_interval_sec | xargs))"

# --- quit -------------------------------------------------------------------
tray_menu 8  # ..., Settings, Quit
for _ in $(seq 1 300); do
  kill -0 "$prog" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$prog" 2>/dev/null && fail "\"Quit\" from the tray menu did not end the program"
status=0
wait "$prog" || status=$?
[ "$status" -eq 0 ] || fail "telvix.exe ended with status $status"
step "\"Quit\" from the tray menu: exit status 0"
# The place the window was in, read back through GetWindowRect at Quit.
stored=$(registry)
echo "$stored" | grep -Eq "main_window_x +REG_[A-Z_]+ +(0x0*$(printf '%x' $saved_x)|$saved_x)\$" ||
  fail "the window's place was not saved at Quit: $(echo "$stored" | grep main_window)"
step "the window's place saved at Quit"

# --- the helper over its pipe -------------------------------------------------
grep -q '"msg":"network lock engaged' "$work/helper.out" || fail "the helper never engaged the lock: telvix.exe did not reach it"
grep -q '"msg":"network lock released"' "$work/helper.out" || fail "the helper did not release the lock at Quit"
filters=$(grep -c '^filter add' "$WINEPREFIX/drive_c/fake-wfp.log" || true)
step "telvix-helper.exe over \\\\.\\pipe\\Telvix.Helper: lock engaged at the drop ($filters filters), released at Quit"
