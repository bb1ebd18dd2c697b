// Gateway requests through the real core to the independent test gateway (tests/gateway/), in
// the asynchronous, blocking and direct forms.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/broker/gateway/hv_portal_broker.h"
#include "tests/client_broker_gateway/gateway_core_fixture.h"
#include "tests/support/hv_core_log_capture.h"

namespace {

// The code every failed exchange reports, whatever step failed.
constexpr int64_t kPortalFailure = 0x0FFFFFFF;

class PortalBrokerIntegration : public hvtest::GatewayCoreTest {
 protected:
  // The asynchronous request to the test gateway; its reply (none when it did not come).
  std::optional<HVPortalBrokerMsgRsp> Ask(const std::string& msgid, const HVJSON& param,
                                          int64_t port = -1) {
    std::optional<HVPortalBrokerMsgRsp> out;
    int calls = 0;
    // A port of -1 selects the test gateway's port; any other value, 0 included, is passed on as
    // given.
    HVPortalBroker::messageHostPortSniMsgidParamCompletion(
        "127.0.0.1", port < 0 ? gateway_->Port() : port, "gateway.test", msgid, param,
        [&](const HVPortalBrokerMsgRsp& rsp) {
          EXPECT_TRUE(HVDispatch::isMainThread());
          ++calls;
          out = rsp;
        });
    // Returns nullopt when no completion came within 15 s, which callers assert against.
    RunUntil([&] { return calls > 0; }, 15000);
    RunFor(20);
    EXPECT_LE(calls, 1) << "one completion";
    return out;
  }
  // Every parameter set carries "vpn_timeout_data": "5". Extra members must start with a comma,
  // and a parse error is not checked.
  static HVJSON Param(const std::string& members = "") {
    HVJSON param;
    std::string error;
    hv_json_parse(param, ("{\"vpn_timeout_data\": \"5\"" + members + "}").c_str(), error);
    return param;
  }
};

TEST_F(PortalBrokerIntegration, AsynchronousRequestsReachTheGatewayAndComeBack) {
  struct Case {
    const char* what;
    std::string script;
    int64_t code;
  } cases[] = {
      {"portal", "{}", 0},
      {"reply split into pieces",
       R"({"replies": {"0x02000202": {"json": {"Lang": "en"}, "fault": "split", "pieces": 7,
                                      "pause_ms": 20}}})",
       0},
      {"gateway closes early", R"({"replies": {"0x02000202": {"fault": "close"}}})",
       kPortalFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gateway_->SetScript(c.script);
    const auto rsp = Ask("sac_get_portal", Param(R"(, "Lang": "en")"));
    ASSERT_TRUE(rsp.has_value());
    EXPECT_EQ(rsp->errcode, c.code);
    // The text always comes from the client's catalogue, never from the gateway.
    EXPECT_EQ(rsp->errmsg, HVPortalBroker::errorTextForCode(rsp->errcode));
    EXPECT_TRUE(rsp->data.is_object());
    // The port is echoed even when the exchange failed.
    EXPECT_EQ(rsp->port, gateway_->Port());
    const auto frames = gateway_->Records("frame");
    // Each case expects exactly one frame at the gateway, carrying the tag its script is keyed on.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(hv_json_get_str(frames[0], "tag"), "0x02000202");
  }
}

TEST_F(PortalBrokerIntegration, PortZeroKeepsZeroInTheReply) {
  // "443" goes to the core, where nothing listens on this machine's loopback 443.
  const auto rsp = Ask("sac_get_portal", Param(R"(, "vpn_timeout_conn": "3")"), 0);
  ASSERT_TRUE(rsp.has_value());
  EXPECT_EQ(rsp->port, 0);
  EXPECT_TRUE(gateway_->Records("frame").empty());
}

TEST_F(PortalBrokerIntegration, BlockingAndDirectRequestsOffTheMainThread) {
  std::atomic<bool> done{false};
  HVPortalBrokerMsgRsp blocking, direct, direct_no_buffer;
  bool thrown_off_main = false;
  // All three network forms run on a worker, because the direct form throws on the main thread.
  std::thread worker([&] {
    blocking = HVPortalBroker::messageHostPortSniMsgidParam(
        "127.0.0.1", gateway_->Port(), "gateway.test", "sac_get_portal", Param());
    try {
      direct = HVPortalBroker::messageBrokerHostPortSniMsgidParamBufsize(
          "127.0.0.1", gateway_->Port(), "gateway.test", "sac_get_portal", Param(), 65536);
      // With a buffer size of 0 the request is still sent and succeeds, but no data comes back.
      direct_no_buffer = HVPortalBroker::messageBrokerHostPortSniMsgidParamBufsize(
          "127.0.0.1", gateway_->Port(), "gateway.test", "sac_get_portal", Param(), 0);
    } catch (const HVNetworkOnMainThreadException&) {
      thrown_off_main = true;
    }
    done = true;
  });
  // The blocking form's completion runs on this thread's queue.
  EXPECT_TRUE(RunUntil([&] { return done.load(); }, 20000));
  worker.join();
  EXPECT_FALSE(thrown_off_main);
  EXPECT_EQ(blocking.errcode, 0);
  EXPECT_EQ(blocking.errmsg, "");
  EXPECT_EQ(direct.errcode, 0);
  EXPECT_TRUE(direct.data.is_object());
  EXPECT_FALSE(direct.data.empty());
  // The blocking and direct forms get the same data from the same scripted gateway.
  EXPECT_EQ(direct.data, blocking.data);
  EXPECT_EQ(direct_no_buffer.errcode, 0);
  EXPECT_TRUE(direct_no_buffer.data.empty()) << "no buffer: no data";
  // Each of the three requests reached the gateway as one frame.
  EXPECT_EQ(gateway_->Records("frame").size(), 3u);

  // On the main thread the direct form refuses before doing anything.
  try {
    HVPortalBroker::messageBrokerHostPortSniMsgidParamBufsize(
        "127.0.0.1", gateway_->Port(), "gateway.test", "sac_get_portal", Param(), 0);
    ADD_FAILURE() << "no exception";
  } catch (const HVNetworkOnMainThreadException& e) {
    EXPECT_STREQ(e.what(), "Network On Main Thread Exception");
  }
  // The refused call sent nothing.
  EXPECT_EQ(gateway_->Records("frame").size(), 3u);
}

