#!/usr/bin/env bash
# A VPN drop, end to end, with real programs: an OpenVPN server (certificates
# made on the spot, "keepalive 10 60" as providers push it) or a WireGuard
# server (wireguard-go, keys made on the spot, no keep-alive) and an
# "internet" peer in network namespaces of their own, the telvix-helper
# service and `telvix -cli` with the network lock enabled in the client's
# namespace, the connection imported into a fresh store and provisioned
# through the helper. Then the server goes silent: a drop rule on its side
# swallows the VPN's packets both ways while the server and its interface
# stay up, as when a server or the path to it dies. The drop is detected,
# the lock engages and a probe to the internet peer is blocked; the rule is
# removed: the tunnel reconnects, the lock is released and the probe passes.
# Prints what happens and a timeline with the measured times; the last lines
# are machine-readable (TIMING ..., RESULT: PASS).
#
# Usage (as root): tests/demo/drop_lock_reconnect.sh BUILD_DIR [KIND]
#   BUILD_DIR holds src/app/telvix, src/helperd/telvix-helper and
#   tests/demo/demo_import_profile. KIND:
#     openvpn            (default) a provider's profile with persist-tun
#     openvpn-nopersist  the same profile without persist-tun
#     wireguard          a provider's configuration, run by the helper
#     wireguard-own      the user's own wireguard-go tunnel, made by this
#                        script and watched by name (VPN_ENTRY_NAME); no
#                        network lock (its server is unknown to telvix) and
#                        no reconnect by telvix (WireGuard's own)
#   DEMO_IDLE=SECONDS  before the drop, the tunnel stays idle that long
#                      (no traffic, no keep-alive) and must stay CONNECTED
#                      throughout (WireGuard sessions expire after 180 s).
#   DEMO_CHECK_INTERVAL=SECONDS  telvix's check interval (1 by default; the
#                      program's own default is 5).
# Everything it makes (namespaces, processes, files) is removed when it
# ends, also on failure or Ctrl+C. Addresses are documentation ranges that
# exist only inside its namespaces; nothing leaves the machine.
set -euo pipefail

say() { printf '==> %s\n' "$*"; }
die() {
  printf 'FAILED: %s\n' "$*"
  show_logs
  exit 1
}

build=$(cd "${1:?usage: $0 BUILD_DIR [openvpn|openvpn-nopersist|wireguard|wireguard-own]}" && pwd)
kind=${2:-openvpn}
idle=${DEMO_IDLE:-0}
check=${DEMO_CHECK_INTERVAL:-1}
persist=yes
own=
case $kind in
  openvpn) server_name=OpenVPN tools="openvpn openssl" port=1194 ;;
  openvpn-nopersist) server_name=OpenVPN tools="openvpn openssl" port=1194 persist= ;;
  wireguard) server_name=WireGuard tools="wg wireguard-go" port=51820 ;;
  wireguard-own) server_name=WireGuard tools="wg wireguard-go" port=51820 own=yes ;;
  *) echo "FAILED: unknown kind $kind (openvpn, openvpn-nopersist, wireguard or wireguard-own)"; exit 1 ;;
esac
family=${kind%%-*}
repo=$(cd "$(dirname "$0")/../.." && pwd)
telvix=$build/src/app/telvix
helper=$build/src/helperd/telvix-helper
import=$build/tests/demo/demo_import_profile
[ "$(id -u)" -eq 0 ] || { echo "FAILED: run as root (network namespaces and the firewall need it)"; exit 1; }
for b in "$telvix" "$helper" "$import"; do
  [ -x "$b" ] || { echo "FAILED: $b is not built"; exit 1; }
done
for t in ip nft $tools python3 dbus-run-session gnome-keyring-daemon; do
  command -v "$t" >/dev/null || { echo "FAILED: $t is not installed"; exit 1; }
done

id=$(($$ % 100000))
c=tvd${id}c # the user's machine
s=tvd${id}s # the VPN provider (and the router towards the internet)
i=tvd${id}i # the internet peer
work=$(mktemp -d /tmp/telvix-demo.XXXXXX)
chmod 755 "$work"
server_pid=
client_pid=
web_pid=

show_logs() {
  [ -d "$work" ] || return 0
  for f in telvix.out telvix.err helper.log server.log tunnels/work/tunnel.log own.log; do
    [ -s "$work/$f" ] && { printf -- '--- %s (last lines)\n' "$f"; tail -n 25 "$work/$f"; }
  done
  return 0
}

