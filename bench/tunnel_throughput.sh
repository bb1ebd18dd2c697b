#!/usr/bin/env bash
# Throughput of the whole full tunnel: iperf3 in a client namespace (the core in the tunnel
# driver, halvlink and its TUN device) through bench/gateway_peer (its own framing, any ticket
# accepted, the tunnel's packets moved to a TUN device of its own) to an intranet namespace that
# holds gateway_peer's device. Beside it, the peer VPN (Debian's openvpn in TLS mode over TCP, with
# certificates made here) carries the same iperf3 runs between namespaces of the same kind; the
# two are run in turn, so that the machine's load falls on both alike. Prints, as the median of
# three runs of the given length, ours, the peer's and ours/peer: TCP Mbit/s up and down with
# iperf3's retransmits, and 64-byte UDP packets/s both as iperf3 got them and as they came out of
# the tunnel (received by the gateway end's TUN device), beside the ratio we aim at (a goal, never
# checked); then each process's CPU %. Unpaced 64-byte UDP keeps both cores busy, and the
# receiving iperf3 gets so little of them that its socket drops most of what the tunnel
# delivers: iperf3's own figure shows the receiver's share of the CPU, the device's the tunnel.
# Root only; nothing outside its own namespaces is changed (the client's resolver file and /run
# are its own), except that openvpn is installed with apt-get when it is missing.
#
#   client   hvc-<pid>: en0 192.0.2.2/24, default via 192.0.2.1 (a bare router namespace
#                       hvg-<pid>); the driver, halvlink with utunN, gateway_peer on 127.0.0.1
#   intranet hvi-<pid>: gateway_peer's TUN device with 203.0.113.2/32, iperf3 -s, and a default
#                       route back into the tunnel
#   peer VPN hvpc-<pid>: the openvpn client (tun 198.51.100.10/32, MTU 1400 as utunN, a route to
#                       203.0.113.0/24) and the openvpn server on 127.0.0.1; hvpi-<pid>: the
#                       server's tun device, set up as hvi-<pid> with its own iperf3 -s
#
# Usage: [HV_JOBS=n] bench/tunnel_throughput.sh [seconds per run]
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
seconds=${1:-10}
runs=3

[ "$(id -u)" -eq 0 ] || { echo "tunnel_throughput: needs root (namespaces, TUN devices)"; exit 1; }
for p in ip iperf3 openssl python3 unshare; do
  command -v "$p" >/dev/null || { echo "tunnel_throughput: $p is missing"; exit 1; }
done
if ! command -v openvpn >/dev/null; then
  echo "== installing openvpn (the peer VPN)"
  apt-get install -y --no-install-recommends openvpn >/dev/null ||
    { apt-get update >/dev/null && apt-get install -y --no-install-recommends openvpn >/dev/null; }
fi

