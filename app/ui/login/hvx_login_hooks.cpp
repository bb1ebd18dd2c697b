/*
 * Builds, once and on first use, the shared hook set whose defaults open the real windows: the
 * password sheet, the account-unlock sheet, a tab of the tools window and the core log's reveal.
 * The function-local static runs its initializing lambda a single time and every later call
 * returns the same object, so a test that reassigns a member changes what every later caller gets.
 */
#include "app/ui/login/hvx_login_hooks.h"

#include "app/control/session/hvx_halvar.h"
#include "app/ui/login/hvx_login_model.h"
#include "app/ui/tools/hvx_tools_main_vc.h"

HVXLoginHooks& HVXLoginHooks::shared() {
  static HVXLoginHooks* hooks = [] {
    auto* h = new HVXLoginHooks();  // used until exit
    h->passwordSheet = [](QWidget* window, const HVXPasswordSheetOptions& options,
                          std::function<void(int)> done) {
      HVXPasswordVC::beginSheetForWindow(window, options, std::move(done));
    };
    h->unlockSheet = [](std::shared_ptr<HVXAuthTrackItem> track,
                        std::shared_ptr<HVXLoginModel> model,
                        std::function<void()> closed) -> HVXAccountUnlookVC* {
      auto* sheet = new HVXAccountUnlookVC();
      sheet->setTrack(std::move(track));
      // Only the real login model can send the unlock request.
      if (auto port = std::dynamic_pointer_cast<HVXAuthModelPort>(model)) {
        sheet->setAuthModel(port->model());
      }
      sheet->setCloseDidCallback(std::move(closed));
      return sheet;
    };
    h->showToolsTab = [](int tab) { HVXToolsMainVC::showWindowTab(tab); };
    h->revealCoreLog = [] { HVXHalvar::dumpVpnCoreLogAndShowFinder(true); };
    return h;
  }();
  return *hooks;
}
