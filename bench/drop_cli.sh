#!/usr/bin/env bash
# Drop to DISCONNECTED: `telvix -cli` watches a stand-in VPN (the interface
# vpn0 in a network namespace of the script's own; the stand-in nmcli
# reports the VPN up while vpn0 exists) with a 30 s check interval. The
# interface is deleted DROPS times; each time, the time from the deletion to
# the DISCONNECTED line is taken. Needs root.
# Usage: bench/drop_cli.sh PATH/TO/telvix [DROPS] [off]   ("off": notices disabled)
set -euo pipefail
telvix=$(realpath "$1")
drops=${2:-20}
events=${3:-on}
if [ "$(id -u)" -ne 0 ]; then
  echo "drop_cli: needs root for a network namespace" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
cat > "$work/bin/nmcli" <<'SH'
#!/bin/sh
case "$*" in *--active*) grep -q '^ *vpn0:' /proc/net/dev && printf 'Office:vpn:activated\n';; esac
exit 0
SH
chmod +x "$work/bin/nmcli"

# The body runs inside the namespace (bash: it reads with a timeout).
cat > "$work/inner.sh" <<'SH'
set -eu
ip link set lo up
mkfifo "$WORK/out"
ip link add vpn0 type veth peer name vpn0p
env -i PATH="$WORK/bin:/usr/sbin:/usr/bin:/sbin:/bin" HOME="$WORK" LOG_FILE="$WORK/telvix.log" \
  TELVIX_CONNECTIONS_FILE="$WORK/connections.json" VPN_ENTRY_NAME=Office ALERT_ONLY=true \
  CHECK_INTERVAL_SEC=30 TELVIX_NETWORK_EVENTS="$EVENTS" "$TELVIX" -cli > "$WORK/out" 2>/dev/null &
pid=$!
exec 3< "$WORK/out"
waitline() {  # waitline TEXT SECONDS: prints the time the line came, in ns
  local line deadline=$(( $(date +%s) + $2 ))
  while [ "$(date +%s)" -le "$deadline" ]; do
    if IFS= read -r -t 1 line <&3; then
      case "$line" in *"$1"*) date +%s%N; return 0;; esac
    fi
  done
  echo timeout
}
waitline "] CONNECTED" 30 > /dev/null
for i in $(seq "$DROPS"); do
  # Notices bring a check forward at most once a second (a storm of them
  # costs one check a second): a drop right after the check that saw the
  # tunnel back would wait out that second, which no user meets.
  sleep 1.5
  t0=$(date +%s%N)
  ip link del vpn0
  t1=$(waitline "] DISCONNECTED" 40)
  if [ "$t1" = timeout ]; then echo "drop $i: timeout"; else echo "drop $i: $(( (t1 - t0) / 1000000 )) ms"; fi
  ip link add vpn0 type veth peer name vpn0p
  # Back up: by notice, or at the next tick when notices are off.
  waitline "] CONNECTED" 40 > /dev/null
done
kill -INT "$pid"
wait "$pid" || true
SH
WORK=$work TELVIX=$telvix DROPS=$drops EVENTS=$events unshare --net bash "$work/inner.sh" | tee "$work/drops.txt" > /dev/null
timeouts=$(grep -c timeout "$work/drops.txt" || true)
awk '/ ms$/ { print $3 }' "$work/drops.txt" | sort -n | awk -v events="$events" -v t="$timeouts" '
  { v[n++] = $1 }
  END {
    if (n == 0) { print "drop_cli: no drop measured"; exit 1 }
    printf "drop -> DISCONNECTED (30 s interval, notices %s), %d drops: median %d ms, worst %d ms", events, n, v[int((n - 1) / 2)], v[n - 1];
    if (t > 0) printf ", %d timed out", t;
    printf "\n";
  }'
