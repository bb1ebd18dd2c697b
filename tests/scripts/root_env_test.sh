#!/usr/bin/env bash
# The test command's root set-up (its first lines and scripts/root-env.sh) under the
# environments su, su -c and sudo -E hand over from another account: the system's folders come
# first in PATH, the sbin ones among them; of the caller's folders only those root alone can
# change follow; HOME and the names are root's; the caller's folders and other variables stay
# out, and nothing the caller's PATH, CDPATH or exported functions name runs as root.
# A fixture clone holds scripts/test.sh cut after its set-up, ending by printing what it exports.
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

clone=$work/clone
mkdir -p "$clone/scripts"
sed '/^hv_root_env/q' "$src/scripts/test.sh" >"$clone/scripts/test.sh"
grep -q '^hv_root_env' "$clone/scripts/test.sh" || { echo "FAIL scripts/test.sh calls no hv_root_env"; exit 1; }
echo 'exec env' >>"$clone/scripts/test.sh"
chmod 755 "$clone/scripts/test.sh"
cp "$src/scripts/root-env.sh" "$src/scripts/root-start.sh" "$clone/scripts/"
# What the caller may plant: its own bash and tools first in its PATH, a folder with a scripts/
# of its own in CDPATH, and exported functions. Each notes in $ran that it ran, then does what
# it stands for.
ran=$work/ran
for tool in bash dirname id realpath stat getent; do
  printf '#!/bin/sh\necho "%s of the caller'"'"'s PATH" >>%q\nexec /bin/%s "$@"\n' "$tool" "$ran" "$tool" \
    >"$theirs/bin/$tool"
  chmod 755 "$theirs/bin/$tool"
done
mkdir -p "$work/cdpath/scripts"
printf 'echo "root-env.sh of the CDPATH folder" >>%q\nsource %q\n' "$ran" "$src/scripts/root-env.sh" \
  >"$work/cdpath/scripts/root-env.sh"
# BASH_FUNC_<name>%%=planted in a row stands for a function <name> the caller exported.
planted_function() {
  printf '() { echo "function %s of the caller" >>%q; command %s "$@"; }' "$1" "$ran" "$1"
}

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
  "the caller's own bash and tools first in its PATH, and its ids|PATH=$theirs/bin:/usr/local/bin:/usr/bin:/bin EUID=1000 UID=1000
PATH=$system
PWD=$clone"
  "an exported CDPATH|PATH=/usr/bin:/bin CDPATH=$work/cdpath
PWD=$clone
CDPATH"
  "exported functions|PATH=/usr/bin:/bin BASH_FUNC_exec%%=planted BASH_FUNC_set%%=planted BASH_FUNC_cd%%=planted BASH_FUNC_dirname%%=planted BASH_FUNC_source%%=planted BASH_FUNC_hv_mine%%=planted
PWD=$clone
BASH_FUNC_exec%%
BASH_FUNC_set%%
BASH_FUNC_cd%%
BASH_FUNC_dirname%%
BASH_FUNC_source%%
BASH_FUNC_hv_mine%%"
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
  for i in "${!given[@]}"; do
    if [[ ${given[i]} =~ ^BASH_FUNC_(.*)%%=planted$ ]]; then
      given[i]="BASH_FUNC_${BASH_REMATCH[1]}%%=$(planted_function "${BASH_REMATCH[1]}")"
    fi
  done
  rm -f "$ran"
  # Started by its relative name from the clone, as a root shell in the clone starts it.
  got=$(cd "$clone" && env -i "${their_env[@]}" "${given[@]}" scripts/test.sh)
  if [[ -s $ran ]]; then
    echo "FAIL $what: ran as root: $(sort -u "$ran" | paste -sd, -)"
    failed=1
  fi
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
