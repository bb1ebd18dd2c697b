// The message tunnel with the core on its own thread: a python client sends "PMSG" frames
// through the core port to the independent test gateway and reads the replies; the tunnel's own
// error replies; faults of the gateway (pieces, top-bit tags, wrong tags, bad lengths, early
// close, stalls); the local messages; the synchronous doer.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/hv_core_entry.h"
#include "core/engine/session/hv_session.h"
#include "core/engine/tunnel/hv_tap_tunnel_msg.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/runtime/hv_json.h"
#include "core/security/hv_ssl_context.h"
#include "tests/engine/core_fixture.h"
#include "tests/engine/engine_test_util.h"
#include "tests/engine/gateway_fixture.h"
#include "tests/support/hv_test_process.h"

namespace {

using hvtest::FirstFrame;
using hvtest::Hex;
using hvtest::Parse;

// Integration tests in which a python client sends "PMSG" frames through the core port to a
// scripted test gateway, then checks both the frames the client gets back and the records the
// gateway keeps ("frame" with its tag, "tls" per handshake). Each case first gives the gateway a
// new script, so earlier replies or faults do not carry over. Replies that the tunnel makes itself
// carry errcode "268435455", which is the decimal text of the 0x0FFFFFFF code that the raw-request
// and doer tests check. The last tests drive the handler directly on the core thread and the
// blocking HVTapTunnelMsgDoer::Perform from the test thread.
class MessageTunnelIntegration : public hvtest::GatewayCore {};

// Each case must reach the gateway as exactly one frame with the expected tag, even the last one,
// whose request the client writes in 7 pieces. So the tunnel must join those pieces before it
// forwards anything.
TEST_F(MessageTunnelIntegration, MessagesTravelToTheGatewayAndBack) {
  struct Case {
    const char* name;
    std::string message;
    std::string members;
    int pieces;
    const char* tag;
  } cases[] = {
      {"portal", "sac_get_portal", R"("Lang": "en")", 1, "0x02000202"},
      {"code", "sac_code_send", R"("username": "bob", "code_type": "1")", 1, "0x0200020C"},
      {"logout", "sac_logout", R"("ticket": ")" + std::string(64, 'a') + "\"", 1, "0x02000207"},
      {"portal split into pieces", "sac_get_portal", R"("Lang": "zh")", 7, "0x02000202"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->SetScript("{}");
    // Target supplies the members that point the request at this fixture's gateway, and the case's
    // own members are added to them.
    const HVJSON out = AskPmsg(c.message, "{" + Target(c.members) + "}", c.pieces);
    const HVJSON reply = FirstFrame(out);
    ASSERT_EQ(hv_json_get_arr(out, "frames").size(), 1u);
    EXPECT_EQ(hv_json_get_str(reply, "errcode"), "0");
    EXPECT_TRUE(hv_json_get_obj(reply, "data").is_object());
    // The reply names the gateway's port as decimal text, so it is compared with std::to_string of
    // Port().
    EXPECT_EQ(hv_json_get_str(reply, "vpn_port"), std::to_string(gateway_->Port()));
    const auto frames = gateway_->Records("frame");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(hv_json_get_str(frames[0], "tag"), c.tag);
  }
}

// None of these requests may cause a TLS handshake: each is refused while parsing or building, or
// fails to connect to port 1 within vpn_timeout_conn 5.
TEST_F(MessageTunnelIntegration, WhatCannotBeSentIsAnsweredByTheTunnel) {
  struct Case {
    const char* name;
    std::string body;    // "name,json"
    const char* errmsg;  // null: the catalogue's text
    bool reaches_gateway;
  } cases[] = {
      {"no comma", "sac_get_portal", "Error format", false},
      {"unknown name", "no_such_message,{}", "Unsupported message", false},
      {"message without a step", "hv_vpn_check,{}", "Unsupported message", false},
      {"local message that fails to build", "hv_ssl_smx_check_pin,{}", nullptr, false},
      {"nothing listens there",
       R"(sac_get_portal,{"vpn_host": "127.0.0.1", "vpn_port": 1, "vpn_timeout_conn": 5})", nullptr,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->SetScript("{}");
    // A body with no comma cannot be split into AskPmsg's two arguments, so it is framed by hand
    // and sent with Ask, which waits for one frame for up to 8000 ms.
    const size_t comma = c.body.find(',');
    const HVJSON out = comma == std::string::npos
                           ? Ask(R"({"send": [{"hex": ")" + Hex(hvtest::Framed("PMSG", c.body)) +
                                 R"("}], "frames": 1, "timeout_ms": 8000})")
                           : AskPmsg(c.body.substr(0, comma), c.body.substr(comma + 1));
    ASSERT_EQ(hv_json_get_arr(out, "frames").size(), 1u);
    const HVJSON reply = FirstFrame(out);
    EXPECT_EQ(hv_json_get_str(reply, "errcode"), "268435455");
    // When errmsg is null, the text comes from the catalogue and is not fixed by this test.
    if (c.errmsg != nullptr) {
      EXPECT_EQ(hv_json_get_str(reply, "errmsg"), c.errmsg);
    }
    EXPECT_TRUE(gateway_->Records("tls").empty());
  }
}

