#!/usr/bin/env bash
# Whole-process drill: CPU time and peak memory of `telvix -cli` over 60
# one-second checks against a stand-in status command, beside the CPU time
# of running that command 60 times alone (the floor of a polling watchdog).
# A second run of one check gives the start-up's share, taken out of the
# per-check ratio.
# Usage: bench/drill_cli.sh PATH/TO/telvix [CHECKS]
set -euo pipefail
telvix=$1
checks=${2:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
# The stand-in lists one active VPN connection, as NetworkManager would.
printf '#!/bin/sh\nprintf "Office:vpn:activated\\n"\n' > "$work/bin/nmcli"
chmod +x "$work/bin/nmcli"

measure() {  # measure OUTFILE command...
  local out=$1
  shift
  /usr/bin/time -f '%U %S %M' -o "$out" "$@" > /dev/null 2>&1 || true
}

measure "$work/telvix.time" env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work" LOG_FILE="$work/telvix.log" \
  TELVIX_CONNECTIONS_FILE="$work/connections.json" VPN_ENTRY_NAME=Office CHECK_INTERVAL_SEC=1 \
  timeout -s INT "$((checks))".5 "$telvix" -cli
measure "$work/once.time" env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work" LOG_FILE="$work/once.log" \
  TELVIX_CONNECTIONS_FILE="$work/connections-once.json" VPN_ENTRY_NAME=Office CHECK_INTERVAL_SEC=1 \
  timeout -s INT 0.5 "$telvix" -cli
measure "$work/alone.time" sh -c "i=0; while [ \$i -lt $checks ]; do '$work/bin/nmcli' -t -f NAME,TYPE connection show --active; i=\$((i+1)); done"

read -r tu ts tm < <(tail -n 1 "$work/telvix.time")
read -r au as am < <(tail -n 1 "$work/alone.time")
read -r ou os om < <(tail -n 1 "$work/once.time")
awk -v tu="$tu" -v ts="$ts" -v tm="$tm" -v au="$au" -v as="$as" -v ou="$ou" -v os="$os" -v n="$checks" 'BEGIN {
  t = tu + ts; a = au + as; o = ou + os;
  printf "telvix -cli, %d checks: CPU %.2f s, peak RSS %.1f MiB\n", n, t, tm / 1024;
  printf "stand-in command alone, %d runs: CPU %.2f s\n", n, a;
  if (a > 0) printf "ratio telvix CPU / command CPU: %.2f\n", t / a;
  printf "start-up with one check: CPU %.2f s\n", o;
  if (a > 0 && n > 1) printf "per-check ratio, start-up taken out: %.2f\n", ((t - o) / (n - 1)) / (a / n);
}'
