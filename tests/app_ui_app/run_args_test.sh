#!/usr/bin/env bash
# scripts/run.sh's arguments: help and unknown options are answered before anything is built or
# started, and without a display it says so. Runs a copy of the script in a scratch checkout, so
# that a case that went further could touch nothing real.
#   run_args_test.sh <source dir>
set -uo pipefail
src=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/scripts"
cp "$src/scripts/run.sh" "$scratch/scripts/run.sh"

failed=0
# name | display | arguments | status | stream that must hold the text | text
cases=(
  "help|:0|--help|0|out|^Usage: scripts/run.sh"
  "short help|:0|-h|0|out|^Usage: scripts/run.sh"
  "help without a display|-|--help|0|out|^Usage: scripts/run.sh"
  "unknown option|:0|--verbose|2|err|^run.sh: unknown option: --verbose"
  "unknown option's usage|:0|-x|2|err|^Usage: scripts/run.sh"
  "no display|-|ostrelle://demo|1|err|^run.sh: no display"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name display args want stream text <<<"$row"
  env_args=(-u DISPLAY -u WAYLAND_DISPLAY HV_OSTRELLE=/nonexistent/ostrelle)
  [[ $display != - ]] && env_args+=("DISPLAY=$display")
  status=0
  env "${env_args[@]}" bash "$scratch/scripts/run.sh" $args >"$scratch/out" 2>"$scratch/err" || status=$?
  if [[ $status != "$want" ]]; then
    echo "FAIL $name: status $status, want $want"; cat "$scratch/err"; failed=1
  elif ! grep -Eq "$text" "$scratch/$stream"; then
    echo "FAIL $name: no line matching '$text' on std$stream"; cat "$scratch/out" "$scratch/err"; failed=1
  elif [[ -e $scratch/build ]]; then
    echo "FAIL $name: it went on to make build/"; failed=1
  else
    echo "ok   $name"
  fi
done
exit $failed
