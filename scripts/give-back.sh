#!/usr/bin/env bash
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
# over only after what it holds.
set -euo pipefail
# find refuses -execdir with a relative folder in PATH.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
exec 9<"$1"
top=/proc/$$/fd/9
if [[ $(stat -L -c %d:%i "$top") != "$2" ]]; then
  echo "give-back: $1 is not the folder the run started in (device and inode $2): nothing changed" >&2
  exit 1
fi
owner=$(stat -L -c %u "$top")
group=$(stat -L -c %g "$top")
if [[ $(id -u) == 0 && $owner != 0 ]]; then
  find -H "$top" -xdev -depth -user 0 \( -type d -o -links 1 \) -execdir chown -h "$owner:$group" -- {} +
fi

# A name the shell reads back as it is, for the printed command.
quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }
name=$(readlink "$top")
strays=() handed=()
while IFS=$'\t' read -r -d '' uid links type path; do
  ((${#strays[@]})) || echo "== these belong to another account than the checkout's owner (uid $owner):"
  strays+=("$name${path#"$top"}")
  # Handing over a file of more than one name hands over its other names too.
  if [[ $type != d && $links -gt 1 ]]; then
    echo "uid $uid: ${strays[-1]} ($links names: not handed back below)"
  else
    echo "uid $uid: ${strays[-1]}"
    handed+=("${strays[-1]}")
  fi
done < <(find -H "$top" -xdev ! -user "$owner" -printf '%U\t%n\t%y\t%p\0')
((${#strays[@]})) || exit 0
if ((${#handed[@]})); then
  command="chown -h $owner:$group --"
  for path in "${handed[@]}"; do command+=" $(quote "$path")"; done
  echo "== as root, this hands them back:"
  echo "$command"
fi
exit 1
