#!/usr/bin/env bash
# The test command's root set-up (scripts/root-env.sh) under the environments su, su -c and
# sudo -E hand over from another account: the system's folders come first in PATH, the sbin
# ones among them; of the caller's folders only those root alone can change follow; HOME and
# the names are root's; the caller's folders and other variables stay out.
#   root_env_test.sh <source dir>
set -euo pipefail
src=$1
if [[ $(id -u) != 0 ]]; then
  echo "SKIP: the set-up changes nothing unless run as root"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
root_home=$(getent passwd 0 | cut -d: -f6)
system=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# Another account's home and runtime folder; root's own folders, one of them below a folder
# that account may write in.
theirs=$work/home/other
mkdir -p "$theirs/bin" "$theirs/run" "$work/root-bin" "$work/root-config" "$work/open/bin"
chown -R 65534:65534 "$work/home"
chmod 700 "$theirs/run"
chmod 777 "$work/open"
their_env=(HOME="$theirs" XDG_RUNTIME_DIR="$theirs/run")

failed=0
# what | the caller's environment (env -i arguments) | what the set-up exports, one VAR=value
# or VAR (not exported) a line
cases=(
  "su -c from another account's shell|PATH=/usr/local/bin:/usr/bin:/bin:/usr/games
PATH=$system:/usr/games
HOME=$root_home
XDG_RUNTIME_DIR
USER=root
LOGNAME=root"
  "a bare PATH|PATH=/usr/local/bin:/usr/bin:/bin
PATH=$system
HOME=$root_home
XDG_RUNTIME_DIR"
  "no PATH at all|
PATH=$system
HOME=$root_home"
  "the caller's own folders|PATH=$theirs/bin:/usr/bin:$work/open/bin:$work/root-bin:/bin
PATH=$system:$work/root-bin"
  "sudo -E's variables|PATH=/usr/bin:/bin USER=other LOGNAME=other TMPDIR=$theirs PYTHONPATH=$theirs GTEST_FILTER=None LD_LIBRARY_PATH=$theirs CCACHE_DIR=$theirs/.ccache XDG_CONFIG_HOME=$work/root-config XDG_DATA_HOME=$theirs DISPLAY=:0 LANG=C.UTF-8 TERM=xterm
USER=root
LOGNAME=root
TMPDIR
PYTHONPATH
GTEST_FILTER
LD_LIBRARY_PATH
CCACHE_DIR
XDG_CONFIG_HOME=$work/root-config
XDG_DATA_HOME
DISPLAY
LANG=C.UTF-8
TERM=xterm"
  "the test command's numbers|PATH=/usr/bin HV_JOBS=4 HV_FUZZ_SECONDS=5
HV_JOBS=4
HV_FUZZ_SECONDS=5"
  "numbers that are not|PATH=/usr/bin HV_JOBS=1+a[\$(id)] HV_FUZZ_SECONDS=x
HV_JOBS
HV_FUZZ_SECONDS"
)
for row in "${cases[@]}"; do
  IFS='|' read -r what rest <<<"${row%%$'\n'*}"
  want=${row#*$'\n'}
  read -ra given <<<"$rest"
  got=$(env -i "${their_env[@]}" "${given[@]}" /bin/bash -c \
    'source "$1/scripts/root-env.sh" && hv_root_env && exec env' sh "$src")
  while IFS= read -r line; do
    name=${line%%=*}
    value=$(sed -n "s/^$name=//p" <<<"$got")
    if [[ $line == *=* ]]; then
      [[ $value == "${line#*=}" ]] || { echo "FAIL $what: $name=$value, want ${line#*=}"; failed=1; }
    elif grep -q "^$name=" <<<"$got"; then
      echo "FAIL $what: $name=$value is exported, want it gone"
      failed=1
    fi
  done <<<"$want"
  echo "done $what"
done
exit $failed
