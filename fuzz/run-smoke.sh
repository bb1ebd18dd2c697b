#!/bin/bash
# Runs every built fuzzer for a bounded time over a scratch copy of its committed seeds.
# Usage: fuzz/run-smoke.sh <build dir> <seconds per target> [targets run at once]
# Each target runs on one core, so as many run side by side as there are cores to give.
set -euo pipefail
build=$1
seconds=${2:-10}
parallel=${3:-1}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_one() {
  local exe=$1 name
  name=$(basename "$exe"); name=${name#fuzz_}
  mkdir -p "$work/$name" "$work/$name.artifacts"
  [ -d "$here/corpus/$name" ] && cp -r "$here/corpus/$name/." "$work/$name/"
  echo "fuzz $name: ${seconds}s"
  if ! "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
       -artifact_prefix="$work/$name.artifacts/" "$work/$name" >"$work/$name.log" 2>&1; then
    echo "fuzz $name FAILED"; tail -n 60 "$work/$name.log"; touch "$work/failed"
  fi
}

running=0
for exe in "$build"/fuzz/fuzz_*; do
  [ -x "$exe" ] || continue
  run_one "$exe" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
[ ! -e "$work/failed" ]
