#!/usr/bin/env bash
# scripts/give-back.sh on a checkout of another account that a root run wrote into: what root
# left inside it goes to the checkout's owner, links are changed themselves, and nothing outside
# the checkout changes, through a link, a second name, a folder above swapped for a link, a bind
# mount inside it, or otherwise; files of a third account stay theirs, a renamed one too, and
# are listed, names as the shell reads them back, with a command that, pasted as printed, hands
# exactly those back, even after a folder on their way was swapped for a link; the mount point
# is listed.
#   give_back_test.sh <source dir>
set -euo pipefail
src=$1
if [[ $(id -u) != 0 ]]; then
  echo "SKIP: needs root to make files of other accounts"
  exit 77
fi
# The bind mount below lives in a mount namespace of the test's own, which ends with the test
# whatever happens.
if [[ ${2-} != --own-mounts ]]; then
  exec unshare --mount --propagation private -- bash "$0" "$src" --own-mounts
fi
work=$(mktemp -d)
bound=
trap 'if [[ -n $bound ]]; then umount "$bound" || true; fi; rm -rf "$work"' EXIT
# The checkout's owner and a third account, as bare ids: no account is added to the system.
owner=65534:65534 other=65533:65533
co=$work/parent/checkout
mkdir -p "$co/src" "$co/build/release" "$work/outside"
echo 'int x;' >"$co/src/a.cpp"
chown -R "$owner" "$co"
echo outside >"$work/outside/file"
# Before the run: an install as root left its manifest, and a third account four files.
echo manifest >"$co/build/release/install_manifest.txt"
odd=$'tab\tand\nline\e[1m'
for name in old-of-another moved-of-another "it's another's" "$odd"; do
  echo old >"$co/src/$name"
  chown "$other" "$co/src/$name"
done
echo linked >"$work/outside/linked"

# The run opens the checkout where it starts.
exec 7<"$co"
here=/proc/$$/fd/7
id=$(stat -L -c %d:%i "$here")

# What a root run leaves: its own trees, files in the owner's tree, links out of the checkout,
# a file of a test account, and a file outside the checkout. The owner renames the third
# account's file, and swaps the folder above the checkout for a link to a decoy of root's.
mkdir -p "$co/build/asan/obj" "$co/.git" "$co/src/__pycache__"
echo obj >"$co/build/asan/obj/a.o"
echo log >"$co/build/release/build.log"
echo index >"$co/.git/index"
ln -s "$work/outside/file" "$co/build/python3"
ln -s "$work/outside" "$co/build/outside-folder"
echo made >"$work/outside/made"
ln "$work/outside/linked" "$co/build/second-name"
echo pyc >"$co/src/__pycache__/a.pyc"
chown "$other" "$co/src/__pycache__/a.pyc"
mv "$co/src/moved-of-another" "$co/src/renamed-of-another"
mkdir -p "$work/decoy/checkout"
echo decoy >"$work/decoy/checkout/file"
mv "$work/parent" "$work/moved"
ln -s "$work/decoy" "$work/parent"
co=$work/moved/checkout
# A folder of root's, with a file, bound into the checkout on a folder a run made there.
mkdir -p "$work/bound" "$co/build/bound dir"
echo secret >"$work/bound/secret"
mount --bind "$work/bound" "$co/build/bound dir"
bound="$co/build/bound dir"

failed=0
fail() {
  echo "FAIL $*"
  failed=1
}
# By the old name, the decoy is not the folder the run opened: nothing is done there.
status=0
"$src/scripts/give-back.sh" "$work/parent/checkout" "$id" >"$work/by-name.out" 2>&1 || status=$?
[[ $status == 1 ]] || fail "the decoy by the checkout's old name: exit $status, want 1"
grep -q "not the folder the run started in" "$work/by-name.out" ||
  fail "the decoy by the checkout's old name: $(cat "$work/by-name.out")"

status=0
"$src/scripts/give-back.sh" "$here" "$id" >"$work/out" 2>&1 || status=$?
cat "$work/out"
[[ $status == 1 ]] || fail "exit $status with files of a third account left, want 1"

