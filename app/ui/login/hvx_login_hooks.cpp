#include "app/ui/login/hvx_login_hooks.h"

#include "app/control/session/hvx_halvar.h"

HVXLoginHooks& HVXLoginHooks::shared() {
  static HVXLoginHooks* hooks = [] {
    auto* h = new HVXLoginHooks();  // used until exit
    h->revealCoreLog = [] { HVXHalvar::dumpVpnCoreLogAndShowFinder(true); };
    return h;
  }();
  return *hooks;
}
