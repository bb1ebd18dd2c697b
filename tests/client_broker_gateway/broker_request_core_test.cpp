// The raw gateway requests through the real core's relay to the independent test gateway, which
// decodes each frame on its own: the single sign-on ticket request's JSON and what its answers
// become, the dynamic-code request's raw ticket, cancellation before and while an exchange
// runs; and the socket client's tunnel flags on the core's context of its connection.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/broker/gateway/hv_broker_request.h"
#include "client/broker/gateway/hv_client_socket.h"
#include "client/broker/gateway/hv_sac_broker.h"
#include "client/facade/hv_lib_halvar.h"
#include "client/kits/hv_app_log.h"
#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "tests/client_broker_gateway/gateway_core_fixture.h"
#include "tests/support/hv_core_log_capture.h"

namespace {

// Runs the broker's raw requests through the core's relay to the fixture's test gateway, which
// SetUp points the relay at. Each exchange is checked twice: by the HVBrokerRsp the caller
// receives and by the frame the gateway decoded and reports through Frames(). Before each request,
// SetScript sets the gateway's reply for a given tag. During the ticket test the application log
// goes to a collector, so both it and the captured core log can be searched for the password and
// ticket. kFailed is the error code expected when no usable reply arrives.
constexpr int64_t kFailed = -1;

// The application's own log lines while a test collects them.
std::mutex g_app_log_mu;
// Guarded by g_app_log_mu because the log sink may be called from any thread that logs.
std::vector<std::string> g_app_log;
// Log sink for HVLogSetSink; takes the line with its length, so it does not rely on a terminating
// null.
void CollectAppLog(const char* line, size_t length) {
  std::lock_guard<std::mutex> lock(g_app_log_mu);
  g_app_log.emplace_back(line, length);
}
size_t AppLogCount(const std::string& needle) {
  std::lock_guard<std::mutex> lock(g_app_log_mu);
  size_t n = 0;
  // Counts lines, not occurrences: a line holding the needle twice adds 1.
  for (const std::string& line : g_app_log) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// The reply's data is the URL text, or nothing when none is expected.
void ExpectUrl(const HVBrokerRsp& rsp, const std::optional<std::string>& url) {
  // With no URL expected, the reply must carry no data at all, not an empty string.
  if (!url.has_value()) {
    EXPECT_FALSE(rsp.data.has_value());
  } else if (rsp.dataAs<std::string>() == nullptr) {
    ADD_FAILURE() << "no URL text, expected " << *url;
  } else {
    EXPECT_EQ(*rsp.dataAs<std::string>(), *url);
  }
}

// Every test here needs the relay to reach the fixture's gateway, so SetUp blocks until the
// library confirms the host, port and SNI were set.
class BrokerRequestIntegration : public hvtest::GatewayCoreTest {
 protected:
  void SetUp() override {
    GatewayCoreTest::SetUp();
    if (HasFatalFailure()) return;
    // The relay carries raw frames to the session's gateway.
    std::atomic<bool> set{false};
    HVLibHalvar::setVPNHostnamePortSniFixedIPCompletion(
        "127.0.0.1", Port(), kSni, false, [&](const std::optional<HVJSON>&) { set = true; });
    // Stops the test at once if the completion never ran, since no later request could reach the
    // gateway.
    ASSERT_TRUE(RunUntil([&] { return set.load(); }));
  }
  void TearDown() override {
    // Restores the default timeouts, because the cancel test shortens the second one to 10.
    HVPortalBroker::setTimeoutOfConnectionReadWrite(30, 30);
    GatewayCoreTest::TearDown();
  }
};

TEST_F(BrokerRequestIntegration, SocketFlagsReachTheCoresContextOfItsConnection) {
  auto socket = HVClientSocket::socketOfLocalHalvar(0x30);
  EXPECT_EQ(socket->host(), "127.0.0.1");
  EXPECT_EQ(socket->port(), std::to_string(port_));
  ASSERT_TRUE(socket->openTunnel()) << socket->lastError().description.value_or("");
  // 0xFFFF serves as a sentinel for a context that was not found, checked right after the core
  // task.
  uint16_t flags = 0xFFFF;
  // The context manager is read on the core's thread, keyed by address and the socket's local port
  // from sockname().
  OnCore([&] {
    HV_TAP_CTX* ctx = HVTapDock::Instance()->CtxMgr().GetTap(0x7F000001, socket->sockname(), false);
    if (ctx != nullptr) flags = ctx->flags;
  });
  ASSERT_NE(flags, 0xFFFF) << "no context for port " << socket->sockname();
  EXPECT_NE(flags & HV_TAP_FLAG_TWOWAY, 0);
  // The SSL kind occupies the flag bits under HV_TAP_FLAG_SSL_KIND_MASK, shifted down by 4 before
  // the comparison.
  EXPECT_EQ((flags & HV_TAP_FLAG_SSL_KIND_MASK) >> 4, 4);

  HVClientSocket elsewhere("127.0.0.1", "1", 0);
  // A loopback socket built with port "1" is rewritten to the core's listening port.
  elsewhere.updateLoopbackPort();
  EXPECT_EQ(elsewhere.port(), std::to_string(port_));
}

TEST_F(BrokerRequestIntegration, TicketRequestAnswersThroughTheRelay) {
  struct Case {
    const char* what;
    std::string answer;  // the test gateway's answer to tag 0x02000216
    int64_t code;
    std::optional<std::string> errmsg;  // none: the catalogue's text of the code
    std::optional<std::string> url;
  } cases[] = {
      {"retCode 1000 as a number", R"({"json": {"retCode": 1000, "url": "https://sso/a"}})", 0, "",
       "https://sso/a"},
      {"retCode 1000 as a text", R"({"json": {"retCode": "1000", "url": "https://sso/b"}})", 0, "",
       "https://sso/b"},
      {"another retCode: its text, the answer's data", R"({"json": {"retCode": 1001, "url": "u"}})",
       0, "1001", "u"},
      {"a retCode text", R"({"json": {"retCode": "E17"}})", 0, "E17", std::nullopt},
      {"a line break inside a value: the filtered parse",
       R"({"text": "{\"retCode\": 1000, \"url\": \"https://sso/\nc\"}"})", 0, "", "https://sso/c"},
      {"Chinese lost in the filtered parse",
       R"({"text": "{\"retCode\": 1000, \"url\": \"https://sso/\n\u5355\u70b9d\"}"})", 0, "",
       "https://sso/d"},
      {"a non-zero result word", R"({"result": 33555500, "json": {}})", 33555500, std::nullopt,
       std::nullopt},
      {"an empty reply", R"({"fault": "close"})", kFailed, std::nullopt, std::nullopt},
      {"a bare 12-byte reply", R"({"fault": "short12"})", kFailed, std::nullopt, std::nullopt},
  };
  hvtest::CoreLogCapture log;
  HVLogSetSink(&CollectAppLog);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The script maps a tag to the gateway's answer, so each case replaces the previous reply.
    gateway_->SetScript(R"({"replies": {"0x02000216": )" + c.answer + "}}");
    const HVBrokerRsp rsp = Await([&](HVSACBroker::Completion done) {
      HVSACBroker::getSSO4APortalWithHostPortSniTicketUsernamePasswordCompletion(
          "127.0.0.1", Port(), kSni, "tk-0123456789abcdef0123456789", "alice", "pw-Secret-77",
          std::move(done));
    });
    EXPECT_EQ(rsp.errcode(), c.code);
    // An expected empty errmsg means success carries an empty text; with no errmsg given, the
    // expected text is the catalogue's text for the code, including kFailed.
    EXPECT_EQ(rsp.errmsg(),
              c.errmsg.has_value() ? *c.errmsg : HVPortalBroker::errorTextForCode(c.code));
    ExpectUrl(rsp, c.url);
    const auto frames = Frames();
    // Exactly one frame is expected for each exchange, with the ticket, username and password JSON
    // in that key order.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(hv_json_get_str(frames[0], "tag"), "0x02000216");
    EXPECT_EQ(hv_json_get_str(frames[0], "text"),
              R"({"Ticket":"tk-0123456789abcdef0123456789","Username":"alice",)"
              R"("Password":"pw-Secret-77"})");
    EXPECT_TRUE(hv_json_get_bool(frames[0], "pad_ok"));
  }
  // The default sink is restored before any assertion on the collected lines, so later logging
  // does not feed the collector.
  HVLogSetSink(&HVLogWriter);
  // Neither the application's lines nor the core's carry the password or the ticket.
  EXPECT_GT(AppLogCount("[HVBrokerRequest getSSO4APortal]"), 0u);
  EXPECT_GT(log.Count("[relay]"), 0u);
  // Only the ticket's prefix is searched, so even a partial ticket in any log line fails the test.
  for (const char* secret : {"pw-Secret-77", "tk-0123456789"}) {
    EXPECT_EQ(AppLogCount(secret), 0u) << secret;
    EXPECT_EQ(log.Count(secret), 0u) << secret;
  }
}