// The gateway answers tag 0x02000202 with a scripted fault. A 70,000-byte reply sent in 9 pieces
// 30 ms apart, and a tag with its top bit set, must both succeed. The other faults must each give
// exactly one error reply, and some of them the "Error Gateway" text.
TEST_F(MessageTunnelIntegration, RepliesAreCheckedAndReassembled) {
  const std::string big(70000, 'x');
  struct Case {
    const char* name;
    std::string answer;
    std::string errcode;
    std::string errmsg;  // empty: not checked
  } cases[] = {
      {"70,000 bytes in pieces",
       R"({"json": {"upgrade_message": ")" + big +
           R"("}, "fault": "split", "pieces": 9, "pause_ms": 30})",
       "0", ""},
      {"tag with the top bit set", R"({"json": {}, "fault": "bit31"})", "0", ""},
      {"another tag", R"({"json": {}, "fault": "wrong_tag"})", "268435455", "Error Gateway"},
      {"length below 4, the frame cut at 11 bytes", R"({"fault": "mlen3"})", "268435455", ""},
      {"length above 8 MiB", R"({"fault": "mlen_big"})", "268435455", "Error Gateway"},
      {"closed before a reply", R"({"fault": "close"})", "268435455", ""},
      {"closed in the middle of a reply",
       R"({"json": {"upgrade_message": ")" + big + R"("}, "fault": "close_mid"})", "268435455", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For example, the "close" case produces the script {"replies": {"0x02000202": {"fault":
    // "close"}}}.
    gateway_->SetScript(R"({"replies": {"0x02000202": )" + c.answer + "}}");
    const HVJSON out = AskPmsg("sac_get_portal", "{" + Target() + "}");
    ASSERT_EQ(hv_json_get_arr(out, "frames").size(), 1u) << "exactly one reply";
    const HVJSON reply = FirstFrame(out);
    EXPECT_EQ(hv_json_get_str(reply, "errcode"), c.errcode);
    if (!c.errmsg.empty()) {
      EXPECT_EQ(hv_json_get_str(reply, "errmsg"), c.errmsg);
    }
    // Only successful cases that carry the big string check that the data came back whole and in
    // order.
    if (c.errcode == "0" && c.answer.find("upgrade_message") != std::string::npos) {
      EXPECT_EQ(hv_json_get_str(hv_json_get_obj(reply, "data"), "upgrade_message"), big);
    }
  }
}

// vpn_timeout_data 1 must end the wait in under 2900 ms. That is shorter than the 8000 ms stall
// and shorter than the 3000 ms pause after the first of 3 pieces, so it is the timeout that ends
// the request, not the gateway.
TEST_F(MessageTunnelIntegration, AStalledGatewayEndsTheRequestByItsDataTimeout) {
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"nothing at all", R"({"fault": "stall", "stall_ms": 8000})"},
      {"stops between pieces", R"({"json": {"upgrade_message": ")" + std::string(20000, 'y') +
                                   R"("}, "fault": "split", "pieces": 3, "pause_ms": 3000})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->SetScript(R"({"replies": {"0x02000202": )" + c.answer + "}}");
    const HVJSON out = AskPmsg("sac_get_portal", "{" + Target(R"("vpn_timeout_data": 1)") + "}");
    // A local client whose request timed out is closed without a reply.
    EXPECT_TRUE(hv_json_get_arr(out, "frames").empty());
    EXPECT_TRUE(hv_json_get_bool(out, "closed"));
    // 2900 ms sits below the 3000 ms pause, so a gateway that resumed before the check would be
    // caught.
    EXPECT_LT(hv_json_get_int(out, "ms"), 2900);
  }
}

