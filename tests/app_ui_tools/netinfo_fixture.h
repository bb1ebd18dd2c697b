#pragma once
// The diagnostics' test kit: loopback stub servers (plain, TLS under a CA made with openssl, or
// silent) with per-test scripts, a session the tests set by hand, and a fixture on the GUI
// thread's main queue with the diagnostics' settings reset.

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/ui/tools/hvx_network_probe.h"
#include "app/ui/tools/hvx_tools_session.h"
#include "core/runtime/hv_json.h"
#include "core/runtime/hv_settings.h"
#include "tests/security/tls_test_pki.h"
#include "tests/support/hv_test_process.h"
#include "tests/support/hv_accept_peer.h"
#include "tests/support/hv_qt_main_queue_test.h"

namespace hvtest {

// A CA and a server certificate it signs for 127.0.0.1 and localhost: all the stubs need.
struct StubPki {
  TempDir dir;
  bool ok = true;
  std::string ca() const { return dir / "ca.pem"; }
  std::string P(const std::string& name) const { return dir / name; }
  StubPki() {
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
         P("ca.key")},
        {"openssl", "req", "-x509", "-new", "-key", P("ca.key"), "-out", ca(), "-subj",
         "/CN=HV Stub CA", "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE"},
        {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
         P("server.key")},
        {"openssl", "req", "-x509", "-new", "-key", P("server.key"), "-out", P("server.pem"),
         "-subj", "/CN=localhost", "-days", "2", "-CA", ca(), "-CAkey", P("ca.key"), "-addext",
         "subjectAltName=DNS:localhost,IP:127.0.0.1"},
    };
    for (const auto& step : steps) ok = ok && Run(step) == 0;
  }
};

inline std::string StubScriptPath() {
  return std::string(HV_SOURCE_DIR) + "/tests/app_ui_tools/netinfo_stub.py";
}

// One stub server, plain HTTP and (given a PKI) HTTPS on a second port; Requests() counts the
// requests it has read for a path.
class StubServer {
 public:
  enum class Mode { kPlain, kSilent };
  explicit StubServer(const HVJSON& script, const StubPki* pki = nullptr,
                      Mode mode = Mode::kPlain) {
    const std::string file = dir_ / "script.json";
    std::ofstream(file) << hv_json_dump(script);
    std::vector<std::string> args = {"python3", StubScriptPath(), file};
    if (mode == Mode::kSilent) {
      args.push_back("silent");
    } else if (pki != nullptr) {
      args.insert(args.end(), {"tls", pki->P("server.pem"), pki->P("server.key")});
    } else {
      args.push_back("plain");
    }
    peer_ = std::make_unique<AcceptPeer>(args);
    if (peer_->port() == 0) ADD_FAILURE() << "the stub server did not start";
    if (pki != nullptr && peer_->port() != 0) {
      std::string line;
      WaitFor([&] { return peer_->TryReadLine(&line); }, 10000);
      if (line.rfind("TLS ", 0) == 0) tls_port_ = atoi(line.c_str() + line.rfind(':') + 1);
      if (tls_port_ == 0) ADD_FAILURE() << "the stub server's HTTPS listener did not start";
    }
  }
  std::string hostPort(bool tls = false) const {
    return "127.0.0.1:" + std::to_string(tls ? tls_port_ : peer_->port());
  }
  std::string url(const char* scheme, const std::string& path) const {
    return std::string(scheme) + "://" + hostPort(std::string(scheme) == "https") + path;
  }
  // Requests read so far for path.
  int Requests(const std::string& path) {
    std::string line;
    while (peer_->TryReadLine(&line)) {
      if (line.rfind("GET ", 0) == 0) ++seen_[line.substr(4)];
    }
    return seen_[path];
  }

 private:
  TempDir dir_;
  std::unique_ptr<AcceptPeer> peer_;
  int tls_port_ = 0;
  std::map<std::string, int> seen_;
};

inline HVJSON Json(const char* text) {
  HVJSON out;
  std::string error;
  hv_json_parse_text(out, text, error);
  return out;
}

class FakeToolsSession : public HVXToolsSession {
 public:
  bool online() const override { return is_online; }
  HVUserData::ServiceList services() const override { return service_list; }
  std::string vpnHost() const override { return vpn_host; }
  int64_t vpnPort() const override { return vpn_port; }
  std::string tunnelIPAddress() const override { return tunnel_ip; }
  std::string tunnelIfName() const override { return tunnel_ifname; }
  std::shared_ptr<void> observe(std::function<void()> observer) override {
    auto token = std::make_shared<std::function<void()>>(std::move(observer));
    observers.push_back(token);
    return token;
  }
  // Tells the observers still held that something changed.
  void notify() {
    for (auto& weak : observers) {
      if (auto observer = weak.lock()) (*observer)();
    }
  }

  bool is_online = false;
  HVUserData::ServiceList service_list;
  std::string vpn_host;
  int64_t vpn_port = 443;
  std::string tunnel_ip;
  std::string tunnel_ifname;
  std::vector<std::weak_ptr<std::function<void()>>> observers;
};

class NetinfoTestBase : public QtMainQueueTest {
 protected:
  void SetUp() override {
    QtMainQueueTest::SetUp();
    ASSERT_TRUE(Pki().ok);
    HVSettings::SetString("url_session_ca_file", Pki().ca());
    HVSettings::Remove(kHVSettingNetinfoIPInfoHosts);
    HVSettings::Remove(kHVSettingNetinfoSites);
    session_ = std::make_shared<FakeToolsSession>();
    HVXToolsSession::setShared(session_);
  }
  void TearDown() override {
    HVXToolsSession::setShared(nullptr);
    HVSettings::Remove("url_session_ca_file");
    HVSettings::Remove(kHVSettingNetinfoIPInfoHosts);
    HVSettings::Remove(kHVSettingNetinfoSites);
    QtMainQueueTest::TearDown();
  }

  // Made once, at the first test that needs it.
  static StubPki& Pki() {
    static StubPki pki;
    return pki;
  }
  std::shared_ptr<FakeToolsSession> session_;
};

}  // namespace hvtest
