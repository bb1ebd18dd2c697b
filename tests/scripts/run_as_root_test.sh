#!/usr/bin/env bash
# scripts/run.sh started by root: in another account's clone, by its path or through a link to
# the clone or to the script, it refuses at once, makes nothing there, runs nothing of the
# caller's PATH and names the command that runs it as the owner, which, run as printed, starts
# the demo; the test command's demo check (its own program and demo folder) and root's own
# clone run.
# The fixture clones hold run.sh with what it reads; a stand-in program takes ostrelle's place.
#   run_as_root_test.sh <source dir>
set -euo pipefail
src=$1
if [[ $(id -u) != 0 ]]; then
  echo "SKIP: needs root to run it in another account's clone"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 711 "$work"
files=(scripts/run.sh scripts/root-start.sh scripts/install-desktop-entry.sh app/ui/app/ostrelle.desktop.in
       app/ui/shell/images/ic_trayicon.png tests/gateway/demo/demo_script.json)
for clone in theirs ours; do
  mkdir -p "$work/$clone"
  (cd "$src" && cp --parents "${files[@]}" tests/gateway/server/*.py "$work/$clone/")
done
chown -R 65534:65534 "$work/theirs"
# Links of root's to the owner's clone and to its script.
ln -s theirs "$work/link"
mkdir "$work/bin"
ln -s ../theirs/scripts/run.sh "$work/bin/run-link"
# A caller's PATH with tools of its own first; each notes in $ran that it ran.
ran=$work/ran
mkdir -p "$work/caller-bin"
for tool in bash dirname id realpath stat getent; do
  printf '#!/bin/sh\necho "%s of the caller'"'"'s PATH" >>%q\nexec /bin/%s "$@"\n' "$tool" "$ran" "$tool" \
    >"$work/caller-bin/$tool"
  chmod 755 "$work/caller-bin/$tool"
done
owner_name=$(getent passwd 65534 | cut -d: -f1)
# Where the runs' desktop entries go: root's, and the owner's.
mkdir -p "$work/root/data" "$work/root/config" "$work/owner/data" "$work/owner/config"
chown -R 65534:65534 "$work/owner"
cat >"$work/stand-in" <<'EOF'
#!/bin/sh
echo "stand-in started with $XDG_CONFIG_HOME"
EOF
chmod 755 "$work/stand-in"
root_env=(DISPLAY=:hv-none XDG_DATA_HOME="$work/root/data" XDG_CONFIG_HOME="$work/root/config"
          HV_OSTRELLE="$work/stand-in")
owner_env=(DISPLAY=:hv-none XDG_DATA_HOME="$work/owner/data" XDG_CONFIG_HOME="$work/owner/config"
           HV_OSTRELLE="$work/stand-in")

failed=0
fail() {
  echo "FAIL $*"
  failed=1
}
# what | the script below the scratch folder | variables beyond the display and the stand-in |
# exit status | a line it prints
refusal="runuser -u $owner_name -- $work/theirs/scripts/run.sh"
cases=(
  "root in another's clone|theirs/scripts/run.sh||1|$refusal"
  "root in another's clone, to build|theirs/scripts/run.sh|HV_OSTRELLE=|1|runuser -u $owner_name -- "
  "root through a link to another's clone|link/scripts/run.sh||1|$refusal"
  "root through a link to the script of another's clone|bin/run-link||1|$refusal"
  "root with the caller's tools first in PATH|theirs/scripts/run.sh|PATH=$work/caller-bin:$PATH|1|$refusal"
  "root with the caller's tools and ids|theirs/scripts/run.sh|PATH=$work/caller-bin:$PATH EUID=65534 UID=65534|1|$refusal"
  "the test command's demo check|theirs/scripts/run.sh|HV_DEMO_DIR=$work/check-demo|0|stand-in started"
  "root in its own clone|ours/scripts/run.sh||0|stand-in started"
)
for row in "${cases[@]}"; do
  IFS='|' read -r what script extra want_status want_line <<<"$row"
  status=0
  rm -f "$ran"
  # Started by its path, as a root shell starts it.
  # shellcheck disable=SC2086 # extra is assignments without spaces, or none
  env "${root_env[@]}" $extra "$work/$script" >"$work/out" 2>&1 || status=$?
  [[ $status == "$want_status" ]] || fail "$what: exit $status, want $want_status"
  grep -qF -- "$want_line" "$work/out" || fail "$what: no \"$want_line\" in: $(cat "$work/out")"
  [[ ! -s $ran ]] || fail "$what: ran as root: $(sort -u "$ran" | paste -sd, -)"
  if [[ $want_status == 1 && -e $work/theirs/build ]]; then
    fail "$what: made $(find "$work/theirs/build")"
    rm -rf "$work/theirs/build"
  fi
  echo "done $what"
done

# The command the refusal names, as printed: the owner's run starts and its demo is the owner's.
env "${root_env[@]}" bash "$work/theirs/scripts/run.sh" >"$work/out" 2>&1 || true
command=$(sed -n 's/^ *\([^ ]*runuser .*\)$/\1/p' "$work/out")
if [[ -z $command ]]; then
  fail "root's run named no command"
  command="runuser -u $owner_name -- $work/theirs/scripts/run.sh"
fi
status=0
env "${owner_env[@]}" bash -c "$command" >"$work/owner.out" 2>&1 || status=$?
[[ $status == 0 ]] || fail "the owner's run: exit $status: $(cat "$work/owner.out")"
grep -q "stand-in started with $work/theirs/build/demo/config" "$work/owner.out" ||
  fail "the owner's run did not start the program: $(cat "$work/owner.out")"
left=$(find "$work/theirs" ! -user 65534)
[[ -z $left ]] || fail "the owner's clone holds files of others: $left"
exit $failed
