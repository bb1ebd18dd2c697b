#!/bin/bash
# The README's run command, driven the way a newcomer would: scripts/run.sh (with an already
# built ostrelle) under an X server with `trayer` as the tray; xdotool types the printed address
# and account. Checks the waiting sheet, a wrong password refused with the gateway's text in an
# alert, the login window closing, the local API's status, the tray icon's colour, that SIGTERM
# ends client and gateway, and that nothing is written outside its demo folder but the desktop
# entry and its registration. Saves the grabs it passes on the way as PNGs.
#   scripts/demo-check.sh [build dir, default build/asan] [screenshot dir, default build/screenshots]
# Without DISPLAY it starts its own X server (xvfb-run). The demo's folders are its own, under the
# build dir (demo-check/, emptied first): the user's own demo in build/demo/ stays as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build/asan}
shots=${2:-$root/build/screenshots}

# As root the tunnel may come up (when the helper is installed): the whole check then runs in
# network and mount namespaces of its own, so that the machine's routes, addresses, resolver
# file and the helper's state folder stay untouched, and nothing is left when it ends.
if [[ $(id -u) == 0 && -z "${HV_DEMO_NS:-}" ]]; then
  exec unshare --net --mount --propagation private env -u DISPLAY HV_DEMO_NS=1 "$0" "$build" "$shots"
fi
if [[ -z "${DISPLAY:-}" ]]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$build" "$shots"
fi

app=$(realpath "$build/app/ui/app/ostrelle")
[[ -x "$app" ]] || { echo "demo-check: no ostrelle in $build" >&2; exit 1; }
mkdir -p "$shots"
shots=$(realpath "$shots")

# Everything the run may write outside the checkout lands in this scratch home.
scratch=$(mktemp -d /tmp/hv-demo-check.XXXXXX)
chmod 700 "$scratch"
mkdir -m 700 "$scratch/home" "$scratch/config" "$scratch/data" "$scratch/state" \
  "$scratch/cache" "$scratch/runtime"
