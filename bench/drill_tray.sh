#!/usr/bin/env bash
# Whole-process drill of the tray application on a private Xvfb with a tray
# host: time from start to the main window shown, resident memory after
# start, and CPU used while monitoring runs between checks.
#   bench/drill_tray.sh PROGRAM [IDLE_SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prog=$(realpath "$1")
idle=${2:-20}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
version=$(sed -n 's/^project(telvix VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
  VPN_ENTRY_NAME="Drill" CHECK_INTERVAL_SEC=5 TELVIX_VERSION="$version" TELVIX_IDLE_SECONDS="$idle" \
  "$root/tests/gui/xvfb_session.sh" "$root/tests/gui/tray_smoke.sh" "$prog" | grep -v '^dbus-daemon'
