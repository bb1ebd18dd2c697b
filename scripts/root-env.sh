# shellcheck shell=bash
# Sourced by scripts/test.sh: hv_root_env gives a root run root's own environment. su without
# "-" keeps the caller's PATH (no sbin folders: useradd, dnsmasq, danted and more are not found),
# and su or sudo -E keep the caller's HOME, XDG and temporary folders and whatever else it
# exported, which would steer what root builds and runs (and make what it writes there root's).
# Does nothing unless run as root. The script's own first lines have already set the system's
# PATH, emptied CDPATH and left out the functions the caller exported.

# Whether folder and every folder above it belong to root and no other account can change them
# (a folder above may be open to others behind a sticky bit, which keeps them to their own names).
hv_root_only() {
  local path uid mode
  path=$(realpath -e -- "$1" 2>/dev/null) || return 1
  [[ -d $path ]] || return 1
  read -r uid mode < <(stat -c '%u %a' -- "$path") || return 1
  [[ $uid == 0 && $((8#$mode & 8#022)) == 0 ]] || return 1
  while [[ $path != / ]]; do
    path=$(dirname -- "$path")
    read -r uid mode < <(stat -c '%u %a' -- "$path") || return 1
    [[ $uid == 0 ]] || return 1
    [[ $((8#$mode & 8#022)) == 0 || $((8#$mode & 8#1000)) != 0 ]] || return 1
  done
}

# The system's folders first, then those of the caller's PATH (the argument) that only root can
# change; root's home and names; of the caller's other variables only the terminal and the
# locale, the test command's own numbers, and the compiler cache and XDG folders that only root
# can change.
#   hv_root_env <the caller's PATH>
hv_root_env() {
  [[ $(id -u) == 0 ]] || return 0
  # The exported names are read before this function declares any of its own, which would hide
  # the caller's of the same name from the list.
  for HV_NAME in $(compgen -e); do
    case $HV_NAME in
      PATH | PWD | SHLVL | TERM | LANG | LANGUAGE | LC_?*) ;;
      HV_JOBS) [[ $HV_JOBS =~ ^[1-9][0-9]{0,3}$ ]] || unset HV_JOBS ;;
      HV_FUZZ_SECONDS) [[ $HV_FUZZ_SECONDS =~ ^[0-9]{1,5}$ ]] || unset HV_FUZZ_SECONDS ;;
      HOME | CCACHE_DIR | XDG_CONFIG_HOME | XDG_DATA_HOME | XDG_STATE_HOME | XDG_CACHE_HOME | \
        XDG_RUNTIME_DIR)
        hv_root_only "${!HV_NAME}" || unset "$HV_NAME"
        ;;
      # A variable the shell made read-only (SHELLOPTS) stays set but is no longer exported.
      *) unset "$HV_NAME" 2>/dev/null || export -n "${HV_NAME?}" ;;
    esac
  done
  unset HV_NAME
  local path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  local entry real
  local -a entries account
  IFS=: read -ra entries <<<"${1-}"
  for entry in "${entries[@]}"; do
    if [[ $entry != /* ]] || ! hv_root_only "$entry"; then continue; fi
    real=$(realpath -e -- "$entry")
    [[ :$path: == *:"$real":* ]] || path+=:$real
  done
  IFS=: read -ra account <<<"$(getent passwd 0)"
  export PATH=$path HOME=${HOME:-${account[5]}} USER=${account[0]} LOGNAME=${account[0]}
}
