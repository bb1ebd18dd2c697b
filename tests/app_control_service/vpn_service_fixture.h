#pragma once
// The local VPN-service API on a port of its own next to the real core, with curl as the
// client, every application notification it posts recorded, and the hooks, settings and
// trusted hosts put back after each test.

#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/control/service/hvx_vpn_service.h"
#include "app/control/service/hvx_vpn_service_controller.h"
#include "app/control/service/hvx_vpn_service_request.h"
#include "app/control/session/hvx_halvar.h"
#include "client/facade/hv_lib_halvar.h"
#include "client/kits/hv_notification_center.h"
#include "core/runtime/hv_settings.h"
#include "tests/support/hv_test_process.h"

namespace hvtest {

// One HTTP answer as curl saw it; header names lower-cased.
struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it != headers.end() ? it->second : "";
  }
  HVJSON json() const {
    HVJSON out;
    std::string error;
    hv_json_parse_text(out, body, error);
    return out;
  }
};

// Parses what "curl -s -i" printed (the last head, after any 100 Continue).
inline HttpAnswer ParseCurl(const std::string& out) {
  HttpAnswer answer;
  size_t at = 0;
  for (;;) {
    const size_t end = out.find("\r\n\r\n", at);
    if (end == std::string::npos) return answer;
    const std::string head = out.substr(at, end - at);
    at = end + 4;
    const size_t sp = head.find(' ');
    answer.status = sp == std::string::npos ? 0 : atoi(head.c_str() + sp + 1);
    if (answer.status == 100) continue;
    size_t line = head.find("\r\n");
    while (line != std::string::npos) {
      const size_t next = head.find("\r\n", line + 2);
      const std::string text =
          head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
      const size_t colon = text.find(':');
      if (colon != std::string::npos) {
        std::string name = text.substr(0, colon);
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        answer.headers[name] = text.substr(text.find_first_not_of(' ', colon + 1));
      }
      line = next;
    }
    answer.body = out.substr(at);
    return answer;
  }
}

// Records the login and logout notifications, from whatever thread posts them.
class RecordingShell {
 public:
  RecordingShell() {
    auto& center = HVNotificationCenter::defaultCenter();
    login_ = center.addObserver(kHVXVPNServiceLoginNotify, [this](const HVNotification& note) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back("login " + hv_json_dump(note.object));
    });
    logout_ = center.addObserver(kHVXVPNServiceLogoutNotify, [this](const HVNotification&) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back("logout");
    });
  }
  ~RecordingShell() {
    HVNotificationCenter::defaultCenter().removeObserver(login_);
    HVNotificationCenter::defaultCenter().removeObserver(logout_);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    out.swap(seen_);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
  uint64_t login_ = 0;
  uint64_t logout_ = 0;
};

// The system's python3 when there is one: a version manager's shim in front of it can take
// seconds to start on a loaded machine, longer than a peer may take to say where it listens.
inline std::string Python() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// The core log file after a flush ("" when the core names none).
inline std::string FlushedCoreLog() {
  const std::optional<HVJSON> reply = HVXHalvar::flushLogging();
  const std::string path = reply ? hv_json_get_str(*reply, "filepath") : "";
  EXPECT_NE(path, "");
  return path.empty() ? "" : ReadFile(path);
}

template <class Base>
class VPNServiceTestOn : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (testing::Test::HasFatalFailure()) return;
    HVLibHalvar::setSystemInfo();  // names the core log's folder, as the program's start-up does
    StartService(0, 0);
  }
  void TearDown() override {
    service_.reset();
    HVSettings::Remove(kHVXSettingVPNServicePort);
    HVSettings::Remove(kHVXSettingVPNServiceAllowedOrigins);
    HVXVPNService::setTrustedHostsProvider(nullptr);
    hv_vpnservice_status_callback.store(nullptr);
    hv_vpnservice_errcode_callback.store(nullptr);
    HVXVPNServiceController::setLoginStatus(0);
    HVXVPNServiceController::setLoginErrorCode(0);
    Base::TearDown();
  }
  void StartService(uint16_t low, uint16_t high) {
    service_ = std::make_unique<HVXVPNService>(low, high);
    service_->Switch(true);
    svc_port_ = service_->port.load();
    ASSERT_NE(svc_port_, 0);
    ASSERT_EQ(HVSettings::GetString(kHVXSettingVPNServicePort, ""), std::to_string(svc_port_));
  }
  std::string Url(const std::string& target, uint16_t port = 0) const {
    return "http://127.0.0.1:" + std::to_string(port != 0 ? port : svc_port_) + target;
  }
  // One request by curl; extra are curl options (headers, data).
  HttpAnswer Curl(const std::string& target, const std::vector<std::string>& extra = {},
                  uint16_t port = 0) const {
    std::vector<std::string> args = {"curl", "-s", "-i", "--max-time", "30"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(Url(target, port));
    std::string out;
    Run(args, &out);
    return ParseCurl(out);
  }

  std::unique_ptr<HVXVPNService> service_;
  uint16_t svc_port_ = 0;
};

}  // namespace hvtest
