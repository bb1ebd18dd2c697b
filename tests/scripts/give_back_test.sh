#!/usr/bin/env bash
# scripts/give-back.sh on a checkout of another account that a root run wrote into: what the run
# made inside it goes to the checkout's owner, links are changed themselves, and nothing outside
# the checkout changes, through a link, a second name or otherwise.
#   give_back_test.sh <source dir>
set -euo pipefail
src=$1
if [[ $(id -u) != 0 ]]; then
  echo "SKIP: needs root to make files of other accounts"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The checkout's owner and a third account, as bare ids: no account is added to the system.
owner=65534:65534 other=65533:65533
co=$work/checkout
mkdir -p "$co/src" "$co/build/release" "$work/outside"
echo 'int x;' >"$co/src/a.cpp"
chown -R "$owner" "$co"
echo outside >"$work/outside/file"
# Before the run: an install as root left its manifest, and a third account a file.
echo manifest >"$co/build/release/install_manifest.txt"
echo old >"$co/src/old-of-another"
chown "$other" "$co/src/old-of-another"
echo linked >"$work/outside/linked"
since=$work/since
touch -d "@$(stat -c %.9Z "$co/src/old-of-another")" "$since"
# What the run makes comes after: the file clock has moved past that file before it starts.
until [[ -n $(find "$work" -maxdepth 1 -name probe -cnewer "$since") ]]; do touch "$work/probe"; done

# What a root run leaves: its own trees, files in the owner's tree, links out of the checkout,
# a file of a test account, and a file outside the checkout.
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

"$src/scripts/give-back.sh" "$co" "$since"

failed=0
# path | owner and group it must have afterwards (the path itself, links not followed)
cases=(
  "$co/build|$owner"
  "$co/build/asan|$owner"
  "$co/build/asan/obj/a.o|$owner"
  "$co/build/release/build.log|$owner"
  "$co/.git/index|$owner"
  "$co/src/__pycache__|$owner"
  "$co/src/__pycache__/a.pyc|$owner"
  "$co/build/python3|$owner"
  "$co/build/outside-folder|$owner"
  "$co/build/release/install_manifest.txt|$owner"
  "$co/src/old-of-another|$other"
  "$work/outside/file|0:0"
  "$work/outside/made|0:0"
  "$work/outside|0:0"
  "$work/outside/linked|0:0"
)
for row in "${cases[@]}"; do
  IFS='|' read -r path want <<<"$row"
  got=$(stat -c %u:%g "$path")
  if [[ $got != "$want" ]]; then
    echo "FAIL ${path#"$work/"}: $got, want $want"
    failed=1
  else
    echo "ok   ${path#"$work/"}: $got"
  fi
done
# Only the second name of the outside file is left to root, and what a third account had there
# before the run to that account.
left=$(find "$co" -xdev ! -user "${owner%%:*}" | sort)
if [[ $left != "$(printf '%s\n' "$co/build/second-name" "$co/src/old-of-another" | sort)" ]]; then
  echo "FAIL left to other accounts:"
  echo "$left"
  failed=1
fi
exit $failed