cleanup() {
  set +e
  trap - EXIT INT TERM
  # The console monitor first, as Ctrl+C would stop it: it releases the lock
  # and its keyring session ends in order.
  if [ -n "$client_pid" ] && [ -s "$work/telvix.pid" ]; then
    kill -INT "$(cat "$work/telvix.pid")" 2>/dev/null
    for _ in $(seq 1 50); do kill -0 "$client_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  for p in $client_pid $server_pid $web_pid; do kill "$p" 2>/dev/null; done
  # Whatever still runs inside the namespaces was started here (the helper,
  # its openvpn, the session bus and keyring of the client).
  for ns in $c $s $i; do
    if [ -e "/run/netns/$ns" ]; then
      ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null
      ip netns del "$ns" 2>/dev/null
    fi
  done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "interrupted"; exit 130' INT TERM

now() { date +%s.%N; }
# A pause that Ctrl+C ends at once: bash runs a trap while it waits for a
# background job, but only after a foreground command has ended on its own.
pause() {
  sleep "$1" &
  wait $! || true
}
since() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

in_c() { ip netns exec "$c" "$@"; }
# Programs of the user's machine see $work/run as /run: the helper's socket
# (/run/telvix/helper.sock, where telvix looks for it) stays inside the
# demo and never meets a helper installed on this machine.
# The user's own tunnel is watched by name, without the lock; the helper's
# by the stored connection, under the lock.
if [ -n "$own" ]; then
  watch=(VPN_ENTRY_NAME="WireGuard: work" NETLOCK_ENABLED=false)
else
  watch=(VPN_CONNECTION=work NETLOCK_ENABLED=true)
fi
in_client_run() {
  ip netns exec "$c" env -i PATH="$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" \
    XDG_DATA_HOME="$work/home/data" TELVIX_CONNECTIONS_FILE="$work/connections.json" LOG_FILE="$work/telvix.log" \
    "${watch[@]}" CHECK_INTERVAL_SEC="$check" RETRY_INTERVAL_SEC=1 RETRY_MAX=30 \
    NOTIFY_ENABLED=false UPDATE_DISABLED=true \
    sh -c 'mount --bind "$0" /run && exec "$@"' "$work/run" "$@"
}

# Whether a TCP connection from the user's machine reaches the internet peer.
probe() {
  in_c python3 -c 'import socket, sys; socket.create_connection((sys.argv[1], 8080), timeout=1.5)' 198.51.100.10 \
    >/dev/null 2>&1
}
locked() { in_c nft list table inet telvix >/dev/null 2>&1; }
count() { grep -c "$1" "$work/telvix.out" 2>/dev/null || true; }

say "network: user ($c) -- 192.0.2.0/24 -- VPN server ($s) -- 198.51.100.0/24 -- internet peer ($i)"
ip netns add "$c"
ip netns add "$s"
ip netns add "$i"
ip link add "tvd${id}a" netns "$c" type veth peer name "tvd${id}b" netns "$s"
ip link add "tvd${id}d" netns "$s" type veth peer name "tvd${id}e" netns "$i"
ip -n "$c" addr add 192.0.2.2/24 dev "tvd${id}a"
ip -n "$s" addr add 192.0.2.1/24 dev "tvd${id}b"
ip -n "$s" addr add 198.51.100.1/24 dev "tvd${id}d"
ip -n "$i" addr add 198.51.100.10/24 dev "tvd${id}e"
for ns in $c $s $i; do ip -n "$ns" link set lo up; done
ip -n "$c" link set "tvd${id}a" up
ip -n "$s" link set "tvd${id}b" up
ip -n "$s" link set "tvd${id}d" up
ip -n "$i" link set "tvd${id}e" up
ip -n "$c" route add default via 192.0.2.1
ip -n "$i" route add default via 198.51.100.1
ip netns exec "$s" sysctl -qw net.ipv4.ip_forward=1
mkdir -p "$work/run" "$work/home" "$work/www"

if [ "$family" = openvpn ]; then
say "certificates: a CA, the server's and the client's, and a tls-auth key (openssl, openvpn --genkey)"
mkdir -p "$work/pki"
(
  cd "$work/pki"
  printf 'keyUsage=digitalSignature,keyAgreement\nextendedKeyUsage=serverAuth\n' >srv.ext
  printf 'keyUsage=digitalSignature,keyAgreement\nextendedKeyUsage=clientAuth\n' >cli.ext
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=demo-ca \
    -keyout ca.key -out ca.pem
  for n in srv cli; do
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$n" -keyout "$n.key" \
      -out "$n.csr"
    openssl x509 -req -in "$n.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile "$n.ext" -out "$n.pem"
  done
  openvpn --genkey secret ta.key
) >"$work/pki.log" 2>&1 || die "making the certificates failed: $(tail -n 5 "$work/pki.log")"

# The server pushes "ping 10" and "ping-restart 60" to its clients, as
# providers' servers commonly do.
ip netns exec "$s" openvpn --dev tun --server 10.99.0.0 255.255.255.0 --topology subnet --proto udp \
  --local 192.0.2.1 --port 1194 --ca "$work/pki/ca.pem" --cert "$work/pki/srv.pem" --key "$work/pki/srv.key" \
  --dh none --tls-auth "$work/pki/ta.key" 0 --keepalive 10 60 --verb 3 >>"$work/server.log" 2>&1 &
server_pid=$!
say "OpenVPN server on 192.0.2.1:1194/udp (keepalive 10 60)"

# The client's profile, as a provider hands it out: inline keys and all,
# persist-key and persist-tun.
{
  printf 'client\ndev tun\nproto udp\nremote 192.0.2.1 1194\nnobind\nremote-cert-tls server\nkey-direction 1\nverb 3\n'
  printf 'persist-key\n'
  [ -n "$persist" ] && printf 'persist-tun\n'
  printf '<ca>\n%s\n</ca>\n' "$(cat "$work/pki/ca.pem")"
  printf '<cert>\n%s\n</cert>\n' "$(cat "$work/pki/cli.pem")"
  printf '<key>\n%s\n</key>\n' "$(cat "$work/pki/cli.key")"
  printf '<tls-auth>\n%s\n</tls-auth>\n' "$(cat "$work/pki/ta.key")"
} >"$work/work.ovpn"
profile=$work/work.ovpn
# Key bytes of this client key alone (not its armour, not the header every
# key of its kind starts with).
sed -n 3p "$work/pki/cli.key" | cut -c 1-32 >"$work/secrets"
secrets_text="the client key is"
else
say "keys: the server's, the client's and a preshared key (wg genkey, wg pubkey, wg genpsk)"
mkdir -p "$work/keys" "$work/srvrun"
(
  cd "$work/keys"
  umask 077
  for n in srv cli; do
    wg genkey >"$n.key"
    wg pubkey <"$n.key" >"$n.pub"
  done
  wg genpsk >psk
  # The server's side in wg's own form: keys go to wg in this file, never
  # as arguments.
  printf '[Interface]\nPrivateKey = %s\nListenPort = 51820\n\n[Peer]\nPublicKey = %s\nPresharedKey = %s\nAllowedIPs = 10.99.1.2/32\n' \
    "$(cat srv.key)" "$(cat cli.pub)" "$(cat psk)" >server.conf
) >"$work/keys.log" 2>&1 || die "making the keys failed: $(tail -n 5 "$work/keys.log")"
srv_if=tvd${id}w
# wireguard-go (no kernel module here) on the server's own interface, its
# control socket under a /run of the server's own.
ip netns exec "$s" sh -c 'mount --bind "$0" /run && wireguard-go "$1" && wg setconf "$1" "$2" &&
  ip address add 10.99.1.1/24 dev "$1" && ip link set "$1" up' "$work/srvrun" "$srv_if" "$work/keys/server.conf" \
  >>"$work/server.log" 2>&1 || die "the WireGuard server did not start"
say "WireGuard server (wireguard-go) on 192.0.2.1:51820/udp, tunnel 10.99.1.0/24"

# The client's configuration as a provider hands it out, without a
# keep-alive: an idle tunnel sends nothing at all. Only the tunnel's subnet
# goes through it: the probe to the internet peer takes the plain route, so
# what blocks it is the lock.
printf '[Interface]\nPrivateKey = %s\nAddress = 10.99.1.2/24\n\n[Peer]\nPublicKey = %s\nPresharedKey = %s\nEndpoint = 192.0.2.1:51820\nAllowedIPs = 10.99.1.0/24\n' \
  "$(cat "$work/keys/cli.key")" "$(cat "$work/keys/srv.pub")" "$(cat "$work/keys/psk")" >"$work/work.conf"
chmod 600 "$work/work.conf"
profile=$work/work.conf
cat "$work/keys/cli.key" "$work/keys/psk" "$work/keys/srv.key" >"$work/secrets"
secrets_text="the private and preshared keys are"
fi

say "internet peer serving on 198.51.100.10:8080"
echo "demo" >"$work/www/index.html"
ip netns exec "$i" python3 -m http.server 8080 --bind 198.51.100.10 --directory "$work/www" >"$work/web.log" 2>&1 &
web_pid=$!

say "telvix-helper serving in the user's namespace (tunnels in $work/tunnels)"
in_client_run "$helper" run --settings "$work/helper.json" --lock-file "$work/lock.json" --tunnels "$work/tunnels" \
  >"$work/helper.log" 2>&1 &
for _ in $(seq 1 100); do [ -S "$work/run/telvix/helper.sock" ] && break; pause 0.1; done
[ -S "$work/run/telvix/helper.sock" ] || die "the helper did not start"

if [ -n "$own" ]; then
  # The user's own tunnel, as wg-quick would make it: wireguard-go on the
  # interface "work" (its control socket under a /run of its own), keys and
  # peer through `wg setconf`, address and route by hand.
  mkdir -p "$work/ownrun"
  sed -e '/^Address/d' "$work/work.conf" >"$work/own-setconf.conf"
  ip netns exec "$c" sh -c 'mount --bind "$0" /run && wireguard-go work && wg setconf work "$1" &&
    ip address add 10.99.1.2/24 dev work && ip link set work up' "$work/ownrun" "$work/own-setconf.conf" \
    >"$work/own.log" 2>&1 || die "the user's own WireGuard tunnel did not start"
  say "the user's own WireGuard tunnel \"work\" (wireguard-go, made by hand); telvix -cli watches it by name (VPN_ENTRY_NAME=\"WireGuard: work\"), checks every $check s, no network lock"
  cat >"$work/client.sh" <<EOF
echo \$\$ >"$work/telvix.pid"
exec "$telvix" -cli
EOF
else
  say "importing $(basename "$profile") into a fresh store (secrets in a throw-away keyring), provisioning it through the helper, then telvix -cli with NETLOCK_ENABLED=true, checks every $check s"
  cat >"$work/client.sh" <<EOF
set -e
"$import" work "$profile" >&2
echo \$\$ >"$work/telvix.pid"
exec "$telvix" -cli
EOF
fi
in_client_run dbus-run-session -- "$repo/tools/with-keyring" sh "$work/client.sh" >"$work/telvix.out" \
  2>"$work/telvix.err" &
client_pid=$!

printed=0
# Shows the console monitor's new lines as they come.
follow() {
  local total
  total=$(wc -l <"$work/telvix.out")
  if [ "$total" -gt "$printed" ]; then
    sed -n "$((printed + 1)),${total}p" "$work/telvix.out" | sed 's/^/    telvix | /'
    printed=$total
  fi
}
wait_for() { # wait_for SECONDS CONDITION...: polls every 50 ms
  local end
  end=$(awk -v t="$(now)" -v d="$1" 'BEGIN { printf "%.3f", t + d }')
  shift
  until "$@"; do
    follow
    kill -0 "$client_pid" 2>/dev/null || return 1
    awk -v t="$(now)" -v e="$end" 'BEGIN { exit !(t > e) }' && return 1
    pause 0.05
  done
  follow
}
connected_lines() { [ "$(count '] CONNECTED: ')" -ge "$1" ]; }
disconnected_lines() { [ "$(count '] DISCONNECTED: ')" -ge "$1" ]; }

wait_for 60 connected_lines 1 || die "telvix never reported the tunnel connected"
in_c ip link show work >/dev/null 2>&1 || die "no tunnel interface named work"
say "tunnel up on interface \"work\"; the lock is not engaged: $(locked && echo engaged || echo released)"
probe || die "the internet peer is not reachable before the drop"
say "probe to the internet peer 198.51.100.10:8080: reachable"
# The secrets of the run, looked for in every argument list and in every log
# of the run. A process may end between the listing and the read; grep reads
# to the end, so the pipeline's status is its own. The patterns come from a
# file: on grep's own command line they would be found.
while read -r secret; do
  [ ${#secret} -ge 32 ] || die "unexpected key file"
done <"$work/secrets"
if cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\0' '\n' | grep -F -f "$work/secrets" >/dev/null; then
  die "a secret is on a process's command line"
fi
for f in telvix.log telvix.out telvix.err helper.log server.log tunnels/work/tunnel.log; do
  [ -e "$work/$f" ] && grep -qF -f "$work/secrets" "$work/$f" && die "a secret is in $f"
done
say "secrets: $secrets_text in no process's argument list and in no log"

if [ "$idle" -gt 0 ]; then
  say "the tunnel stays idle for $idle s: no traffic through it, no keep-alive"
  t_idle=$(now)
  if wait_for "$idle" disconnected_lines 1; then
    die "the healthy idle tunnel was reported disconnected after $(since "$t_idle" "$(now)") s"
  fi
  kill -0 "$client_pid" 2>/dev/null || die "telvix stopped while idle"
  say "idle for $(since "$t_idle" "$(now)") s: still CONNECTED, never reported disconnected"
  probe || die "the internet peer is not reachable after the idle time"
fi

# The server goes silent: its side drops the VPN's packets both ways; the
# server process and every interface stay up.
silence() {
  ip netns exec "$s" nft -f - <<EOF
table inet tvdemo_drop {
  chain in { type filter hook input priority -10; policy accept; udp dport $port drop; }
  chain out { type filter hook output priority -10; policy accept; udp sport $port drop; }
}
EOF
}
unsilence() { ip netns exec "$s" nft delete table inet tvdemo_drop; }

say "silencing the $server_name server: a drop rule on its side swallows udp port $port both ways"
silence
t_drop=$(now)
wait_for 30 disconnected_lines 1 || die "the drop was not detected"
t_detect=$(now)
if [ -z "$own" ]; then
  wait_for 15 locked || die "the lock did not engage"
  t_lock=$(now)
  say "drop detected after $(since "$t_drop" "$t_detect") s; network lock engaged after $(since "$t_drop" "$t_lock") s"
  probe && die "the probe passed while the lock was engaged"
  say "probe to the internet peer 198.51.100.10:8080: blocked"
else
  say "drop detected after $(since "$t_drop" "$t_detect") s"
fi

say "the server stays silent for 3 seconds (telvix keeps trying)"
wait_for 3 false || true
say "removing the drop rule"
unsilence
t_back=$(now)
wait_for 60 connected_lines 2 || die "the tunnel did not reconnect"
t_rec=$(now)
if [ -z "$own" ]; then
  unlocked() { ! locked; }
  wait_for 15 unlocked || die "the lock was not released"
  t_rel=$(now)
  say "reconnected after $(since "$t_back" "$t_rec") s; lock released after $(since "$t_back" "$t_rel") s"
else
  say "reconnected after $(since "$t_back" "$t_rec") s"
fi
probe || die "the probe was blocked after the reconnect"
say "probe to the internet peer 198.51.100.10:8080: reachable"

say "stopping telvix (Ctrl+C)"
kill -INT "$(cat "$work/telvix.pid")"
wait_for 10 grep -q "shutting down" "$work/telvix.out" || die "telvix did not shut down"
wait "$client_pid" 2>/dev/null || true
client_pid=

if [ -z "$own" ]; then
  cat <<EOF

Timeline (seconds from the server going silent, then from its return)
  drop    0.00  $server_name server silenced (drop rule on its side)
          $(since "$t_drop" "$t_detect")  drop detected (DISCONNECTED)
          $(since "$t_drop" "$t_lock")  network lock engaged, internet probe blocked
  return  0.00  drop rule removed
          $(since "$t_back" "$t_rec")  reconnected (CONNECTED)
          $(since "$t_back" "$t_rel")  network lock released, internet probe passes

TIMING drop_to_detected=$(since "$t_drop" "$t_detect") drop_to_locked=$(since "$t_drop" "$t_lock") back_to_reconnected=$(since "$t_back" "$t_rec") back_to_released=$(since "$t_back" "$t_rel")
RESULT: PASS
EOF
else
  cat <<EOF

Timeline (seconds from the server going silent, then from its return)
  drop    0.00  $server_name server silenced (drop rule on its side)
          $(since "$t_drop" "$t_detect")  drop detected (DISCONNECTED)
  return  0.00  drop rule removed
          $(since "$t_back" "$t_rec")  reconnected (CONNECTED)

TIMING drop_to_detected=$(since "$t_drop" "$t_detect") back_to_reconnected=$(since "$t_back" "$t_rec")
RESULT: PASS
EOF
fi