// The expected fingerprint is computed by openssl from the gateway's server certificate. A
// 59-character run of 'A' is used as a value that does not match.
TEST_F(MessageTunnelIntegration, LocalMessagesAreAnsweredAfterTheHandshakeWithoutSending) {
  const std::string fingerprint =
      HVTestGateway::OpensslFingerprint(gateway_->CertPath("server.pem"));
  struct Case {
    const char* name;
    std::string fingerprint;
    bool pinned;
    const char* errcode;
  } cases[] = {
      {"its own fingerprint, pinned", fingerprint, true, "0"},
      {"another fingerprint", std::string(59, 'A'), true, "268435455"},
      {"its own fingerprint, nothing pinned and no trusted chain", fingerprint, false, "0"},
      {"another fingerprint, nothing pinned", std::string(59, 'A'), false, "268435455"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->SetScript("{}");
    // Unpinned cases clear the pin before the request, and Pin restores it right afterwards, so
    // later cases and tests run with the fixture's pin again.
    if (!c.pinned) hv_ssl_fingerprint_put("", 0, nullptr, nullptr);
    const HVJSON out = AskPmsg("hv_ssl_fingerprint_check",
                               "{" + Target(R"("fingerprint": ")" + c.fingerprint + "\"") + "}");
    if (!c.pinned) Pin();
    ASSERT_EQ(hv_json_get_arr(out, "frames").size(), 1u);
    const HVJSON reply = FirstFrame(out);
    EXPECT_EQ(hv_json_get_str(reply, "errcode"), c.errcode);
    // One "tls" record and no "frame" record show that the check was made on a real handshake and
    // answered without sending a message.
    EXPECT_EQ(gateway_->Records("tls").size(), 1u) << "the handshake took place";
    EXPECT_TRUE(gateway_->Records("frame").empty()) << "nothing was sent";
  }
}

// Each message is counted by the "Building request message" log lines it adds: sac_auth is built
// twice and sac_get_portal once.
TEST_F(MessageTunnelIntegration, SavedRequestsAreBuiltAgainOnceConnected) {
  hvtest::LogCapture log;
  struct Case {
    const char* message;
    std::string members;
    size_t builds;
  } cases[] = {
      {"sac_auth", R"("username": "bob", "password": "pw", "auth_id": "1")", 2},
      {"sac_get_portal", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The capture keeps lines from earlier cases, so the count is taken as a difference.
    const size_t before = log.Lines("Building request message").size();
    const HVJSON out = AskPmsg(c.message, "{" + Target(c.members) + "}");
    ASSERT_EQ(hv_json_get_arr(out, "frames").size(), 1u);
    EXPECT_EQ(log.Lines("Building request message").size() - before, c.builds);
  }
}

// The renewal reads its server, uid, ticket and renew text from the global session rather than
// from the request JSON, which is why it is sent as "{}".
TEST_F(MessageTunnelIntegration, TheRenewalGoesOutAsALoginAndItsReplyIsReadAsOne) {
  HVSession* session = g_hv_session;
  session->SetVpnServer("127.0.0.1", gateway_->Port(), "gateway.test");
  session->SetUid(9);
  session->SetTicket(std::string(64, 'b').c_str());
  session->SetRenewText(R"({"AuthID": 1, "Renew": 1})");
  const HVJSON out = AskPmsg("hv_vpn_session_renew", "{}");
  // Session state is reset before the assertions, so a failing check cannot leave it set for later
  // tests.
  session->SetRenewText("");
  session->SetUid(0);
  ASSERT_EQ(hv_json_get_arr(out, "frames").size(), 1u);
  const HVJSON reply = FirstFrame(out);
  EXPECT_EQ(hv_json_get_str(reply, "errcode"), "0");
  const auto frames = gateway_->Records("frame");
  ASSERT_EQ(frames.size(), 1u);
  // The gateway sees tag 0x02000203, not the portal's 0x02000202.
  EXPECT_EQ(hv_json_get_str(frames[0], "tag"), "0x02000203");
}

// Keeps the one reply a request's handler hears (the core thread writes, the test reads).
class ReplyRecorder : public HVTapMsgHandler {
 public:
  bool OnRspMsgRaw(HV_TAP_CTX*, const uint8_t*, size_t) override { return false; }
  // The core thread calls this and the test thread polls the getters, so every field is read and
  // written under mu_.
  void OnRspMsgJson(HV_TAP_CTX*, int code, const char* json) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++replies_;
    code_ = code;
    // A null body is stored as an empty string so that Parse always gets text.
    json_ = json != nullptr ? json : "";
  }
  int Replies() {
    std::lock_guard<std::mutex> lock(mu_);
    return replies_;
  }
  int Code() {
    std::lock_guard<std::mutex> lock(mu_);
    return code_;
  }
  std::string Json() {
    std::lock_guard<std::mutex> lock(mu_);
    return json_;
  }

 private:
  std::mutex mu_;
  int replies_ = 0;
  int code_ = 0;
  std::string json_;
};

