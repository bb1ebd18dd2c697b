#pragma once
// The bridge between the local VPN-service API and the application: the API's login and logout
// requests arrive as notifications on its workers and run the application's blocks on the main
// queue; the login window's result notification sets the login status and error code that the
// API's status request reads through its hooks. One controller lives as long as the process.

#include <cstdint>
#include <functional>
#include <memory>

#include "client/kits/hv_notification_center.h"
#include "core/runtime/hv_json.h"

// Posted by the login window after every finished attempt: {"errcode": 0 or the failure's code}.
inline constexpr const char* kHVXVPNServiceLoginResultNotify =
    "vpnservice_login_request_result_notify";

class HVXVPNServiceController {
 public:
  using LoginCallback = std::function<void(const HVJSON& login)>;
  using LogoutCallback = std::function<void()>;

  // Login status values.
  static constexpr uint32_t kLoggedOut = 0;
  static constexpr uint32_t kLoggingIn = 1;
  static constexpr uint32_t kLoggedIn = 2;
  static constexpr uint32_t kFailed = 3;

  // Observes the three notifications and sets the API's status hooks.
  HVXVPNServiceController();
  // Stops observing; blocks already queued do not run.
  ~HVXVPNServiceController();
  HVXVPNServiceController(const HVXVPNServiceController&) = delete;
  HVXVPNServiceController& operator=(const HVXVPNServiceController&) = delete;

  void logoutAppNoti(const HVNotification& note);
  // Only a dictionary object runs the login block.
  void loginAppNoti(const HVNotification& note);
  // A non-zero "errcode" sets status 3 with that code; anything else status 2 with code 0.
  void loginResultResponseNoti(const HVNotification& note);

  // The process-wide values, shared by every controller. Any thread.
  static void setLoginStatus(uint32_t status);
  static void setLoginErrorCode(int32_t code);
  static uint32_t loginStatus();
  static int32_t loginErrorCode();

  // The blocks run on the main thread; set them there.
  LoginCallback vpnServiceLoginCallback() const;
  void setVpnServiceLoginCallback(LoginCallback callback);
  LogoutCallback vpnServiceLogoutCallback() const;
  void setVpnServiceLogoutCallback(LogoutCallback callback);

 private:
  struct Blocks {
    LogoutCallback logout;
    LoginCallback login;
  };
  // Queued steps hold it weakly, so that a step after the controller went runs nothing.
  std::shared_ptr<Blocks> blocks_;
  uint64_t observers_[3] = {};
};
