/*
 * Connects the API's notifications to the application. The constructor registers three observers
 * and points the API's status hooks at StatusHook and ErrcodeHook, which read two process-wide
 * atomics. A login or logout notification arrives on an API worker and posts a step to the main
 * queue, which reaches blocks_ through a weak pointer and runs its current block. The result
 * notification writes the code and then the status. The atomics are shared by every controller,
 * while the blocks and observer tokens belong to one.
 */
#include "app/control/service/hvx_vpn_service_controller.h"

#include <atomic>

#include "app/control/service/hvx_vpn_service.h"
#include "platform/dispatch/hv_dispatch.h"

namespace {

// Written on the main thread, read by the API's workers.
std::atomic<uint32_t> g_login_status{0};
std::atomic<int32_t> g_login_errcode{0};

int StatusHook() {
  return static_cast<int>(g_login_status.load());
}
int ErrcodeHook() {
  return g_login_errcode.load();
}

}  // namespace

HVXVPNServiceController::HVXVPNServiceController() : blocks_(std::make_shared<Blocks>()) {
  HVNotificationCenter& center = HVNotificationCenter::defaultCenter();
  observers_[0] = center.addObserver(kHVXVPNServiceLogoutNotify,
                                     [this](const HVNotification& note) { logoutAppNoti(note); });
  observers_[1] = center.addObserver(kHVXVPNServiceLoginNotify,
                                     [this](const HVNotification& note) { loginAppNoti(note); });
  observers_[2] =
      center.addObserver(kHVXVPNServiceLoginResultNotify,
                         [this](const HVNotification& note) { loginResultResponseNoti(note); });
  // The hooks point to free functions, not to this object, so they stay valid after the controller
  // is gone.
  hv_vpnservice_status_callback.store(&StatusHook);
  hv_vpnservice_errcode_callback.store(&ErrcodeHook);
}

HVXVPNServiceController::~HVXVPNServiceController() {
  // blocks_ is released with the object after this, which makes steps already queued find nothing.
  for (uint64_t token : observers_) HVNotificationCenter::defaultCenter().removeObserver(token);
}

void HVXVPNServiceController::logoutAppNoti(const HVNotification&) {
  std::weak_ptr<Blocks> weak = blocks_;
  HVDispatch::main()->post([weak] {
    auto blocks = weak.lock();
    // The block is read when the step runs on the main thread, so a block set after the post is
    // the one that runs.
    if (blocks && blocks->logout) blocks->logout();
  });
}

void HVXVPNServiceController::loginAppNoti(const HVNotification& note) {
  if (!note.object.is_object()) return;
  std::weak_ptr<Blocks> weak = blocks_;
  // The login object is captured by value, so the step does not depend on the notification after
  // the post.
  HVDispatch::main()->post([weak, login = note.object] {
    auto blocks = weak.lock();
    if (blocks && blocks->login) blocks->login(login);
  });
}

void HVXVPNServiceController::loginResultResponseNoti(const HVNotification& note) {
  // A missing object or "errcode" gives 0 and so reads as logged in.
  const int code = note.object.is_object() ? hv_json_get_int(note.object, "errcode", 0) : 0;
  // The code first: a status reader that sees 3 then finds its code.
  setLoginErrorCode(code);
  setLoginStatus(code != 0 ? kFailed : kLoggedIn);
}

void HVXVPNServiceController::setLoginStatus(uint32_t status) {
  g_login_status.store(status);
}
void HVXVPNServiceController::setLoginErrorCode(int32_t code) {
  g_login_errcode.store(code);
}
uint32_t HVXVPNServiceController::loginStatus() {
  return g_login_status.load();
}
int32_t HVXVPNServiceController::loginErrorCode() {
  return g_login_errcode.load();
}

HVXVPNServiceController::LoginCallback HVXVPNServiceController::vpnServiceLoginCallback() const {
  // blocks_ is made in the constructor and never reset, so it is never null here.
  return blocks_->login;
}
void HVXVPNServiceController::setVpnServiceLoginCallback(LoginCallback callback) {
  blocks_->login = std::move(callback);
}
HVXVPNServiceController::LogoutCallback HVXVPNServiceController::vpnServiceLogoutCallback() const {
  return blocks_->logout;
}
void HVXVPNServiceController::setVpnServiceLogoutCallback(LogoutCallback callback) {
  blocks_->logout = std::move(callback);
}
