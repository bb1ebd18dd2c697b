#!/usr/bin/env bash
# Load on the embedded HTTP server (a worker thread per request): requests per second with 100
# concurrent clients, for a plain GET and for a JSON-RPC POST. Uses wrk; without it a curl loop
# in parallel mode stands in (fewer requests, same concurrency).
# Usage: bench/http_server_load.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}

build=${HV_BENCH_BUILD:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHV_BENCH=ON -DHV_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_http_server >/dev/null

work=$(mktemp -d)
"$build"/bench/bench_http_server --serve >"$work/port" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(head -n1 "$work/port")
base="http://127.0.0.1:$port"
echo "server on $base"

cat >"$work/rpc.lua" <<'EOF'
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","method":"get_status","params":{"n":1},"id":1}'
wrk.headers["Content-Type"] = "application/json"
EOF

if command -v wrk >/dev/null; then
  echo "== GET /ping, 100 connections, ${seconds}s"
  wrk -t4 -c100 -d"${seconds}s" --latency "$base/ping"
  echo "== JSON-RPC POST /rpc, 100 connections, ${seconds}s"
  wrk -t4 -c100 -d"${seconds}s" -s "$work/rpc.lua" "$base/rpc"
else
  echo "== curl loop: 5000 GET /ping, 100 in parallel"
  urls=()
  for i in $(seq 5000); do urls+=("$base/ping?i=$i"); done
  start=$(date +%s.%N)
  codes=$(curl -s --no-progress-meter -Z --parallel-max 100 -w '%{http_code}\n' "${urls[@]}")
  end=$(date +%s.%N)
  ok=$(grep -c '200$' <<<"$codes" || true)
  echo "ok=$ok of 5000, $(echo "5000 / ($end - $start)" | bc -l | cut -d. -f1) requests/s"
fi