if [[ -n "${HV_DEMO_NS:-}" ]]; then
  ip link set lo up
  # /run of its own (the helper's state, no resolver service), with the system bus kept for the
  # administrator prompt; the resolver file a copy.
  cp --dereference /etc/resolv.conf "$scratch/resolv.conf" 2>/dev/null || : >"$scratch/resolv.conf"
  resolv_target=$(realpath -m /etc/resolv.conf)
  mkdir "$scratch/machine-run"
  mount --bind /run "$scratch/machine-run"
  mount -t tmpfs -o mode=0755 hv-demo-run /run
  if [[ -d "$scratch/machine-run/dbus" ]]; then
    mkdir /run/dbus
    mount --bind "$scratch/machine-run/dbus" /run/dbus
  fi
  umount -l "$scratch/machine-run"
  if [[ $resolv_target == /run/* ]]; then
    mkdir -p "$(dirname "$resolv_target")"
    cp "$scratch/resolv.conf" "$resolv_target"
  else
    mount --bind "$scratch/resolv.conf" /etc/resolv.conf
  fi
fi
export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data \
  XDG_STATE_HOME=$scratch/state XDG_CACHE_HOME=$scratch/cache XDG_RUNTIME_DIR=$scratch/runtime
export QT_QPA_PLATFORM=xcb LANGUAGE=en_GB
demo=$(realpath "$build")/demo-check
rm -rf "$demo"
mkdir "$demo"

run_pid="" trayer_pid="" app_pid="" gateway_pid=""
log=$scratch/run.out
fail() {
  echo "demo-check: FAILED: $*" >&2
  for f in "$log" "$demo/gateway/stderr.log"; do
    [[ -s "$f" ]] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}
cleanup() {
  local status=$?
  set +e
  [[ -n "$run_pid" ]] && kill -TERM "$run_pid" 2>/dev/null
  for pid in $run_pid $app_pid $gateway_pid; do
    # The quit sequence ends the client within about 10 s; past that it is killed.
    timeout 15 tail --pid="$pid" -f /dev/null 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  done
  [[ -n "$trayer_pid" ]] && kill "$trayer_pid" 2>/dev/null
  [[ -n "$trayer_pid" ]] && wait "$trayer_pid" 2>/dev/null
  rm -rf "$scratch"
  exit "$status"
}
trap cleanup EXIT

# Polls a condition (a command) until it holds or the deadline passes: waits for an event.
wait_for() {
  local what=$1 seconds=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || fail "no $what within ${seconds}s"
    sleep 0.05
  done
}

# Visible top-level windows of the client, one id a line.
client_windows() { xdotool search --onlyvisible --class ostrelle 2>/dev/null | sort -n || true; }
# A visible client window that was not in $1 (a list of ids), printed; false when none.
new_window() {
  local before=$1 w
  for w in $(client_windows); do
    if ! grep -qx "$w" <<<"$before" && ! grep -qx "$w" <<<"$tray_ids"; then
      echo "$w"
      return 0
    fi
  done
  return 1
}
gone() { ! xdotool getwindowname "$1" >/dev/null 2>&1 || ! client_windows | grep -qx "$1"; }
# Saves the screen over the union of the windows given as $name.png.
grab() {
  local name=$1 x0=99999 y0=99999 x1=0 y1=0 X Y WIDTH HEIGHT geometry
  shift
  for w in "$@"; do
    geometry=$(xdotool getwindowgeometry --shell "$w" 2>/dev/null) ||
      fail "window $w went before its grab ($name)"
    eval "$(grep -E '^(X|Y|WIDTH|HEIGHT)=' <<<"$geometry")"
    ((X < x0)) && x0=$X
    ((Y < y0)) && y0=$Y
    ((X + WIDTH > x1)) && x1=$((X + WIDTH))
    ((Y + HEIGHT > y1)) && y1=$((Y + HEIGHT))
  done
  import -window root -crop "$((x1 - x0))x$((y1 - y0))+$x0+$y0" +repage "$shots/$name.png"
}
# The share of the tray's pixels near the opaque colour of the named icon.
tray_share() {
  local rgb
  rgb=$(convert "$root/app/ui/shell/images/$1.png" -alpha off -format '%[pixel:p{32,32}]' info:)
  convert "$shots/$2.png" -alpha off -fuzz 12% -fill black +opaque "$rgb" -fill white \
    -opaque "$rgb" -format '%[fx:round(mean*1000)]' info:
}
# The icon name whose colour covers most of the grab $1.
tray_icon_name() {
  local best="" best_share=0 name share
  for name in ic_trayicon_gray ic_trayicon ic_trayicon_tun; do
    share=$(tray_share "$name" "$1")
    if ((share > best_share)); then best=$name best_share=$share; fi
  done
  echo "$best"
}

# Pages reach the local API on its first fixed port; the system-chosen one is kept in memory only.
api_port=36000
# Another client on this machine would answer for ours.
[[ -z "$(ss -Hltn "sport = :$api_port")" ]] || fail "127.0.0.1:$api_port is taken (another ostrelle?)"

echo "== demo check: trayer as the tray"
trayer --edge bottom --align right --widthtype request --height 32 --SetDockType true \
  --SetPartialStrut false --transparent false --tint 0xffffff >"$scratch/trayer.log" 2>&1 &
trayer_pid=$!
panel=""
find_panel() { panel=$(xdotool search --onlyvisible --name '^panel$' 2>/dev/null | head -n1); [[ -n "$panel" ]]; }
wait_for "trayer panel" 20 find_panel

before=$(mktemp "$scratch/before.XXXXXX")
(cd "$scratch" && find home config data state cache runtime | sort) >"$before"
marker=$scratch/marker
touch "$marker"

echo "== demo check: scripts/run.sh with $app"
setsid env HV_OSTRELLE="$app" HV_DEMO_DIR="$demo" scripts/run.sh >"$log" 2>&1 &
run_pid=$!
printed() { grep -q '^  Password:' "$log"; }
wait_for "address printed by run.sh" 60 printed
# As a newcomer reads it: the server address and the port on lines of their own.
host=$(sed -n 's/^  Server address: *//p' "$log")
port=$(sed -n 's/^  Port: *//p' "$log")
user=$(sed -n 's/^  User: *//p' "$log")
password=$(sed -n 's/^  Password: *//p' "$log")
[[ $host =~ ^[0-9.]+$ && $port =~ ^[0-9]+$ ]] || fail "run.sh printed no server address and port"
echo "   gateway $host:$port, user $user"
children() { app_pid=$(pgrep -P "$run_pid" -x ostrelle || true); gateway_pid=$(pgrep -P "$run_pid" -x python3 || true); [[ -n "$app_pid" && -n "$gateway_pid" ]]; }
wait_for "client and gateway under run.sh" 20 children

# The tray icon is the client's window that trayer holds.
tray_ids=""
tray_icon() {
  tray_ids=$(xwininfo -tree -id "$panel" 2>/dev/null | awk '/"ostrelle"/ {print $1}' | while read -r id; do printf '%d\n' "$id"; done)
  [[ -n "$tray_ids" ]]
}
wait_for "tray icon in trayer" 60 tray_icon
icon=$(head -n1 <<<"$tray_ids")
login=""
login_window() { login=$(new_window ""); }
wait_for "login window" 60 login_window
grab demo_tray_icon_offline "$panel"
[[ $(tray_icon_name demo_tray_icon_offline) == ic_trayicon_gray ]] ||
  fail "the tray icon is not grey before login"

# Opens a menu by clicking at x y; waits for its popup, grabs it with the windows given, closes it.
menu_grab() {
  local name=$1 x=$2 y=$3 popup=""
  shift 3
  local open
  open=$(client_windows)
  xdotool mousemove "$x" "$y" click 1
  popup_up() { popup=$(new_window "$open"); }
  wait_for "menu for $name" 20 popup_up
  grab "$name" "$popup" "$@"
  xdotool key Escape
  wait_for "menu closed ($name)" 20 gone "$popup"
}
icon_center() {
  eval "$(xdotool getwindowgeometry --shell "$icon" | grep -E '^(X|Y|WIDTH|HEIGHT)=')"
  echo "$((X + WIDTH / 2)) $((Y + HEIGHT / 2))"
}
echo "== demo check: tray menu logged out, menu bar, About"
# shellcheck disable=SC2046
menu_grab demo_tray_menu_offline $(icon_center)
eval "$(xdotool getwindowgeometry --shell "$login" | grep -E '^(X|Y)=')"
# The application menu is the menu bar's first entry.
open=$(client_windows)
xdotool mousemove $((X + 20)) $((Y + 10)) click 1
appmenu=""
menu_up() { appmenu=$(new_window "$open"); }
wait_for "application menu from the login window's menu bar" 20 menu_up
grab demo_menu_bar "$login" "$appmenu"
open=$(client_windows)
xdotool key Down Return
about=""
about_up() { about=$(new_window "$open"); }
wait_for "About box" 20 about_up
grab demo_about "$about"
xdotool windowfocus --sync "$about" key Return
wait_for "About box closed" 20 gone "$about"

# Types into the field that has the focus, replacing its text.
type_field() { xdotool key ctrl+a BackSpace && xdotool type --delay 15 -- "$1"; }
echo "== demo check: address, waiting sheet, a wrong password"
xdotool windowfocus --sync "$login"
type_field "$host"
xdotool key Tab
type_field "$port"
open=$(client_windows)
xdotool key Return
sheet=""
sheet_up() { sheet=$(new_window "$open"); }
wait_for "waiting sheet" 20 sheet_up
grab demo_waiting_sheet "$login" "$sheet"
stage1() { xdotool search --onlyvisible --name "$host:$port" >/dev/null 2>&1; }
wait_for "password step" 30 stage1
wait_for "waiting sheet closed" 30 gone "$sheet"
xdotool windowfocus --sync "$login"
type_field "$user"
xdotool key Tab
type_field "wrong-$password"
open=$(client_windows)
xdotool key Return
alert=""
# The busy sheet may come back while the gateway answers: it is frameless (the override type),
# the alert is not; the alert's first width on the server is Qt's placeholder.
framed() {
  local type
  type=$(xprop -id "$1" _NET_WM_WINDOW_TYPE 2>/dev/null) || return 1
  [[ $type == *_NET_WM_WINDOW_TYPE_DIALOG* && $type != *_OVERRIDE* ]]
}
alert_up() {
  local w
  for w in $(client_windows); do
    grep -qx "$w" <<<"$open" && continue
    framed "$w" || continue
    [[ $(xdotool getwindowgeometry --shell "$w" 2>/dev/null | sed -n 's/^WIDTH=//p') -gt 100 ]] || continue
    alert=$w
    return 0
  done
  return 1
}
wait_for "refusal alert" 30 alert_up
grab demo_refusal_alert "$alert"
# A message box offers its words to no other program here (no copy on X11): the alert is held
# to the gateway's refusal in its records, and at the end to the client's log; the grab shows
# the words.
refused() {
  jq -se 'any(.[]; .event == "reply" and .tag == "0x02000203" and .result != 0)' \
    "$demo/gateway/records.jsonl" >/dev/null 2>&1
}
wait_for "the gateway's refusal" 20 refused
xdotool windowfocus --sync "$alert"
xdotool key Return
wait_for "alert closed" 20 gone "$alert"

echo "== demo check: the right password"
xdotool windowfocus --sync "$login"
xdotool key shift+Tab
type_field "$user"
xdotool key Tab
type_field "$password"
xdotool key Return
wait_for "login window closed" 60 gone "$login"
status_online() {
  curl -sf --max-time 5 "http://127.0.0.1:$api_port/_inner/vpnservice?method=status" |
    jq -e '.result.status == "online"' >/dev/null
}
wait_for "API status online" 30 status_online
echo "   local API on $api_port: online"
# Online: the connecting icon while the tunnel is down (no helper installed), the full one when
# it came up.
tray_tun() {
  grab demo_tray_icon_online "$panel"
  [[ $(tray_icon_name demo_tray_icon_online) == ic_trayicon_tun ||
     $(tray_icon_name demo_tray_icon_online) == ic_trayicon ]]
}
wait_for "tray icon online" 30 tray_tun

echo "== demo check: tray menu logged in"
# shellcheck disable=SC2046
menu_grab demo_tray_menu_online $(icon_center)

echo "== demo check: the demo's services on the main page, in the tray and in the tools window"
main=""
main_up() { main=$(new_window ""); }
wait_for "main page" 30 main_up
services_listed() { grep -q 'Set the service resource items: count=3' "$demo/state/ostrelle/vpncore.log"; }
wait_for "the three services in the session" 30 services_listed
grab demo_main_page "$main"
# The first group's tile (the page's first item) opens the group: its services show.
xdotool mousemove --window "$main" 56 178 click 1
group_open() {
  grab demo_main_page_group "$main"
  local changed
  changed=$(compare -metric AE -fuzz 5% "$shots/demo_main_page.png" "$shots/demo_main_page_group.png" \
    null: 2>&1 || true)
  awk '{ exit !($1 > 400) }' <<<"$changed"
}
wait_for "the first group opened on the main page" 20 group_open
# The tray menu by keyboard: log out, show main window, then the services' submenu.
eval "$(xdotool getwindowgeometry --shell "$icon" | grep -E '^(X|Y|WIDTH|HEIGHT)=')"
tray_menu=""
tray_up() { tray_menu=$(new_window "$open"); }
# Clicks the tray icon until its menu opens. Just after a menu closed the toolkit may still hold
# the pointer for a moment, and a click then is lost, as a person's quick click would be.
open_tray_menu() {
  local click deadline
  open=$(client_windows)
  for click in 1 2 3; do
    xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
    deadline=$((SECONDS + 8))
    until tray_up; do
      ((SECONDS < deadline)) || continue 2
      sleep 0.05
    done
    return 0
  done
  fail "no tray menu after three clicks on the icon"
}
open_tray_menu
open=$(client_windows)
xdotool key Down Down Down Right
submenu=""
submenu_up() { submenu=$(new_window "$open"); }
wait_for "the tray's services submenu" 20 submenu_up
grab demo_tray_services "$tray_menu" "$submenu"
xdotool key Escape Escape
wait_for "tray menu closed" 20 gone "$tray_menu"
# The tools window's services tab, from the tray's "Service list".
open_tray_menu
open=$(client_windows)
xdotool key Down Down Down Down Down Return
tools=""
tools_up() { tools=$(new_window "$open"); }
wait_for "tools window" 20 tools_up
grab demo_tools_services "$tools"
xdotool windowclose "$tools" 2>/dev/null || xdotool windowunmap "$tools"
wait_for "tools window closed" 20 gone "$tools"

echo "== demo check: a second run.sh while the demo runs is refused and rewrites nothing"
kept() { (cd "$demo" && sha256sum config/ostrelle/settings.json gateway/script.json gateway/port run.pid); }
kept_before=$(kept)
second=0
HV_OSTRELLE="$app" HV_DEMO_DIR="$demo" scripts/run.sh >"$scratch/second.out" 2>&1 || second=$?
((second != 0)) || fail "a second run.sh was not refused"
grep -q "already runs (process $run_pid)" "$scratch/second.out" ||
  fail "the second run.sh does not name the running demo: $(cat "$scratch/second.out")"
[[ "$(kept)" == "$kept_before" ]] || fail "the second run.sh rewrote the demo's files"
! grep -q '^  Password:' "$scratch/second.out" || fail "the second run.sh started a demo"

echo "== demo check: SIGTERM to the client ends it and the gateway"
# The gateway answers the logout late, so the quitting notice stays long enough to grab.
jq '.replies["0x02000207"] = {"result": 0, "json": {}, "delay_ms": 3000}' \
  "$demo/gateway/script.json" >"$demo/gateway/script.json.tmp"
mv "$demo/gateway/script.json.tmp" "$demo/gateway/script.json"
open=$(client_windows)
services=$(new_window "$login" || true)
# Logged in with the services window shown, the notice sits in its middle; else in a window of
# its own.
if [[ -n "$services" ]]; then
  grab demo_quitting "$services"
  cp "$shots/demo_quitting.png" "$scratch/services.png"
fi
kill -TERM "$app_pid"
hud=""
hud_up() {
  if hud=$(new_window "$open"); then
    grab demo_quitting "$hud"
  elif [[ -n "$services" ]]; then
    grab demo_quitting "$services"
    local changed
    changed=$(compare -metric AE -fuzz 5% "$scratch/services.png" "$shots/demo_quitting.png" \
      null: 2>&1 || true)
    awk '{ exit !($1 > 400) }' <<<"$changed"
  else
    return 1
  fi
}
wait_for "quitting notice" 20 hud_up
ended() { ! kill -0 "$run_pid" 2>/dev/null; }
wait_for "run.sh to end" 30 ended
run_status=0
wait "$run_pid" || run_status=$?
((run_status == 0)) || fail "run.sh ended with $run_status after the client's SIGTERM"
kill -0 "$app_pid" 2>/dev/null && fail "ostrelle still runs after SIGTERM"
kill -0 "$gateway_pid" 2>/dev/null && fail "the gateway still runs after SIGTERM"
# Logged in, the client ends after its logout was answered.
jq -se 'any(.[]; .event == "reply" and .tag == "0x02000207")' "$demo/gateway/records.jsonl" \
  >/dev/null || fail "the client ended without logging out"
# The client's log, flushed at its end, names the refusal that the alert showed.
grep -q 'rsp_msgid=0x02000203, error=\[020004C8\]' "$demo/state/ostrelle/vpncore.log" ||
  fail "the client's log does not name the gateway's refusal"
run_pid="" app_pid="" gateway_pid=""

echo "== demo check: written outside its demo folder"
after=$(mktemp "$scratch/after.XXXXXX")
(cd "$scratch" && find home config data state cache runtime | sort) >"$after"
# The desktop entry, its icon and the scheme's registration; the runtime folder (the
# single-instance socket) is kept. The instance's lock lives under the account's passwd home.
allowed='^(data/applications(/ostrelle\.desktop|/mimeinfo\.cache)?|data/icons(/hicolor(/64x64(/apps(/ostrelle\.png)?)?)?)?|config/mimeapps\.list|runtime/ostrelle(/instance)?)$'
extra=$(comm -13 "$before" "$after" | grep -Ev "$allowed" || true)
[[ -z "$extra" ]] || fail "written outside its demo folder: $extra"
# In the checkout: its own demo folder and the grabs only (the user's build/demo/ stays as it is).
outside=$(find "$root" -newer "$marker" -not -path "$demo" -not -path "$demo/*" \
  -not -path "$shots" -not -path "$shots/*" -not -path "$root/.git" -not -path "$root/.git/*" -print)
[[ -z "$outside" ]] || fail "written in the checkout outside its demo folder and grabs: $outside"
[[ -f "$XDG_DATA_HOME/applications/ostrelle.desktop" ]] || fail "no desktop entry"
ls -1 "$shots"/demo_*.png
echo "demo-check: passed"
