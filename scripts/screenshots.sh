#!/bin/bash
# The GUI tests again on a real X server (xvfb-run, the xcb platform), saving widget grabs as
# PNGs in build/screenshots/, then the demo check (scripts/demo-check.sh) with its grabs of the
# running program; a test that fails, a missing grab or a grab of one colour fails.
#   scripts/screenshots.sh [build dir, default build/asan]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/asan}
out=$PWD/build/screenshots
rm -rf "$out"
mkdir -p "$out"

# The grabs each GUI suite saves (SaveShot in tests/support/hv_gui_kit.h).
expected=(hud_toast hud_busy_abortable hud_alert_toast alert_two_buttons alert_one_button
          waiting_sheet group_icon drop_area main_page_grid main_page_list main_page_masked
          main_page_filter main_page_bookmark_dialog
          password_set password_change password_check_failure unlock_sheet contact_popover
          preferences_offline preferences_online
          update_alert update_menu_checking update_menu_download
          tools_netinfo_running tools_netinfo_done tools_window_network tools_window_services
          login_connect_stage login_history_menu login_slide_midway login_factor_password
          login_factor_code login_factor_certificate login_factor_qrcode login_qr_code
          login_qr_failed login_qr_push login_qr_push_waiting login_busy_sheet
          app_menu_bar app_menu_open app_about
          # scripts/demo-check.sh: the program itself against the demo gateway, in trayer
          demo_tray_icon_offline demo_tray_menu_offline demo_menu_bar demo_about
          demo_waiting_sheet demo_refusal_alert demo_tray_icon_online demo_tray_menu_online
          demo_main_page demo_main_page_group demo_tray_services demo_tools_services demo_quitting)

# One test at a time per X server: on one server without a window manager, the windows of two
# tests would take the keyboard focus from each other. Two servers take every other test each.
free_display() {  # the first display number above $1 with no server
  local n=$(($1 + 1))
  while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
  echo "$n"
}
first=$(free_display 98)
second=$(free_display "$first")
status=0
shard_pids=()
for shard in 1 2; do
  display=$([ "$shard" = 1 ] && echo "$first" || echo "$second")
  HV_SCREENSHOT_DIR=$out QT_QPA_PLATFORM=xcb xvfb-run -n "$display" -s "-screen 0 1280x800x24" \
    ctest --test-dir "$build" -L gui -I "$shard,,2" --output-on-failure -j 1 \
    >"$out/gui-tests-$shard.log" 2>&1 &
  shard_pids+=("$!")
done
for shard in 1 2; do
  wait "${shard_pids[$((shard - 1))]}" || status=1
  cat "$out/gui-tests-$shard.log"
  rm -f "$out/gui-tests-$shard.log"
done

# The README's run command through its demo, on an X server of its own with trayer as the tray.
scripts/demo-check.sh "$build" "$out" || status=1

for name in "${expected[@]}"; do
  png=$out/$name.png
  if [ ! -s "$png" ]; then
    echo "screenshots: $name.png missing"
    status=1
  elif [ "$(identify -format %k "$png")" -le 1 ]; then
    echo "screenshots: $name.png is a single colour"
    status=1
  fi
done
ls -1 "$out"
exit $status
