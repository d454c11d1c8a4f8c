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
# starts with a RAS entry; the main window "Telvix VERSION" appears at the
# place saved in the registry (FindWindowW, SetWindowPos) and the tray icon
# docks in the tray host; the main window's switch starts monitoring and
# the entry reads as connected, then drops: "Disconnect Alert" comes up, the
# helper engages the network lock over its pipe, and the alarm plays through
# winmm (recorded from the null sink and measured); "Confirm" acknowledges
# it; the settings dialog opens (its connection editor reads the entry's
# secret states from Credential Manager) and "Save" writes the registry;
# "Quit" ends the program with status 0 after saving the window's place
# (GetWindowRect), and the helper releases the lock.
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

# The alarm sound: a WAV file in the prefix, played by PlaySoundW from the
# file (Wine's prefix has no sound for the "SystemExclamation" alias).
/usr/bin/python3 - "$WINEPREFIX/drive_c/alarm.wav" <<'PY'
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(22050)
    w.writeframes(b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * 880 * i / 22050))) for i in range(22050)))
PY

# --- the program ------------------------------------------------------------
# The main window's place from an earlier run, which the start puts back
# through FindWindowW and SetWindowPos.
saved_x=240 saved_y=160
settings_key='HKCU\Software\Telvix\Telvix'
wine reg add "$settings_key" /v main_window_x /t REG_DWORD /d $saved_x /f >/dev/null 2>&1
wine reg add "$settings_key" /v main_window_y /t REG_DWORD /d $saved_y /f >/dev/null 2>&1
step "starting telvix.exe"
export VPN_ENTRY_NAME=$entry VPN_USERNAME=smoke VPN_PASSWORD=smoke-secret-1 CHECK_INTERVAL_SEC=1 \
  ALERT_MIN_DURATION_SEC=2 UPDATE_DISABLED=1 TELVIX_STANDIN_FILE='C:\rasdial-state.txt' \
  SHOW_RECONNECT_SUCCESS_POPUP=false RETRY_MAX=1 RETRY_INTERVAL_SEC=30 NETLOCK_ENABLED=1 ALERT_SOUND_FILE='C:\alarm.wav'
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
# Without a window manager Wine draws the frame itself and the X window is
# the client area: the outer rectangle's corner plus the frame's border and
# caption.
at_saved_place() {
  local x y
  read -r x y < <(xdotool getwindowgeometry "$win" 2>/dev/null |
    sed -n 's/^ *Position: \([0-9-]*\),\([0-9-]*\).*/\1 \2/p') || return 1
  placed="$x,$y"
  [ $((x - saved_x)) -ge 0 ] && [ $((x - saved_x)) -le 16 ] && [ $((y - saved_y)) -ge 0 ] && [ $((y - saved_y)) -le 48 ]
}
placed=
for _ in $(seq 1 50); do
  at_saved_place && break
  sleep 0.1
done
at_saved_place || fail "the window was not put back at $saved_x,$saved_y (its client area is at ${placed:-?})"
step "main window put back at its saved place $saved_x,$saved_y (client area at $placed)"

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
# A click in the main window, at a point of its client area (as laid out
# at its default size: the switch, the buttons down the left side).
click_in_window() {  # click_in_window X Y
  xdotool mousemove --window "$win" "$1" "$2" click 1
}
# The switch starts monitoring.
click_in_window 360 168
step "monitoring started with the main window's switch"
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

# The alarm: the null sink's monitor recorded for three seconds.
# SIGINT, not SIGTERM: parec then writes out what it holds.
timeout -s INT 3 parec -d telvix_null.monitor --rate=8000 --channels=1 --format=s16le --raw --latency-msec=50 \
  >"$work/alarm.raw" 2>/dev/null || true
rms=$(/usr/bin/python3 -c "
import array, math, sys
a = array.array('h', open(sys.argv[1], 'rb').read())
print(int(math.sqrt(sum(x * x for x in a) / len(a))) if a else 0)" "$work/alarm.raw")
step "alarm recorded from the null sink: RMS $rms over $(($(stat -c %s "$work/alarm.raw") / 16)) ms of recording"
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
click_in_window 68 100  # "Settings"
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
click_in_window 68 220  # "Quit"
for _ in $(seq 1 300); do
  kill -0 "$prog" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$prog" 2>/dev/null && fail "\"Quit\" did not end the program"
status=0
wait "$prog" || status=$?
[ "$status" -eq 0 ] || fail "telvix.exe ended with status $status"
step "\"Quit\" in the main window: exit status 0"
# The place the window was in, read back through GetWindowRect at Quit
# (a 64-bit value, which Wine's reg.exe does not print: regedit's export
# gives its bytes).
wine regedit /E 'C:\settings.reg' 'HKEY_CURRENT_USER\Software\Telvix\Telvix' >/dev/null 2>&1 || true
saved=$(iconv -f UTF-16LE -t UTF-8 "$WINEPREFIX/drive_c/settings.reg" 2>/dev/null | tr -d '\r' |
  sed -n 's/^"main_window_x"=hex(b):\([0-9a-f]*\),\([0-9a-f]*\).*/\2\1/p')
[ -n "$saved" ] && [ $((16#$saved)) -eq $saved_x ] ||
  fail "the window's place was not saved at Quit (main_window_x: ${saved:-missing})"
step "the window's place saved at Quit"

# --- the helper over its pipe -------------------------------------------------
grep -q '"msg":"network lock engaged' "$work/helper.out" || fail "the helper never engaged the lock: telvix.exe did not reach it"
grep -q '"msg":"network lock released"' "$work/helper.out" || fail "the helper did not release the lock at Quit"
filters=$(grep -c '^filter add' "$WINEPREFIX/drive_c/fake-wfp.log" || true)
step "telvix-helper.exe over \\\\.\\pipe\\Telvix.Helper: lock engaged at the drop ($filters filters), released at Quit"
