#!/bin/sh
# Installs the build tree into a scratch DESTDIR and checks what lands where: the helper and its
# installer side by side (neither set-user-ID), the empty folder for the copy, and the polkit
# action whose exec.path is that installer.
# Usage: install_rules_test.sh <build tree> <installer path> <copy folder>
set -eu
build=$1 installer=$2 folder=$3
dest=$(mktemp -d /tmp/hv_install_rules_XXXXXX)
trap 'rm -rf "$dest"' EXIT
DESTDIR=$dest cmake --install "$build" >/dev/null
fail() { echo "install rules: $*" >&2; exit 1; }
for f in "$(dirname "$installer")/halvlink" "$installer"; do
  [ -f "$dest$f" ] || fail "missing $f"
  [ "$(stat -c %a "$dest$f")" = 755 ] || fail "$f is not mode 755"
done
[ -d "$dest$folder" ] && [ "$(stat -c %a "$dest$folder")" = 755 ] || fail "missing folder $folder"
[ -z "$(ls -A "$dest$folder")" ] || fail "$folder is not empty"
policy=$dest/usr/share/polkit-1/actions/org.ostrelle.client.install-helper.policy
[ -f "$policy" ] || fail "missing polkit action"
path=$(python3 -c "import sys, xml.etree.ElementTree as ET
a = ET.parse(sys.argv[1]).getroot().find('action')
print(a.find(\"annotate[@key='org.freedesktop.policykit.exec.path']\").text)" "$policy")
[ "$path" = "$installer" ] || fail "exec.path is $path"
