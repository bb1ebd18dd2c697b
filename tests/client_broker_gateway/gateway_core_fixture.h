#pragma once
// The real core (started as the program starts it) with the independent test gateway
// (tests/gateway/) for the suite, its certificate pinned for 127.0.0.1 and its port; each test
// starts with an empty script and no session tickets. Helpers run the facade's blocking
// operations off the main thread and wait for its asynchronous ones. The GUI tests' form, on the
// Qt main queue, is QtGatewayCoreTest (tests/support/hv_qt_gateway_core.h).

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/broker/gateway/hv_sac_broker.h"
#include "core/gateway/hv_sslvpn_error.h"
#include "core/security/hv_ssl_context.h"
#include "tests/gateway/hv_test_gateway.h"
#include "tests/support/hv_client_core.h"

namespace hvtest {

template <class Base>
class GatewayCoreTestOn : public ClientCoreTestOn<Base> {
 protected:
  static void SetUpTestSuite() {
    hv_ssl_init();
    gateway_ = std::make_unique<HVTestGateway>();
    ASSERT_TRUE(gateway_->Start()) << gateway_->Error();
  }
  static void TearDownTestSuite() { gateway_.reset(); }
  void SetUp() override {
    ASSERT_NE(gateway_, nullptr);
    HVSSLVPNError::SetLanguage(HV_SSLVPN_LANG_EN);
    gateway_->SetScript("{}");
    gateway_->ResetSessions();
    ClientCoreTestOn<Base>::SetUp();
    // The gateway's certificate is pinned for its address and port.
    const std::string fingerprint =
        HVTestGateway::OpensslFingerprint(gateway_->CertPath("server.pem"));
    ASSERT_NE(hv_ssl_fingerprint_put("127.0.0.1", static_cast<uint16_t>(gateway_->Port()),
                                     fingerprint.c_str(), "sha1"),
              nullptr);
  }
  void TearDown() override {
    hv_ssl_fingerprint_put("", 0, nullptr, nullptr);
    ClientCoreTestOn<Base>::TearDown();
  }

  // Runs a blocking operation on another thread while this one runs the main queue.
  HVBrokerRsp OffMain(const std::function<HVBrokerRsp()>& operation) {
    std::optional<HVBrokerRsp> out;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      out = operation();
      done = true;
    });
    EXPECT_TRUE(this->RunUntil([&] { return done.load(); }, 30000));
    worker.join();
    return out.value_or(HVBrokerRsp());
  }
  // An asynchronous operation's reply, with the check that it came once on the main thread.
  HVBrokerRsp Await(const std::function<void(HVSACBroker::Completion)>& operation) {
    std::optional<HVBrokerRsp> out;
    int calls = 0;
    operation([&](const HVBrokerRsp& rsp) {
      EXPECT_TRUE(HVDispatch::isMainThread());
      ++calls;
      out = rsp;
    });
    EXPECT_TRUE(this->RunUntil([&] { return calls > 0; }, 15000));
    this->RunFor(20);
    EXPECT_EQ(calls, 1);
    return out.value_or(HVBrokerRsp());
  }
  std::vector<HVJSON> Frames() const { return gateway_->Records("frame"); }
  int64_t Port() const { return gateway_->Port(); }

  // The name the test gateway's certificate carries: the SNI of requests to it.
  static constexpr const char* kSni = "gateway.test";
  static inline std::unique_ptr<HVTestGateway> gateway_;
};

class GatewayCoreTest : public GatewayCoreTestOn<MainQueueTest> {};

}  // namespace hvtest
