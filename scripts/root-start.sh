# Sourced by every script that root may run in a user's clone, right after its first lines (no
# CDPATH, the system's folders in PATH, the caller's kept in hv_caller_path, and as root a shell
# that took no function from its environment). Root's script starts once more without the
# functions still in its environment, which its children would take, and goes on with the
# system's PATH; anyone else goes on with their own PATH.
# shellcheck shell=bash disable=SC2154
if [[ -O / ]]; then
  hv_drop=()
  while IFS= read -r -d '' hv_entry; do
    [[ ${hv_entry%%=*} =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] || hv_drop+=(-u "${hv_entry%%=*}")
  done < <(env -0)
  ((${#hv_drop[@]} == 0)) || exec env "${hv_drop[@]}" PATH="$hv_caller_path" /bin/bash -p -- "$0" "$@"
  unset hv_drop hv_entry
  export PATH
else
  PATH=$hv_caller_path
fi