# path | owner and group it must have afterwards (the path itself, links not followed)
cases=(
  "$co/build|$owner"
  "$co/build/asan|$owner"
  "$co/build/asan/obj/a.o|$owner"
  "$co/build/release/build.log|$owner"
  "$co/.git/index|$owner"
  "$co/src/__pycache__|$owner"
  "$co/build/python3|$owner"
  "$co/build/outside-folder|$owner"
  "$co/build/release/install_manifest.txt|$owner"
  "$co/src/__pycache__/a.pyc|$other"
  "$co/src/old-of-another|$other"
  "$co/src/renamed-of-another|$other"
  "$co/src/it's another's|$other"
  "$co/src/$odd|$other"
  "$co/build/bound dir|0:0"
  "$co/build/bound dir/secret|0:0"
  "$work/outside/file|0:0"
  "$work/outside/made|0:0"
  "$work/outside|0:0"
  "$work/outside/linked|0:0"
  "$work/decoy/checkout/file|0:0"
)
check() {
  local row path want got
  for row in "$@"; do
    path=${row%|*} want=${row##*|}
    got=$(stat -c %u:%g -- "$path")
    if [[ $got != "$want" ]]; then
      fail "$(printf %q "${path#"$work/"}"): $got, want $want"
    else
      echo "ok   $(printf %q "${path#"$work/"}"): $got"
    fi
  done
}
check "${cases[@]}"
# Left to other accounts, and listed: the second name of the outside file, and the third
# account's files.
strays=("$co/build/second-name" "$co/src/__pycache__/a.pyc" "$co/src/old-of-another"
        "$co/src/renamed-of-another" "$co/src/it's another's" "$co/src/$odd")
want=$(printf '%q\n' "${strays[@]}" | sort)
mapfile -d '' found < <(find "$co" -xdev -path "$co/build/bound dir" -prune -o \
  ! -user "${owner%%:*}" -print0)
left=$(printf '%q\n' "${found[@]}" | sort)
[[ $left == "$want" ]] || fail "left to other accounts:"$'\n'"$left"
listed=$(sed -n -e 's/ (2 names: not handed back below)$//' -e 's/^uid [0-9]*: //p' "$work/out" |
  sort)
[[ $listed == "$want" ]] || fail "listed:"$'\n'"$listed"
mounted=$(sed -n '/^== mount points/,/^==/{/^==/!p;}' "$work/out")
[[ $mounted == "$(printf '%q' "$co/build/bound dir")" ]] ||
  fail "mount points listed: \"$mounted\", want $(printf '%q' "$co/build/bound dir")"

# The printed command, pasted as it is, hands back what was listed and nothing that came later,
# nor what the owner put on a listed name's way: the folder of the listed files moved aside and
# a link in its place to files of the third account of the same names.
remedy=$(sed -n '/^== as root, this hands them back:$/{n;p;}' "$work/out")
echo late >"$co/src/late-of-another"
chown "$other" "$co/src/late-of-another"
mv "$co/src" "$co/src.moved"
mkdir "$work/theirs"
for name in old-of-another renamed-of-another "it's another's" "$odd"; do
  echo theirs >"$work/theirs/$name"
done
chown -R "$other" "$work/theirs"
ln -s "$work/theirs" "$co/src"
chown -h "$owner" "$co/src"
bash -c "$remedy" || fail "the printed command failed: $remedy"
after=("$co/src.moved/__pycache__/a.pyc|$owner")
for path in "${strays[@]:2}"; do
  after+=("${path/#"$co/src/"/"$co/src.moved/"}|$owner" "${path/#"$co/src/"/"$work/theirs/"}|$other")
done
# The second name is listed but left out of the command: it would hand over the outside file.
check "${after[@]}" "$co/src.moved/late-of-another|$other" "$co/build/second-name|0:0" \
  "$work/outside/linked|0:0" "$co/build/bound dir|0:0" "$co/build/bound dir/secret|0:0"
exit $failed
