// The heartbeat against the test gateway with a 1-second interval: its cadence and ticket, the
// load-balance address and state code it records, a lost reply that does not stop the cycle,
// and the ticks that find the session offline; the reply shapes it reads.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/session/hv_session.h"
#include "core/engine/tunnel/hv_tap_tunnel_load.h"
#include "core/runtime/hv_json.h"
#include "core/runtime/hv_settings.h"
#include "tests/engine/gateway_fixture.h"
#include "tests/support/hv_test_process.h"

namespace {

using hvtest::WaitFor;

// The gateway must see this 64-character ticket in the JSON of every heartbeat frame.
const std::string kTicket(64, 'c');

class HeartbeatIntegration : public hvtest::GatewayCore {
 protected:
  void SetUp() override {
    // Set before GatewayCore::SetUp starts the core, so the heartbeat runs with a 1-second
    // interval.
    HVSettings::SetString(kHVSettingHeartbeatInterval, "1");
    // The global session is made once and reused by later tests; TearDown puts back only what
    // these tests change.
    if (g_hv_session == nullptr) g_hv_session = new HVSession();
    session_ = g_hv_session;
    session_->SetVpnServer("127.0.0.1", gateway_->Port(), "gateway.test");
    session_->SetTicket(kTicket.c_str());
    session_->SetWhoamiState(0);
    // Online state is set before the core starts, so the dock finds the session online when it
    // opens.
    if (online_at_start_) GoOnline();
    GatewayCore::SetUp();
  }
  void TearDown() override {
    GatewayCore::TearDown();
    session_->SetUid(0);
    session_->ClearFlags(HV_SESSION_FLAG_LOAD_BALANCE);
    session_->SetWhoamiState(0);
    // Restores the data time-out that one test lowers to 1 second.
    g_hv_tap_data_timeout.store(30);
    HVSettings::Remove(kHVSettingHeartbeatInterval);
  }
  void GoOnline() {
    session_->SetUid(5);
    session_->SetFlags(HV_SESSION_FLAG_LOAD_BALANCE);
  }
  size_t Heartbeats() {
    size_t n = 0;
    for (const HVJSON& frame : gateway_->Records("frame")) {
      // Heartbeats are told apart from other frames by this tag string alone.
      if (hv_json_get_str(frame, "tag") == "0x0200020A") ++n;
    }
    return n;
  }

  bool online_at_start_ = true;
  HVSession* session_ = nullptr;
};

TEST_F(HeartbeatIntegration, BeatsEveryIntervalWithTheTicketAndRecordsTheReply) {
  gateway_->SetScript(
      R"({"replies": {"0x0200020A": {"json": {"ha_line": [{"ip": "127.0.0.9", "port": 4433, "load": 3}, {"ip": "127.0.0.10", "port": 1, "load": 0}]}}}})");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return Heartbeats() >= 3; }, 8000));
  // The first beat goes when the dock opens, then one per second after each reply.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1800));
  for (const HVJSON& frame : gateway_->Records("frame")) {
    EXPECT_EQ(hv_json_get_str(hv_json_get_obj(frame, "json"), "ticket"), kTicket);
  }
  std::string host;
  uint16_t port = 0;
  session_->GetLoadBalance(&host, &port);
  EXPECT_EQ(host, "127.0.0.9");
  EXPECT_EQ(port, 4433);
  EXPECT_EQ(session_->WhoamiState(), 0u);
}

TEST_F(HeartbeatIntegration, AnUnknownSessionIsRecordedAndALostReplyDoesNotStopTheCycle) {
  // A 1-second data time-out makes the stalled second reply (6 s) time out early, so the next beat
  // is not held up.
  g_hv_tap_data_timeout.store(1);
  // Replies are used in order: a result of 33555460 (the same value as the hex 0x02000404 of the
  // last test) sets the state to 1028, the second stalls, the third is empty JSON.
  gateway_->SetScript(
      R"({"replies": {"0x0200020A": [{"result": 33555460}, {"fault": "stall", "stall_ms": 6000}, {"json": {}}]}})");
  ASSERT_TRUE(WaitFor([&] { return session_->WhoamiState() == 1028; }, 5000));
  // The second beat gets no reply; the third still goes out and its reply clears the state.
  ASSERT_TRUE(WaitFor([&] { return Heartbeats() >= 3 && session_->WhoamiState() == 0; }, 8000));
}