TEST_F(PortalBrokerIntegration, AbortTwiceDropsTheExchangeOnceAndNothingCompletes) {
  // The gateway holds its reply for 8 s, longer than the test waits.
  gateway_->SetScript(R"({"replies": {"0x02000202": {"fault": "stall", "stall_ms": 8000}}})");
  // Captures the core's log so the drops can be counted.
  hvtest::CoreLogCapture logs;
  int calls = 0;
  auto request = HVPortalBroker::messageHostPortSniMsgidParamCompletion(
      "127.0.0.1", gateway_->Port(), "gateway.test", "sac_get_portal", Param(),
      [&](const HVPortalBrokerMsgRsp&) { ++calls; });
  // The request is at the gateway, which holds its answer back.
  ASSERT_TRUE(RunUntil([&] { return gateway_->Records("frame").size() == 1; }));
  request->abort();
  request->abort();
  // Two aborts must drop the tunnel only once. Wait for the first log line, then 200 ms more for a
  // second.
  ASSERT_TRUE(RunUntil([&] { return logs.Count("Executed sys_drop_tunnel") > 0; }));
  RunFor(200);
  EXPECT_EQ(logs.Count("Executed sys_drop_tunnel"), 1u);
  EXPECT_EQ(calls, 0);
}

TEST_F(PortalBrokerIntegration, PinsGoThroughTheControlBridge) {
  // Without the pin the test CA is not trusted.
  HVLibHalvar::clearSSLFingerprint();
  const auto refused = Ask("sac_get_portal", Param());
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->errcode, 0);
  EXPECT_TRUE(gateway_->Records("frame").empty());

  const std::string fingerprint =
      HVTestGateway::OpensslFingerprint(gateway_->CertPath("server.pem"));
  // Off the main thread it waits for the core's answer, and tells a refused pin from a stored one.
  bool refused_pin = true;
  bool stored = false;
  // The worker is joined at once, without running the main queue, so the off-main form must not
  // need that queue.
  std::thread([&] {
    refused_pin =
        HVLibHalvar::putSSLFingerprintHostPort("not a fingerprint", "127.0.0.1", gateway_->Port());
    stored = HVLibHalvar::putSSLFingerprintHostPort(fingerprint, "127.0.0.1", gateway_->Port());
  }).join();
  EXPECT_FALSE(refused_pin);
  EXPECT_TRUE(stored);
  const auto pinned = Ask("sac_get_portal", Param());
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(pinned->errcode, 0);

  // On the main thread it hands the command over and answers at once.
  HVLibHalvar::clearSSLFingerprint();
  // Returns true at once, although the pin is stored only later, so the loop retries until a
  // request succeeds.
  EXPECT_TRUE(HVLibHalvar::putSSLFingerprintHostPort(fingerprint, "127.0.0.1", gateway_->Port()));
  EXPECT_TRUE(RunUntil([&] {
    const auto rsp = Ask("sac_get_portal", Param());
    return rsp.has_value() && rsp->errcode == 0;
  }));
}

TEST_F(PortalBrokerIntegration, StoppedCoreFailsEveryFormAtOnce) {
  // Suspending the core clears its port; the test waits for getPort() to read 0 before asking.
  HVLibHalvar::executeCmdParam("core_suspend", "");
  ASSERT_TRUE(RunUntil([] { return HVLibHalvar::getPort() == 0; }));
  const auto rsp = Ask("sac_get_portal", Param());
  ASSERT_TRUE(rsp.has_value());
  EXPECT_EQ(rsp->errcode, kPortalFailure);
  std::atomic<bool> done{false};
  HVPortalBrokerMsgRsp blocking, direct;
  std::thread worker([&] {
    blocking = HVPortalBroker::messageHostPortSniMsgidParam(
        "127.0.0.1", gateway_->Port(), "gateway.test", "sac_get_portal", Param());
    direct = HVPortalBroker::messageBrokerHostPortSniMsgidParamBufsize(
        "127.0.0.1", gateway_->Port(), "gateway.test", "sac_get_portal", Param(), 4096);
    done = true;
  });
  EXPECT_TRUE(RunUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(blocking.errcode, kPortalFailure);
  EXPECT_EQ(direct.errcode, kPortalFailure);
  // No form let a frame through to the gateway.
  EXPECT_TRUE(gateway_->Records("frame").empty());
}

}  // namespace
