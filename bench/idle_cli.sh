#!/usr/bin/env bash
# Idle cost of `telvix -cli` between checks: wake-ups per minute (context
# switches of all its threads) and resident memory, with a 30 s check
# interval, a stand-in nmcli, no helper. The window of SECONDS (at most
# 27) starts 2 s after the first check and ends before the second, so it
# counts idling only.
# Usage: bench/idle_cli.sh PATH/TO/telvix [SECONDS]
set -euo pipefail
telvix=$1
seconds=${2:-25}
[ "$seconds" -le 27 ] || seconds=27
work=$(mktemp -d)
mkdir -p "$work/bin"
printf '#!/bin/sh\nprintf "Office:vpn:activated\\n"\n' > "$work/bin/nmcli"
chmod +x "$work/bin/nmcli"
env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work" LOG_FILE="$work/telvix.log" \
  TELVIX_CONNECTIONS_FILE="$work/connections.json" VPN_ENTRY_NAME=Office CHECK_INTERVAL_SEC=30 \
  "$telvix" -cli > /dev/null 2>&1 &
pid=$!
trap 'kill -INT $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
sleep 2
switches() {
  cat /proc/"$pid"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { s += $2 } END { print s + 0 }'
}
before=$(switches)
sleep "$seconds"
after=$(switches)
rss=$(awk '/VmRSS/ { print $2 }' /proc/"$pid"/status)
threads=$(ls /proc/"$pid"/task | wc -l)
awk -v d=$((after - before)) -v s="$seconds" -v rss="$rss" -v th="$threads" 'BEGIN {
  printf "telvix -cli idle (30 s interval), %d s: %.1f wake-ups per minute (%d threads), RSS %.1f MiB\n", s, d * 60 / s, th, rss / 1024;
}'