TEST_F(BrokerRequestIntegration, DynamicCodeRequestCarriesTheRawTicket) {
  // 64 hex digits, which the request must send as 32 raw bytes.
  const std::string ticket = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  struct Case {
    const char* what;
    std::string answer;
    int64_t code;
    std::optional<std::string> url;
  } cases[] = {
      {"the answer's text", R"({"text": "https://dy/1"})", 0, "https://dy/1"},
      {"no text: an empty one", R"({"tlv": []})", 0, ""},
      {"a non-zero result word", R"({"result": 33555500})", 33555500, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gateway_->SetScript(R"({"replies": {"0x02000036": )" + c.answer + "}}");
    const HVBrokerRsp rsp = Await([&](HVSACBroker::Completion done) {
      HVSACBroker::getSSODYCodeAppIdWithHostPortSniTicketUsernameCompletion(
          "127.0.0.1", Port(), kSni, ticket, "alice", std::move(done));
    });
    EXPECT_EQ(rsp.errcode(), c.code);
    ExpectUrl(rsp, c.url);
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(hv_json_get_str(frames[0], "tag"), "0x02000036");
    EXPECT_EQ(hv_json_get_str(frames[0], "body_hex"), ticket) << "32 raw bytes, no count";
  }
}

TEST_F(BrokerRequestIntegration, CancelDropsTheWaitingRequestAndSilencesTheRunningOne) {
  // The second timeout drops to 10 so the stalled exchange ends well within the later 10,000 ms
  // wait.
  HVPortalBroker::setTimeoutOfConnectionReadWrite(30, 10);
  gateway_->SetScript(R"({"replies": {"0x02000216": {"fault": "stall", "stall_ms": 1000}}})");
  std::atomic<int> calls{0};
  // Counts every completion call from either request; the test expects none after cancel.
  auto count = [&](const std::optional<HVJSON>&, const std::optional<HVError>&) { ++calls; };
  // A weak pointer lets the test watch the request's lifetime without keeping it alive.
  std::weak_ptr<HVBrokerRequest> alive;
  {
    auto request = HVBrokerRequest::create();
    alive = request;
    request->getSSO4APortalWithHostPortSniTicketUsernamePasswordCompletion(
        "127.0.0.1", Port(), kSni, "t1", "u", "p", count);
    // The first exchange has reached the gateway before the second request is queued.
    ASSERT_TRUE(RunUntil([&] { return Frames().size() == 1; }));
    // Queued behind the running exchange.
    request->getSSO4APortalWithHostPortSniTicketUsernamePasswordCompletion(
        "127.0.0.1", Port(), kSni, "t2", "u", "p", count);
    // Cancel must clear both the queued operation and the pending ticket completion synchronously.
    request->cancel();
    EXPECT_FALSE(request->hasOperationQueue());
    EXPECT_FALSE(request->hasPendingGetSSOTicketComplection());
  }
  // The object lives until the running exchange has ended (the gateway closes after its stall).
  EXPECT_TRUE(RunUntil([&] { return alive.expired(); }, 10000));
  // A short extra run gives any late completion the chance to show up in calls.
  RunFor(50);
  EXPECT_EQ(calls.load(), 0);
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 1u) << "the waiting request never went";
  // The one frame the gateway saw is the first request's; the queued t2 never left.
  EXPECT_NE(hv_json_get_str(frames[0], "text").find("\"t1\""), std::string::npos);
}

}  // namespace
