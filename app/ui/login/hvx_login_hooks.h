#pragma once
// Windows of other rooms that the login window opens: the password sheet, the account-unlock
// sheet, the tools window's diagnostics, and the core log's reveal. The application installs
// them at start; unset ones do nothing (the reveal flushes and shows the core log).

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/control/login/hvx_auth_track_item.h"
#include "client/models/hv_password_policy.h"

class HVXLoginModel;

// What the password sheet is opened with.
struct HVXPasswordOptions {
  std::string vpn_host;
  int64_t vpn_port = 0;
  std::vector<std::shared_ptr<HVXAuthTrackItem>> auth_tracks;
  HVPasswordPolicy policy;
  bool initialization = false;
  bool succeeded_close = true;
};

struct HVXLoginHooks {
  // Opens the password sheet on window; done gets its return code (1001: closed unchanged).
  std::function<void(QWidget* window, const HVXPasswordOptions& options,
                     std::function<void(int code)> done)>
      passwordSheet;
  // Makes the account-unlock sheet for the track item and model; closed runs when it closes.
  // The login window presents it over its view and dismisses it by closing it.
  std::function<QWidget*(std::shared_ptr<HVXAuthTrackItem> track,
                         std::shared_ptr<HVXLoginModel> model, std::function<void()> closed)>
      unlockSheet;
  // Shows the tools window at a tab (0: the network diagnostics).
  std::function<void(int tab)> showToolsTab;
  // Flushes the core log and shows its file.
  std::function<void()> revealCoreLog;

  static HVXLoginHooks& shared();
};