build=${HV_BENCH_BUILD:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHV_BENCH=ON -DHV_TESTS=OFF >/dev/null
cmake --build "$build" -j "${HV_JOBS:-$(nproc)}" --target halvlink hv_tunnel_driver gateway_peer >/dev/null

C=hvc-$$
G=hvg-$$
I=hvi-$$
PC=hvpc-$$
PI=hvpi-$$
work=$(mktemp -d /tmp/hv-tunnel-bench-XXXXXX)
pids=()
cleanup() {
  exec 7>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for ns in "$C" "$G" "$I" "$PC" "$PI"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Background programs are started with "ip netns exec" itself, so that $! is their own pid.
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

echo "== namespaces $C $G $I $PC $PI"
for ns in "$C" "$G" "$I" "$PC" "$PI"; do ip netns add "$ns"; in_ns "$ns" ip link set lo up; done
ip link add en0 netns "$C" type veth peer name gw0 netns "$G"
in_ns "$C" ip addr add 192.0.2.2/24 dev en0
in_ns "$C" ip link set en0 up
in_ns "$C" ip route add default via 192.0.2.1 dev en0
in_ns "$G" ip addr add 192.0.2.1/24 dev gw0
in_ns "$G" ip link set gw0 up

echo "== gateway_peer and iperf3"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=gw.example" \
  -keyout "$work/gw.key" -out "$work/gw.pem" >/dev/null 2>&1
tun=hvpt$(($$ % 100000))
ip netns exec "$C" "$build"/bench/gateway_peer --cert "$work/gw.pem" --key "$work/gw.key" \
  --tunnel --tun "$tun" --client-ip 198.51.100.10 >"$work/peer.out" 2>"$work/peer.err" &
peer=$!
pids+=("$peer")

wait_line() {  # file, pattern, seconds
  for _ in $(seq $(($3 * 20))); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "tunnel_throughput: no '$2' in $1"; cat "$1" "${1%.out}.err" 2>/dev/null | tail -20
  return 1
}
# A gateway's TUN device (in namespace $1, named $2) becomes the intranet's link in namespace $3,
# where answers go back into the tunnel and an iperf3 server (log $4) listens on 203.0.113.2.
intranet_on() {
  in_ns "$1" ip link set "$2" netns "$3"
  in_ns "$3" ip link set "$2" up
  in_ns "$3" ip addr add 203.0.113.2/32 dev "$2"
  in_ns "$3" ip route add default dev "$2"
  ip netns exec "$3" iperf3 -s -B 203.0.113.2 --forceflush >"$4" 2>&1 &
  pids+=("$!")
  wait_line "$4" "Server listening" 10
}
wait_line "$work/peer.out" "^PORT" 10
port=$(sed -n 's/^PORT //p' "$work/peer.out" | head -1)
intranet_on "$C" "$tun" "$I" "$work/iperf.out"

echo "== driver and halvlink"
printf 'nameserver 192.0.2.53\n' >"$work/resolv.conf"
mkdir -p "$work/private"
mkfifo "$work/driver.in"
# The driver (and the halvlink it starts) see their own resolver file and /run.
ip netns exec "$C" unshare -m sh -c 'mount --make-rprivate / && mount --bind "$0" /etc/resolv.conf &&
  mount -t tmpfs tmpfs /run && exec "$@"' "$work/resolv.conf" \
  "$top/$build/tests/helper/hv_tunnel_driver" --halvlink "$top/$build/helper/halvlink" \
  --vpn-host 127.0.0.1 --vpn-port "$port" --private-dir "$work/private" --no-verify \
  --userdata '{"service": [{"id": 1, "access": 1, "orig_servername": "", "orig_serverip": "203.0.113.0/24"}]}' \
  <"$work/driver.in" >"$work/driver.out" 2>"$work/driver.err" &
driver=$!
pids+=("$driver")
exec 7>"$work/driver.in"
wait_line "$work/driver.out" '"event": "helper"' 10
echo start >&7
wait_line "$work/driver.out" '"utun_cmd": "utun_start"' 20
helper=$(python3 -c 'import json,sys
for l in open(sys.argv[1]):
    if l.startswith("{") and json.loads(l).get("event") == "helper": print(json.loads(l)["pid"])' \
  "$work/driver.out")
echo "tunnel up: $(grep '"utun_cmd": "utun_start"' "$work/driver.out" | head -1 | cut -c1-200)"

echo "== peer VPN: openvpn in TLS mode over TCP"
# A CA of its own and a certificate for each end; each end checks the other's role.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj "/CN=bench ca" -keyout "$work/ca.key" -out "$work/ca.pem" >/dev/null 2>&1
for role in server client; do
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$role" \
    -keyout "$work/$role.key" -out "$work/$role.csr" >/dev/null 2>&1
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\nextendedKeyUsage=%sAuth\n' \
    "$role" >"$work/$role.ext"
  openssl x509 -req -in "$work/$role.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -days 1 -extfile "$work/$role.ext" -out "$work/$role.pem" >/dev/null 2>&1
done
# Point to point, so that each end sends whatever its device reads to the other; the devices are
# set up here as ours are (no pushed options), the kernel offload is off (a user-space relay like
# ours) and the sockets send at once as ours do.
vpn=(openvpn --dev-type tun --ca "$work/ca.pem" --disable-dco --socket-flags TCP_NODELAY --verb 3)
stun=hvos$(($$ % 100000))
ctun=hvoc$(($$ % 100000))
ip netns exec "$PC" "${vpn[@]}" --cert "$work/server.pem" --key "$work/server.key" --tls-server \
  --dh none --remote-cert-tls client --proto tcp-server --local 127.0.0.1 --port 1194 \
  --dev "$stun" >"$work/vpn-server.out" 2>&1 &
vpn_server=$!
pids+=("$vpn_server")
wait_line "$work/vpn-server.out" "Listening for incoming TCP connection" 10
ip netns exec "$PC" "${vpn[@]}" --cert "$work/client.pem" --key "$work/client.key" --tls-client \
  --remote-cert-tls server --proto tcp-client --remote 127.0.0.1 1194 --nobind \
  --dev "$ctun" >"$work/vpn-client.out" 2>&1 &
vpn_client=$!
pids+=("$vpn_client")
wait_line "$work/vpn-server.out" "Initialization Sequence Completed" 20
wait_line "$work/vpn-client.out" "Initialization Sequence Completed" 20
in_ns "$PC" ip link set "$ctun" mtu 1400 up
in_ns "$PC" ip addr add 198.51.100.10/32 dev "$ctun"
in_ns "$PC" ip route add 203.0.113.0/24 dev "$ctun"
intranet_on "$PC" "$stun" "$PI" "$work/iperf-peer.out"
echo "peer tunnel up: $(grep -m1 'Data Channel: cipher' "$work/vpn-client.out" | cut -c1-160)"

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# One iperf3 run from a client namespace: namespace, kind, the namespace and TUN device of the
# gateway end, the pids whose CPU is counted; prints "<value> <retransmits> <packets/s the gateway
# end's device received> <cpu % of each pid>".
measure() {
  local ns=$1 kind=$2 far_ns=$3 far_dev=$4 args=()
  shift 4
  case $kind in
    up) args=(-t "$seconds") ;;
    down) args=(-t "$seconds" -R) ;;
    udp) args=(-t "$seconds" -u -l 64 -b 0) ;;
  esac
  local before=() after=() t0 t1 p rx0 rx1
  local rx=/sys/class/net/$far_dev/statistics/rx_packets
  for p in "$@"; do before+=("$(ticks "$p")"); done
  rx0=$(in_ns "$far_ns" cat "$rx")
  t0=$(date +%s.%N)
  in_ns "$ns" iperf3 -c 203.0.113.2 -J "${args[@]}" >"$work/run.json"
  t1=$(date +%s.%N)
  rx1=$(in_ns "$far_ns" cat "$rx")
  for p in "$@"; do after+=("$(ticks "$p")"); done
  python3 - "$work/run.json" "$kind" "$t0" "$t1" "$hz" "$((rx1 - rx0))" "${before[@]}" "${after[@]}" <<'PY'
import json, sys
path, kind, t0, t1, hz = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
rx = int(sys.argv[6])
t = [int(x) for x in sys.argv[7:]]
n = len(t) // 2
end = json.load(open(path))["end"]
retransmits = 0
tunnel = 0.0
if kind == "udp":
    s = end["sum"]
    value = (s["packets"] - s["lost_packets"]) / s["seconds"]
    # The sender's seconds: the device's few packets of iperf3's control connection do not count.
    tunnel = rx / s["seconds"]
else:
    value = end["sum_received"]["bits_per_second"] / 1e6
    retransmits = end["sum_sent"].get("retransmits", 0)
cpu = [100.0 * (t[n + i] - t[i]) / hz / (t1 - t0) for i in range(n)]
print(" ".join(["%.1f" % value, "%d" % retransmits, "%.1f" % tunnel] + ["%.1f" % c for c in cpu]))
PY
}

