#!/usr/bin/env bash
# Whole-process drill: CPU time and peak memory of `telvix -cli` over one-second
# checks against a stand-in status command, beside two floors:
#  - the command run as often back to back from a shell loop;
#  - the command run at the same pace (one start a second) by poll_floor, the
#    least a polling watchdog can do. On a virtual machine a process that
#    sleeps between runs pays much more per run than a tight loop, so this is
#    the fair floor for the checks. (Run during the same minute as telvix,
#    each slows the other down: on this kind of machine a process pays for
#    the pages another one displaced, so the floor runs alone, as the command
#    does.)
# A run with one check (or one poll) gives the start-up, taken out of the
# per-check figures. CPU is read from the shell's `time` (children included,
# millisecond precision).
# Each measurement is taken ROUNDS times and the medians of the ratios are given:
# on a shared or virtual machine single runs vary by a third.
# Usage: bench/drill_cli.sh PATH/TO/telvix [CHECKS] [ROUNDS]
set -euo pipefail
telvix=$1
checks=${2:-60}
rounds=${3:-3}
floor=$(dirname "$telvix")/../../bench/poll_floor
[ -x "$floor" ] || {
  echo "drill_cli: $floor is missing; build the linux-bench preset" >&2
  exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
# The stand-in lists one active VPN connection, as NetworkManager would.
printf '#!/bin/sh\nprintf "Office:vpn:activated\\n"\n' > "$work/bin/nmcli"
chmod +x "$work/bin/nmcli"
query=(-t -f NAME,TYPE,STATE connection show --active)

cpu() {  # cpu OUTFILE command...: user+system seconds of the command and its children
  local out=$1 TIMEFORMAT='%3U %3S'
  shift
  { time "$@" > "$out.out" 2>&1 || true; } 2> "$out"
  awk '{ printf "%.3f\n", $1 + $2 }' "$out" > "$out.sum"
  cat "$out.sum"
}

telvix_run() {  # telvix_run NAME SECONDS
  env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work" LOG_FILE="$work/$1.log" \
    TELVIX_CONNECTIONS_FILE="$work/$1-connections.json" VPN_ENTRY_NAME=Office CHECK_INTERVAL_SEC=1 \
    /usr/bin/time -f '%M' -o "$work/$1.rss" timeout -s INT "$2" "$telvix" -cli
}
checks_in() { grep -cE '\] (status:|CONNECTED|DISCONNECTED)' "$1" || true; }

paced() {  # paced COUNT: poll_floor with the stand-in, one run a second
  env PATH="$work/bin:/usr/bin:/bin" "$floor" 1000 "$1" nmcli "${query[@]}"
}

for r in $(seq "$rounds"); do
  t=$(cpu "$work/telvix.cpu" telvix_run telvix "$((checks - 1)).5")
  p=$(cpu "$work/paced.cpu" paced "$checks")
  tn=$(checks_in "$work/telvix.cpu.out")
  o=$(cpu "$work/once.cpu" telvix_run once 0.5)
  on=$(checks_in "$work/once.cpu.out")
  p1=$(cpu "$work/paced1.cpu" paced 1)
  a=$(cpu "$work/alone.cpu" sh -c "i=0; while [ \$i -lt $checks ]; do '$work/bin/nmcli' ${query[*]}; i=\$((i+1)); done")
  rss=$(tail -n 1 "$work/telvix.rss")
  echo "$t $tn $o $on $a $p $p1 $rss" >> "$work/rounds"
done

# Thread wake-ups per check (context switches of all of telvix's threads, the
# command's own not counted), over 8 checks after the first two: steadier
# than CPU time on a shared machine.
env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work" LOG_FILE="$work/switches.log" \
  TELVIX_CONNECTIONS_FILE="$work/switches-connections.json" VPN_ENTRY_NAME=Office CHECK_INTERVAL_SEC=1 \
  "$telvix" -cli > /dev/null 2>&1 &
pid=$!
switches() { cat /proc/"$pid"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { s += $2 } END { print s + 0 }'; }
sleep 2.5
before=$(switches)
sleep 8
after=$(switches)
kill -INT "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
echo "thread wake-ups per check: $(awk -v d=$((after - before)) 'BEGIN { printf "%.1f", d / 8 }')"

# One line per round, then the medians of the ratios.
awk -v n="$checks" '
function median(v, k,   i, j, x) {
  for (i = 2; i <= k; i++) { x = v[i]; for (j = i - 1; j >= 1 && v[j] > x; j--) v[j + 1] = v[j]; v[j + 1] = x }
  return k % 2 ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
}
{
  t = $1; tn = $2; o = $3; on = $4; a = $5; p = $6; p1 = $7; rss = $8; k++
  whole[k] = t / a; wholePace[k] = t / p
  pc = (t - o) / (tn - on); fb = a / n; fp = (p - p1) / (n - 1)
  back[k] = pc / fb; pace[k] = pc / fp; rs[k] = rss / 1024
  printf "round %d: telvix %d checks %.3f s CPU (start-up with %d check %.3f s); command back to back %.3f s; poll_floor %.3f s (one run %.3f s)\n", k, tn, t, on, o, a, p, p1
  printf "  per check: telvix %.2f ms, back to back %.2f ms, same pace %.2f ms; peak RSS %.1f MiB\n", 1000 * pc, 1000 * fb, 1000 * fp, rss / 1024
}
END {
  printf "median of %d rounds: whole telvix CPU / command back to back %.2f, / command at the same pace %.2f; per check, start-up taken out: against back to back %.2f, against the same pace %.2f; peak RSS %.1f MiB\n", k, median(whole, k), median(wholePace, k), median(back, k), median(pace, k), median(rs, k)
  printf "ratio telvix -cli whole process / status command at the same pace: %.2f\n", median(wholePace, k)
}' "$work/rounds"
