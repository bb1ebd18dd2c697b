#!/usr/bin/env bash
# Hands what root runs left in a checkout back to the checkout's owner (the owner and group of
# its top folder): every file, folder and link inside it, on its file system, that belongs to
# root (an earlier install as root leaves build/release/install_manifest.txt, for one) or to
# another account and changed after the reference file. Does nothing unless run as root.
#   scripts/give-back.sh <checkout> <reference file>
# Links are changed themselves, never followed. The owner may change the checkout meanwhile, so
# each change is made from within the folder that holds it (find -execdir), and a folder is
# handed over only after what it holds: a folder swapped for a link cannot lead it outside.
set -euo pipefail
top=$(realpath "$1")
since=$2
[[ $(id -u) == 0 ]] || exit 0
owner=$(stat -c %u "$top")
group=$(stat -c %g "$top")
# A file of more than one name may be another file's second name, planted from outside: kept.
# find refuses -execdir with a relative folder in PATH.
PATH=/usr/sbin:/usr/bin:/sbin:/bin find "$top" -xdev -depth ! -user "$owner" \
  \( -user 0 -o -cnewer "$since" \) \( -type d -o -links 1 \) -execdir chown -h "$owner:$group" -- {} +
