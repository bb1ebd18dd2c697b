#include "app/ui/tools/hvx_tools_session.h"

namespace {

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

std::shared_ptr<HVXToolsSession>& Installed() {
  static std::shared_ptr<HVXToolsSession> session;
  return session;
}

}  // namespace

std::shared_ptr<HVXToolsSession> HVXToolsSession::shared() {
  if (!Installed()) Installed() = std::make_shared<OfflineSession>();
  return Installed();
}

void HVXToolsSession::setShared(std::shared_ptr<HVXToolsSession> session) {
  Installed() = std::move(session);
}
