#!/usr/bin/env bash
# Runs a test program in a private X session: an Xvfb server and, for the
# tray application's tests, a D-Bus session bus with a notification service
# stand-in (python3-dbusmock, run by the system Python that has it) and a
# system-tray host (tint2).
#   xvfb_session.sh [EMULATOR] PROGRAM [ARGS...]
# With an emulator (Wine) only the X server is started, with a private
# Wine prefix.
set -euo pipefail
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.05
done
[ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

case "$(basename "$1")" in
  wine*)
    # A Wine prefix of its own: a wineserver started earlier without a
    # display would hand this program the driver that has no windows.
    export WINEPREFIX=$work/wine WINEDEBUG=${WINEDEBUG:--all}
    "$1" wineboot -i >/dev/null 2>&1 </dev/null || true
    status=0
    "$@" </dev/null || status=$?
    "$(dirname "$1")/wineserver" -k 2>/dev/null || wineserver -k 2>/dev/null || true
    exit $status
    ;;
esac

# The tray host and the notification stand-in live inside the test's own
# session bus, so nothing reaches the user's desktop.
export TELVIX_XVFB_WORK=$work
dbus-run-session -- bash -c '
  set -euo pipefail
  /usr/bin/python3 -m dbusmock --template notification_daemon >"$TELVIX_XVFB_WORK/dbusmock.log" 2>&1 &
  mock=$!
  mkdir -p "$TELVIX_XVFB_WORK/home/.config/tint2"
  HOME="$TELVIX_XVFB_WORK/home" tint2 >"$TELVIX_XVFB_WORK/tint2.log" 2>&1 &
  tray=$!
  trap "kill $mock $tray 2>/dev/null || true" EXIT
  # Ready when the notification service has its name and the tray host owns
  # the tray selection (tint2 maps its panel before it claims the tray, and
  # a program started in between finds no tray).
  tray_claimed() {
    /usr/bin/python3 -c "from Xlib import display, X
d = display.Display()
raise SystemExit(0 if d.get_selection_owner(d.intern_atom(\"_NET_SYSTEM_TRAY_S0\")) != X.NONE else 1)" 2>/dev/null
  }
  notifier_up() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q true
  }
  ready=
  for _ in $(seq 1 200); do
    if notifier_up && tray_claimed; then
      ready=1
      break
    fi
    sleep 0.1
  done
  # Without them the tests would run against a desktop that has no tray or
  # no notifications and test nothing of either: that is a failed session.
  if [ -z "$ready" ]; then
    notifier_up || { cat "$TELVIX_XVFB_WORK/dbusmock.log" >&2; echo "the notification service never came up" >&2; }
    tray_claimed || { cat "$TELVIX_XVFB_WORK/tint2.log" >&2; echo "the tray host never claimed the tray" >&2; }
    exit 1
  fi
  "$@"
' bash "$@" </dev/null
