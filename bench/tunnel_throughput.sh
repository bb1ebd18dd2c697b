#!/usr/bin/env bash
# Throughput of the whole full tunnel: iperf3 in a client namespace (the core in the tunnel
# driver, halvlink and its TUN device) through bench/gateway_peer (its own framing, any ticket
# accepted, the tunnel's packets moved to a TUN device of its own) to an intranet namespace that
# holds the peer's device. Prints, as the median of three runs of the given length: TCP Mbit/s up
# and down with iperf3's retransmits, delivered packets/s of 64-byte UDP, and the CPU % of
# halvlink, the core and the peer.
# Root only; nothing outside its own namespaces is changed (the client's resolver file and /run
# are its own).
#
#   client   hvc-<pid>: en0 192.0.2.2/24, default via 192.0.2.1 (a bare router namespace
#                       hvg-<pid>); the driver, halvlink with utunN, gateway_peer on 127.0.0.1
#   intranet hvi-<pid>: the peer's TUN device with 203.0.113.2/32, iperf3 -s, and a default
#                       route back into the tunnel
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

build=${HV_BENCH_BUILD:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHV_BENCH=ON -DHV_TESTS=OFF >/dev/null
cmake --build "$build" -j "${HV_JOBS:-$(nproc)}" --target halvlink hv_tunnel_driver gateway_peer >/dev/null

C=hvc-$$
G=hvg-$$
I=hvi-$$
work=$(mktemp -d /tmp/hv-tunnel-bench-XXXXXX)
pids=()
cleanup() {
  exec 7>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for ns in "$C" "$G" "$I"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Background programs are started with "ip netns exec" itself, so that $! is their own pid.
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

echo "== namespaces $C $G $I"
for ns in "$C" "$G" "$I"; do ip netns add "$ns"; in_ns "$ns" ip link set lo up; done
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
wait_line "$work/peer.out" "^PORT" 10
port=$(sed -n 's/^PORT //p' "$work/peer.out" | head -1)
# The peer's device becomes the intranet's link; answers go back into the tunnel.
in_ns "$C" ip link set "$tun" netns "$I"
in_ns "$I" ip link set "$tun" up
in_ns "$I" ip addr add 203.0.113.2/32 dev "$tun"
in_ns "$I" ip route add default dev "$tun"
ip netns exec "$I" iperf3 -s -B 203.0.113.2 >/dev/null 2>&1 &
pids+=("$!")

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

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# One iperf3 run; prints "<value> <cpu halvlink> <cpu core> <cpu peer> <retransmits>".
measure() {
  local kind=$1 args=()
  case $kind in
    up) args=(-t "$seconds") ;;
    down) args=(-t "$seconds" -R) ;;
    udp) args=(-t "$seconds" -u -l 64 -b 0) ;;
  esac
  local h0 c0 p0 t0 t1
  h0=$(ticks "$helper"); c0=$(ticks "$driver"); p0=$(ticks "$peer"); t0=$(date +%s.%N)
  in_ns "$C" iperf3 -c 203.0.113.2 -J "${args[@]}" >"$work/$kind.json"
  t1=$(date +%s.%N)
  python3 - "$work/$kind.json" "$kind" "$t0" "$t1" "$hz" \
    "$h0" "$(ticks "$helper")" "$c0" "$(ticks "$driver")" "$p0" "$(ticks "$peer")" <<'EOF'
import json, sys
path, kind, t0, t1, hz = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
t = [int(x) for x in sys.argv[6:]]
end = json.load(open(path))["end"]
retransmits = 0
if kind == "udp":
    s = end["sum"]
    value = (s["packets"] - s["lost_packets"]) / s["seconds"]
else:
    value = end["sum_received"]["bits_per_second"] / 1e6
    retransmits = end["sum_sent"].get("retransmits", 0)
wall = t1 - t0
cpu = [100.0 * (t[i + 1] - t[i]) / hz / wall for i in (0, 2, 4)]
print("%.1f %.1f %.1f %.1f %d" % (value, *cpu, retransmits))
EOF
}

echo "== $runs runs of ${seconds}s each"
for kind in up down udp; do
  for r in $(seq "$runs"); do
    measure "$kind" | tee -a "$work/$kind.results"
  done
done

python3 - "$work" <<'EOF'
import statistics, sys
work = sys.argv[1]
def med(kind):
    rows = [list(map(float, l.split())) for l in open(f"{work}/{kind}.results")]
    return [statistics.median(col) for col in zip(*rows)]
names = {"up": "TCP up (Mbit/s)", "down": "TCP down (Mbit/s)", "udp": "UDP 64 B delivered (packets/s)"}
print("%-32s %12s %10s %10s %10s %8s" % ("median of runs", "value", "halvlink%", "core%", "peer%",
                                         "retrans"))
for kind in ("up", "down", "udp"):
    v, h, c, p, r = med(kind)
    print("%-32s %12.1f %10.1f %10.1f %10.1f %8.0f" % (names[kind], v, h, c, p, r))
EOF

echo 'send {"utun_cmd": "utun_stop"}' >&7
wait_line "$work/driver.out" '"event": "helper_exit"' 10
