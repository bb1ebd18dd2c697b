#!/usr/bin/env bash
# The embedded HTTP server beside nginx (one worker process) in the same run: requests per second
# of a small fixed body over keep-alive connections from wrk at 1, 10 and 100 connections, each
# pair measured alternately several times (the median counts), and the resident memory of our
# server under 100 connections (highest sample). Prints the ratios to nginx.
# Usage: bench/http_server_load.sh [seconds per run] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
runs=${2:-3}

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done

build=${HV_BENCH_BUILD:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHV_BENCH=ON -DHV_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_http_server >/dev/null

work=$(mktemp -d)
ours=""
theirs=""
cleanup() {
  [ -n "$ours" ] && kill "$ours" 2>/dev/null && wait "$ours" 2>/dev/null
  [ -n "$theirs" ] && kill "$theirs" 2>/dev/null && wait "$theirs" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$build"/bench/bench_http_server --serve >"$work/port" &
ours=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
our_port=$(head -n1 "$work/port")

nginx_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200 "pong"; }
  }
}
EOF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
theirs=$!
for _ in $(seq 100); do curl -s "http://127.0.0.1:$nginx_port/ping" >/dev/null && break; sleep 0.05; done

# Requests per second of one wrk run; a run with failed or refused requests stops the script.
rate() {
  local conns=$1 url=$2 threads=$(( $1 < 2 ? 1 : 2 ))
  wrk -t"$threads" -c"$conns" -d"${seconds}s" "$url" >"$work/wrk.out"
  if grep -qE 'Non-2xx|Socket errors' "$work/wrk.out"; then
    echo "errors against $url:" >&2
    cat "$work/wrk.out" >&2
    exit 1
  fi
  awk '/Requests\/sec/ {print $2}' "$work/wrk.out"
}
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

echo "embedded server on $our_port, nginx (1 worker) on $nginx_port; ${runs} runs of ${seconds}s"
printf '%-12s %14s %14s %8s\n' connections "ours req/s" "nginx req/s" ratio
peak_rss=0
for conns in 1 10 100; do
  : >"$work/ours.$conns"
  : >"$work/nginx.$conns"
  for _ in $(seq "$runs"); do
    if [ "$conns" = 100 ]; then
      # Sample our resident memory while the 100 connections run.
      ( while sleep 0.2; do rss_kb "$ours"; done ) >"$work/rss" &
      sampler=$!
    fi
    rate "$conns" "http://127.0.0.1:$our_port/ping" >>"$work/ours.$conns"
    if [ "$conns" = 100 ]; then
      kill "$sampler"; wait "$sampler" 2>/dev/null || true
      run_peak=$(sort -n "$work/rss" | tail -n1)
      [ "${run_peak:-0}" -gt "$peak_rss" ] && peak_rss=$run_peak
    fi
    rate "$conns" "http://127.0.0.1:$nginx_port/ping" >>"$work/nginx.$conns"
  done
  o=$(median <"$work/ours.$conns")
  n=$(median <"$work/nginx.$conns")
  printf '%-12s %14.0f %14.0f %7.2fx\n' "$conns" "$o" "$n" "$(echo "$o / $n" | bc -l)"
done
echo "our resident memory under 100 connections: $((peak_rss / 1024)) MiB ($peak_rss kB)"
