#!/bin/bash
# Hands what root left in a checkout back to the checkout's owner (the owner and group of its top
# folder), then lists what in it still belongs to another account, with the command that hands
# exactly those back, and fails when there is any. Hands nothing back unless run as root.
#   scripts/give-back.sh <checkout> <device>:<inode>
# The checkout is opened once and must be the folder of that device and inode (the one the test
# command started in); all the rest works from that open folder, never from the name again, so
# a folder above it swapped for a link meanwhile cannot lead it elsewhere.
# What root left is what belongs to root: each file, folder and link inside, on the checkout's
# file system, of one name (a file of more than one may be another file's second name, planted
# from outside). A file of another account is never taken, whenever it changed: a rename resets
# that time, and the owner may move one in. Links are changed themselves, never followed; each
# change is made from within the folder that holds it (find -execdir), and a folder is handed
# over only after what it holds. Nothing below a mount point inside the checkout is touched (a
# bind mount of the same file system is no other device to -xdev): those are listed instead.

# Run by root, nothing of the caller's shell steers it: before any command, no CDPATH and the
# system's folders in PATH; then the script starts again in a shell that takes no function from its
# environment (in POSIX mode, exec is found before a function of that name), and goes on in
# scripts/root-start.sh. Root is told by the owner of / (EUID may come from the environment).
CDPATH='' hv_caller_path=${PATH-} PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
if [[ -O / && $- != *p* ]]; then
  POSIXLY_CORRECT=1
  exec /usr/bin/env -u POSIXLY_CORRECT PATH="$hv_caller_path" /bin/bash -p -- "$0" "$@"
fi
# shellcheck source=scripts/root-start.sh
source "$(dirname -- "$(realpath -- "${BASH_SOURCE[0]}")")/root-start.sh"
set -euo pipefail
# Whoever runs it: find refuses -execdir with a relative folder in PATH.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
exec 9<"$1"
top=/proc/$$/fd/9
if [[ $(stat -L -c %d:%i "$top") != "$2" ]]; then
  echo "give-back: $1 is not the folder the run started in (device and inode $2): nothing changed" >&2
  exit 1
fi
owner=$(stat -L -c %u "$top")
group=$(stat -L -c %g "$top")
name=$(readlink "$top")

# A name as a find -path pattern matches it alone.
glob_quote() {
  local rest=$1 char
  REPLY=
  while [[ -n $rest ]]; do
    char=${rest:0:1} rest=${rest:1}
    [[ $char == [][*?\\] ]] && REPLY+=\\
    REPLY+=$char
  done
}
# Adds find tests to a list of alternatives.
either() {
  local -n tests=$1
  ((${#tests[@]} == 0)) || tests+=(-o)
  tests+=("${@:2}")
}
# The mount points inside the checkout, from the mount table (escaped there as \ooo), and the
# find tests that match them as this script's walks and the printed command's name them.
mounts=() inside=() pasted=()
while read -r _ _ _ _ point _; do
  printf -v point %b "${point//\\/\\0}"
  [[ $point == "$name"/* ]] || continue
  mounts+=("$point")
  glob_quote "${point#"$name"}"
  either inside -path "$top$REPLY" -o -path "$top$REPLY/*"
  glob_quote "$point"
  either pasted -path "$REPLY"
done </proc/self/mountinfo
# A walk with -depth cannot prune: it goes through a mount point but takes nothing there.
skip=(-false)
((${#inside[@]} == 0)) || skip=(\( "${inside[@]}" \))

if [[ $(id -u) == 0 && $owner != 0 ]]; then
  find -H "$top" -xdev -depth ! "${skip[@]}" -user 0 \( -type d -o -links 1 \) \
    -execdir chown -h "$owner:$group" -- {} +
fi

# Names are printed as the shell reads them back: a tab, a line feed or a terminal's control
# character in a name shows as such.
strays=0 matches=()
while IFS=$'\t' read -r -d '' uid links type inode path; do
  ((strays++)) || echo "== these belong to another account than the checkout's owner (uid $owner):"
  # Handing over a file of more than one name hands over its other names too.
  if [[ $type != d && $links -gt 1 ]]; then
    printf 'uid %s: %q (%s names: not handed back below)\n' "$uid" "$name${path#"$top"}" "$links"
  else
    printf 'uid %s: %q\n' "$uid" "$name${path#"$top"}"
    either matches -inum "$inode" -uid "$uid"
  fi
done < <(find -H "$top" -xdev "${skip[@]}" -prune -o ! -user "$owner" -printf '%U\t%n\t%y\t%i\t%p\0')
if ((${#mounts[@]})); then
  echo "== mount points in the checkout, not looked into (what they hold is left as it is):"
  printf '%q\n' "${mounts[@]}"
fi
((strays)) || exit 0
if ((${#matches[@]})); then
  # The command finds them again when it is pasted, by file and account, within the checkout
  # it names if that is still this one: a folder on their way swapped for a link, or a name
  # given to another file meanwhile, leads it nowhere else.
  # shellcheck disable=SC2016 # the command substitution is the printed command's own
  command=$(printf 'test "$(stat -L -c %%d:%%i -- %q)" = %q && find -H %q -xdev' \
    "$name" "$(stat -L -c %d:%i "$top")" "$name")
  if ((${#pasted[@]})); then
    command+=" \\( $(printf '%q ' "${pasted[@]}")\\) -prune -o"
  fi
  command+=" \\( $(printf '%q ' "${matches[@]}")\\) \\( -type d -o -links 1 \\)"
  command+=" -execdir chown -h $owner:$group -- {} +"
  echo "== as root, this hands them back:"
  echo "$command"
fi
exit 1