echo "== $runs runs of ${seconds}s each, ours and the peer VPN's in turn"
for kind in up down udp; do
  for r in $(seq "$runs"); do
    # The first of the pair alternates, so that neither always runs in the other's wake.
    order="ours peer"
    [ $((r % 2)) -eq 1 ] || order="peer ours"
    for who in $order; do
      if [ "$who" = ours ]; then
        line=$(measure "$C" "$kind" "$I" "$tun" "$helper" "$driver" "$peer")
      else
        line=$(measure "$PC" "$kind" "$PI" "$stun" "$vpn_client" "$vpn_server")
      fi
      echo "$who $kind $line" | tee -a "$work/results"
    done
  done
done

python3 - "$work/results" "$runs" <<'EOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
def med(who, kind):
    cols = zip(*[list(map(float, r[2:])) for r in rows if r[0] == who and r[1] == kind])
    return [statistics.median(c) for c in cols]
names = {"up": "TCP up (Mbit/s)", "down": "TCP down (Mbit/s)",
         "udp": "UDP 64 B to iperf3 (packets/s)"}
# (name, kind, column, goal): the goal for UDP is the tunnel's, as its device counts it.
table = [(names["up"], "up", 0, "2x"), (names["down"], "down", 0, "3x"),
         (names["udp"], "udp", 0, "-"), ("UDP 64 B out of tunnel (packets/s)", "udp", 2, "3x")]
print("%-34s %10s %10s %9s %6s %9s %9s" % ("median of %s runs" % sys.argv[2], "ours", "peer VPN",
                                           "ours/peer", "goal", "retr ours", "retr peer"))
for name, kind, col, goal in table:
    o, p = med("ours", kind), med("peer", kind)
    ratio = "%8.2fx" % (o[col] / p[col]) if p[col] > 0 else "%9s" % "-"
    print("%-34s %10.1f %10.1f %s %6s %9.0f %9.0f" % (name, o[col], p[col], ratio, goal, o[1], p[1]))
print()
print("%-34s %9s %7s %9s %9s %9s %11s %11s" % ("CPU % (median)", "halvlink", "core", "gateway",
                                               "vpn cli", "vpn srv", "halvlink/G",
                                               "vpn cli/G"))
for kind in ("up", "down", "udp"):
    o, p = med("ours", kind), med("peer", kind)
    # CPU % per Gbit/s of the device side of each client: what a copy saved there shows in.
    per = ["%11.1f" % (c / (v / 1000)) if kind != "udp" and v > 0 else "%11s" % "-"
           for c, v in ((o[3], o[0]), (p[3], p[0]))]
    print("%-34s %9.1f %7.1f %9.1f %9.1f %9.1f %s %s" % (names[kind], o[3], o[4], o[5], p[3],
                                                         p[4], *per))
EOF

echo 'send {"utun_cmd": "utun_stop"}' >&7
wait_line "$work/driver.out" '"event": "helper_exit"' 10