class HeartbeatOfflineIntegration : public HeartbeatIntegration {
 protected:
  HeartbeatOfflineIntegration() { online_at_start_ = false; }
};

TEST_F(HeartbeatOfflineIntegration, TicksOfflineOrWithoutLoadBalancingSendNothing) {
  struct Case {
    const char* name;
    uint32_t uid;
    bool load_balance;
  } cases[] = {{"offline", 0, true}, {"online without load balancing", 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_->SetUid(c.uid);
    if (c.load_balance) {
      session_->SetFlags(HV_SESSION_FLAG_LOAD_BALANCE);
    } else {
      session_->ClearFlags(HV_SESSION_FLAG_LOAD_BALANCE);
    }
    session_->SetWhoamiState(1028);
    // The tick is driven by hand on the core thread instead of waiting for the timer.
    OnCore([] { Handler<HVTapTunnelLoad>(HVDockSlot::kLoad)->OnInnerEvent(0x01); });
    // A tick that sends nothing must still clear the state set to 1028 just before.
    EXPECT_EQ(session_->WhoamiState(), 0u);
    EXPECT_EQ(Heartbeats(), 0u);
  }
  // Going online and re-arming from another thread restarts the cycle early.
  GoOnline();
  HVTapDock::RearmHeartbeat(true);
  EXPECT_TRUE(WaitFor([&] { return Heartbeats() >= 1; }, 5000));
}

TEST_F(HeartbeatOfflineIntegration, TheReplyDecidesTheAddressAndTheState) {
  struct Case {
    const char* name;
    std::string reply;
    std::string host;  // empty: unchanged
    uint16_t port;
    uint32_t state;
  } cases[] = {
      {"loads under data",
       R"({"errcode": "0", "data": {"loads": [{"host": "127.0.0.3", "port": "443"}]}})",
       "127.0.0.3", 443, 0},
      {"data is the list", R"({"errcode": 0, "data": [{"host": "127.0.0.4", "port": 8443}]})",
       "127.0.0.4", 8443, 0},
      {"session missing in hexadecimal", R"({"errcode": "0x02000404", "data": {}})", "", 0, 1028},
      {"session missing in decimal", R"({"errcode": "33555460"})", "", 0, 1028},
      {"another failure", R"({"errcode": "268435455", "data": [{"host": "127.0.0.5", "port": 1}]})",
       "", 0, 0},
      {"an entry without host", R"({"errcode": 0, "data": [{"port": 1}]})", "", 0, 0},
  };
  // One zeroed context serves every case; OnHeartbeatReply gets the reply text directly, with 0 as
  // its second argument.
  HV_TAP_CTX ctx{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before_host;
    uint16_t before_port = 0;
    session_->GetLoadBalance(&before_host, &before_port);
    // 77 is a marker: every case expects 0 or 1028 afterwards, which proves the reply set the
    // state.
    session_->SetWhoamiState(77);
    OnCore([&] {
      Handler<HVTapTunnelLoad>(HVDockSlot::kLoad)->OnHeartbeatReply(&ctx, 0, c.reply.c_str());
    });
    std::string host;
    uint16_t port = 0;
    session_->GetLoadBalance(&host, &port);
    // An empty expected host means the address must stay as it was before this case, since earlier
    // cases change it and the cases run in order.
    EXPECT_EQ(host, c.host.empty() ? before_host : c.host);
    EXPECT_EQ(port, c.host.empty() ? before_port : c.port);
    EXPECT_EQ(session_->WhoamiState(), c.state);
  }
}

}  // namespace
