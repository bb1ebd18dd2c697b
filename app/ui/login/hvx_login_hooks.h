#pragma once
// Windows of other rooms that the login window opens: the password sheet, the account-unlock
// sheet, the tools window's diagnostics, and the core log's reveal. Each opens the real window
// by default; tests replace them, and one set to none does nothing.

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/control/login/hvx_auth_track_item.h"
#include "app/ui/sheets/hvx_account_unlook_vc.h"
#include "app/ui/sheets/hvx_password_vc.h"

class HVXLoginModel;

struct HVXLoginHooks {
  // Opens the password sheet on window; done gets its return code (1001: closed unchanged).
  std::function<void(QWidget* window, const HVXPasswordSheetOptions& options,
                     std::function<void(int code)> done)>
      passwordSheet;
  // Makes the account-unlock sheet for the track item and model; closed runs when it closes.
  // The login window presents it over its view and dismisses it with its dimiss().
  std::function<HVXAccountUnlookVC*(std::shared_ptr<HVXAuthTrackItem> track,
                                    std::shared_ptr<HVXLoginModel> model,
                                    std::function<void()> closed)>
      unlockSheet;
  // Shows the tools window at a tab (0: the network diagnostics).
  std::function<void(int tab)> showToolsTab;
  // Flushes the core log and shows its file.
  std::function<void()> revealCoreLog;

  static HVXLoginHooks& shared();
};
