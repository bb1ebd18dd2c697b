#!/bin/bash
# Prints every #include "..." of a higher room from a lower one and fails when there is one.
# Usage: scripts/check-layers.sh [tree]   (default: this checkout)
#
# Each ladder below lists rooms from the lowest up; a file belongs to the room of the longest
# folder that holds it ("core/=" is the files directly in core/). A file may include its own
# room and any room lower on the same ladder, and a path named by "allow" from anywhere.
# Includes of paths outside a ladder are not checked against it.
set -euo pipefail
tree=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$tree"

ladders='
ladder product
core/runtime/
core/net/
core/security/
# The TLS socket and the clients on it sit under core/net but need the TLS contexts of
# core/security, so this one folder of core/net stands above core/security.
core/net/ssl/
core/gateway/
core/engine/
core/login/
core/=
platform/
client/
helper/
# The application: its control layer below the Qt user interface.
app/control/
app/ui/

ladder engine parts
core/engine/ctx/
core/engine/tunnel/
core/engine/hub/
core/engine/dock/
# Every part asks the dock for the core thread and the current dock (Instance, IsCoreThread,
# PostTask): its header is the one thing a lower part may include from it.
allow core/engine/dock/hv_tap_dock.h
'

tops=()
for top in core platform client helper app; do [ -d "$top" ] && tops+=("$top"); done
[ ${#tops[@]} -gt 0 ] || { echo "check-layers: no sources under $tree"; exit 1; }
files=$(find "${tops[@]}" -type f \
          \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' -o -name '*.inc' \) | sort)
[ -n "$files" ] || { echo "check-layers: no sources under $tree"; exit 1; }

# shellcheck disable=SC2086
awk -v ladders="$ladders" '
function room(path, l,   i, best, bestlen, r, dir) {
  best = 0; bestlen = -1
  for (i = 1; i <= nrooms[l]; i++) {
    r = rooms[l, i]
    if (r ~ /=$/) {
      dir = substr(r, 1, length(r) - 1)
      if (index(path, dir) == 1 && substr(path, length(dir) + 1) !~ /\// && length(dir) > bestlen) {
        best = i; bestlen = length(dir)
      }
    } else if (index(path, r) == 1 && length(r) > bestlen) {
      best = i; bestlen = length(r)
    }
  }
  return best
}
function roomname(l, i) { return rooms[l, i] == "core/=" ? "core/ (entry files)" : rooms[l, i] }
BEGIN {
  n = split(ladders, lines, "\n"); nl = 0
  for (k = 1; k <= n; k++) {
    line = lines[k]
    if (line == "" || line ~ /^#/) continue
    if (line ~ /^ladder /) { nl++; names[nl] = substr(line, 8); nrooms[nl] = 0; continue }
    if (line ~ /^allow /) { allowed[nl, substr(line, 7)] = 1; continue }
    rooms[nl, ++nrooms[nl]] = line
  }
  bad = 0
}
/^[ \t]*#[ \t]*include[ \t]*"/ {
  inc = $0
  sub(/^[ \t]*#[ \t]*include[ \t]*"/, "", inc)
  sub(/".*$/, "", inc)
  for (l = 1; l <= nl; l++) {
    from = room(FILENAME, l); to = room(inc, l)
    if (from > 0 && to > from && !((l, inc) in allowed)) {
      printf "%s:%d: includes %s (%s is below %s)\n", FILENAME, FNR, inc, roomname(l, from), roomname(l, to)
      bad++
    }
  }
}
END {
  if (bad > 0) { printf "check-layers: %d upward include(s)\n", bad; exit 1 }
}
' $files
echo "check-layers: every include points down"