// The request is started on the core thread and answered asynchronously to the recorder. It goes
// to wherever the session's VPN server points, so port 1 must fail with 0x0FFFFFFF and no frame
// reaching the gateway.
TEST_F(MessageTunnelIntegration, AFrameBuiltByTheCallerGoesToTheSessionsGateway) {
  // "sac_get_portal" with the body "{}" as one text item.
  const std::string frame("\x02\x00\x02\x02\x00\x00\x00\x08\x00\x00\x00\x02{}\x00\x00", 16);
  struct Case {
    const char* name;
    uint16_t port;
    int code;
  } cases[] = {{"the gateway answers", gateway_->Port(), 0},
               {"nothing listens there", 1, 0x0FFFFFFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->SetScript("{}");
    g_hv_session->SetVpnServer("127.0.0.1", c.port, "gateway.test");
    ReplyRecorder recorder;
    OnCore([&] {
      Handler<HVTapTunnelMsg>(HVDockSlot::kMsg)
          ->PerformRawRequest(0x02000202, frame.data(), frame.size(), &recorder);
    });
    // The reply arrives later on the core thread, so the test waits until exactly one has been
    // recorded.
    ASSERT_TRUE(hvtest::WaitFor([&] { return recorder.Replies() == 1; }));
    EXPECT_EQ(recorder.Code(), c.code);
    // The JSON errcode is the decimal form of the int code, for example 0x0FFFFFFF becomes
    // "268435455".
    EXPECT_EQ(hv_json_get_str(Parse(recorder.Json()), "errcode"), std::to_string(c.code));
    EXPECT_EQ(gateway_->Records("frame").size(), c.code == 0 ? 1u : 0u);
  }
}

class MessageDoerIntegration : public hvtest::GatewayCore {};

// Perform blocks the calling thread until the reply comes, then returns both the code and the
// reply text.
TEST_F(MessageDoerIntegration, TheCallerGetsTheGatewaysReply) {
  std::string reply;
  const int code =
      HVTapTunnelMsgDoer::Perform("sac_get_portal", ("{" + Target() + "}").c_str(), &reply);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(hv_json_get_str(Parse(reply), "errcode"), "0");
  EXPECT_EQ(gateway_->Records("frame").size(), 1u);
}

TEST_F(MessageDoerIntegration, EveryWayARequestCanFailEndsTheWaitOnce) {
  const std::string kDefault = R"({"errcode": "268435455", "errmsg": ""})";
  std::string reply;
  // On the core thread it cannot wait for itself.
  int code = 0;
  // Called on the core thread, Perform cannot wait for the loop it would block, so it returns the
  // default error reply at once.
  OnCore([&] { code = HVTapTunnelMsgDoer::Perform("sac_get_portal", "{}", &reply); });
  EXPECT_EQ(code, 0x0FFFFFFF);
  EXPECT_EQ(reply, kDefault);

  // A gateway that stalls: the data time-out drops the request, and the drop answers.
  gateway_->SetScript(R"({"replies": {"0x02000202": {"fault": "stall", "stall_ms": 8000}}})");
  auto start = std::chrono::steady_clock::now();
  code = HVTapTunnelMsgDoer::Perform(
      "sac_get_portal", ("{" + Target(R"("vpn_timeout_data": 1)") + "}").c_str(), &reply);
  EXPECT_EQ(code, 0x0FFFFFFF);
  EXPECT_EQ(hv_json_get_str(Parse(reply), "errcode"), "268435455");
  EXPECT_FALSE(hv_json_get_str(Parse(reply), "errmsg").empty());
  // The 5 s limit is well below the 8000 ms stall, so the answer must come from dropping the
  // request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // The dock closes while the request waits for the gateway.
  gateway_->SetScript(R"({"replies": {"0x02000202": {"fault": "stall", "stall_ms": 8000}}})");
  // The helper waits until the gateway has recorded the frame, so the suspend happens while
  // Perform is waiting, not before it starts.
  std::thread suspend([this] {
    hvtest::WaitFor([this] { return gateway_->Records("frame").size() == 1; });
    HVExeCmd("core_suspend", nullptr, nullptr, 0);
  });
  start = std::chrono::steady_clock::now();
  code = HVTapTunnelMsgDoer::Perform("sac_get_portal", ("{" + Target() + "}").c_str(), &reply);
  // The thread is joined before the asserts, so the suspend has finished when the dock is checked.
  suspend.join();
  EXPECT_EQ(code, 0x0FFFFFFF);
  EXPECT_EQ(hv_json_get_str(Parse(reply), "errcode"), "268435455");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // With the dock closed it answers at once.
  ASSERT_FALSE(HVTapDock::IsOpened(false));
  code = HVTapTunnelMsgDoer::Perform("sac_get_portal", "{}", &reply);
  EXPECT_EQ(code, 0x0FFFFFFF);
  EXPECT_EQ(reply, kDefault);
}

}  // namespace
