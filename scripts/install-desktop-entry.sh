#!/bin/bash
# Installs ostrelle's desktop entry and icon in the user's own data folder and makes the entry
# the handler of the ostrelle: URL scheme. Usage: install-desktop-entry.sh /absolute/path/ostrelle
# Runs as the user; the folders follow XDG_DATA_HOME (else ~/.local/share).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
app="${1:?usage: install-desktop-entry.sh /absolute/path/ostrelle}"
if [[ "$app" != /* ]]; then
  echo "install-desktop-entry.sh: the program's path must be absolute: $app" >&2
  exit 2
fi

apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
icons="${XDG_DATA_HOME:-$HOME/.local/share}/icons/hicolor/64x64/apps"
mkdir -p "$apps" "$icons"
cp "$root/app/ui/shell/images/ic_trayicon.png" "$icons/ostrelle.png"
sed "s|@OSTRELLE@|$app|" "$root/app/ui/app/ostrelle.desktop.in" >"$apps/ostrelle.desktop"
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default ostrelle.desktop x-scheme-handler/ostrelle || true
fi
command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database "$apps" 2>/dev/null || true
exit 0
