/*
 * Registers each window's maker at start. The login window gets a factory that wraps the session's
 * current auth model in an HVXAuthModelPort, or yields null when there is none. The tools session
 * is set before the tools window registers. Preferences are made by storyboard name under the
 * given parent.
 */
#include "app/ui/app/ostrelle_windows.h"

#include <memory>

#include "app/control/session/model/hvx_session_model.h"
#include "app/ui/kit/hv_x_storyboard.h"
#include "app/ui/login/hvx_login_main_vc.h"
#include "app/ui/prefs/hvx_preferences_vc.h"
#include "app/ui/services/hvx_main_page_vc.h"
#include "app/ui/tools/hvx_tools_main_vc.h"
#include "app/ui/tools/hvx_tools_session.h"

void hvx_register_app_windows() {
  HVXLoginMainVC::registerWindow([]() -> std::shared_ptr<HVXLoginModel> {
    auto model = HVXSessionModel::sharedSession()->authModel();
    // The auth model is looked up each time the factory runs, not once at registration.
    return model ? std::make_shared<HVXAuthModelPort>(model) : nullptr;
  });
  HVXToolsSession::setShared(HVXToolsSession::sessionModel());
  HVXToolsMainVC::registerWindow();
  HVXStoryboard::registerController(QStringLiteral("window_preferences"),
                                    [](QWidget* parent) { return new HVXPreferencesVC(parent); });
  HVXMainPageVC::registerWindow();
}
