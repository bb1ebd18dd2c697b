/*
 * Gives the tools window its session and tunnel facts through a replaceable HVXToolsSession. When
 * nothing has been installed, shared() installs an always-offline session on first use, so callers
 * never get null. sessionModel() makes a session that reads the process's session model and tunnel
 * controller, which a caller installs with setShared. observe() returns a token whose destruction
 * removes both notification observers.
 */
#include "app/ui/tools/hvx_tools_session.h"

#include "app/control/session/model/hvx_session_model.h"
#include "app/control/tunnel/hvx_vpn_tun_controller.h"
#include "client/kits/hv_notification_center.h"
#include "platform/dispatch/hv_dispatch.h"

namespace {

// Reports offline with no services, host, port or tunnel. observe returns null, so its observer
// never runs.
class OfflineSession : public HVXToolsSession {
 public:
  bool online() const override { return false; }
  HVUserData::ServiceList services() const override { return {}; }
  std::string vpnHost() const override { return ""; }
  int64_t vpnPort() const override { return 0; }
  std::string tunnelIPAddress() const override { return ""; }
  std::string tunnelIfName() const override { return ""; }
  std::shared_ptr<void> observe(std::function<void()>) override { return nullptr; }
};

// The process's session model and tunnel controller.
class SessionModelSession : public HVXToolsSession {
 public:
  // Online means user data exists with a positive uid; for example, uid 0 counts as offline.
  bool online() const override {
    const auto data = HVXSessionModel::sharedSession()->userdata();
    return data != nullptr && data->uid > 0;
  }
  HVUserData::ServiceList services() const override {
    // The user data is fetched again after the online check, and offline the list is empty.
    if (!online()) return {};
    return HVXSessionModel::sharedSession()->userdata()->services;
  }
  std::string vpnHost() const override { return HVXSessionModel::sharedSession()->vpn_host(); }
  int64_t vpnPort() const override { return HVXSessionModel::sharedSession()->vpn_port(); }
  std::string tunnelIPAddress() const override {
    return HVXVPNTunController::sharedController()->ipAddress();
  }
  std::string tunnelIfName() const override {
    return HVXVPNTunController::sharedController()->ifName();
  }
  std::shared_ptr<void> observe(std::function<void()> observer) override {
    // Session and tunnel notices come on any thread; the observer runs on the main one.
    auto relay = [observer](const HVNotification&) { HVDispatch::main()->post(observer); };
    auto& center = HVNotificationCenter::defaultCenter();
    // Both tokens are kept in one shared pair captured by the deleter. The returned pointer holds
    // null, but its deleter still runs when the last copy goes and removes both observers.
    auto tokens = std::make_shared<std::pair<uint64_t, uint64_t>>(
        center.addObserver(kHVXNotifyTopicSession, relay),
        center.addObserver(kHVXNotifyTopicTunnel, relay));
    return std::shared_ptr<void>(nullptr, [tokens](void*) {
      HVNotificationCenter::defaultCenter().removeObserver(tokens->first);
      HVNotificationCenter::defaultCenter().removeObserver(tokens->second);
    });
  }
};

std::shared_ptr<HVXToolsSession>& Installed() {
  static std::shared_ptr<HVXToolsSession> session;
  return session;
}

}  // namespace

std::shared_ptr<HVXToolsSession> HVXToolsSession::shared() {
  // After setShared(nullptr), the next call installs a fresh offline session.
  if (!Installed()) Installed() = std::make_shared<OfflineSession>();
  return Installed();
}

std::shared_ptr<HVXToolsSession> HVXToolsSession::sessionModel() {
  // Makes a new instance on every call and installs nothing; setShared has to install it.
  return std::make_shared<SessionModelSession>();
}

void HVXToolsSession::setShared(std::shared_ptr<HVXToolsSession> session) {
  Installed() = std::move(session);
}
