#pragma once
// The interface's answer to what login and session control ask of it: texts and theme from the
// kit, alerts, toasts and the busy overlay on the GUI thread, URLs through the view kit, menu
// tracking from the application's menus, and the update checker.

#include <atomic>
#include <optional>
#include <string>

#include "app/control/hvx_ui_port.h"

class HVXKitUIPort : public HVXUIPort {
 public:
  std::string textForKey(const std::string& key, const std::string& chinese_default) override;
  HVJSON errorMessages() override;
  std::string appTitle() override;
  void alertMessageInformative(const std::string& message, const std::string& informative) override;
  void kindlyAlertMessage(const std::string& text) override;
  void showHUDInWindow(Window window, const std::string& text) override;
  void hideHUDInWindow(Window window) override;
  void openURLScheme(const std::string& url, const std::optional<std::string>& scheme) override;
  std::string tunnelTitle() override;
  bool isMenuTracked() override { return tracked_.load() > 0; }
  void checkFromGatewayWithUpdateInfo(const HVJSON& info) override;
  void checkVersion(const std::string& host, int64_t port, CheckVersionBlock block) override;

  // The application's menus report their opening and closing here.
  void menuTracking(bool open);

 private:
  std::atomic<int> tracked_{0};
};
