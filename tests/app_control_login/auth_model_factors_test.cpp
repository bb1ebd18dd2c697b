// The login model through the factors beyond the password, against the test gateway: tokens,
// the phone application's token, e-mail codes, a chain of three factors and the code countdown
// started again; and a TLS server that is no gateway.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "tests/app_control_login/auth_model_fixture.h"
#include "tests/support/hv_accept_peer.h"

namespace {

using hvtest::AuthModelIntegration;
using hvtest::kLastFactor;
using hvtest::kPortal;

std::vector<std::string> Countdowns(const hvtest::RecordingDelegate& delegate) {
  std::vector<std::string> out;
  for (const auto& e : delegate.events) {
    if (e.rfind("countdown:", 0) == 0) out.push_back(e.substr(10));
  }
  return out;
}

// The first factor's server decides what the user types and what goes as the user name.
TEST_F(AuthModelIntegration, TokenFactorsSendTheUserTheirServerNames) {
  struct Case {
    const char* what;
    const char* server;  // members of the portal's one server
    uint64_t factor;
    const char* user;     // typed; "" none
    const char* sent;     // "UserName" of the request
    bool keeps_password;  // the passed factor keeps the secret
  } cases[] = {
      {"phone-app token with a user's password", R"("SubAuthType": 16, "IamFlag": 1)",
       kHVXFactorPassword, "bob", "bob", false},
      {"phone-app token alone", R"("SubAuthType": 16, "IamFlag": 0)", kHVXFactorToken, "bob", "bob",
       false},
      {"token with the gateway's user", R"("SubAuthType": 12, "SubUserName": "tok-bob")",
       kHVXFactorToken, "", "tok-bob", false},
      {"one-time password", R"("SubAuthType": 20)", kHVXFactorToken, "bob", "bob", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    delegate_->events.clear();
    owner_->userdata.reset();
    Script(std::string(R"("0x02000202": {"result": 0, "json": {"AuthList": [
          {"AuthID": 8, "AuthName": "T", "SubAuthID": 81, )") +
           c.server + R"(}]}}, "0x02000203": )" + kLastFactor);
    ConnectToStage1();
    EXPECT_EQ(model_->factor(), c.factor);
    model_->authUsernamePasswordCode(*c.user ? std::optional<std::string>(c.user) : std::nullopt,
                                     "secret-1", std::nullopt);
    ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("accomplished"); }, 20000));
    const HVJSON auth = LastFrame("0x02000203");
    EXPECT_EQ(hv_json_get_str(auth, "UserName"), c.sent);
    EXPECT_EQ(hv_json_get_str(auth, "Password"), "secret-1");
    ASSERT_NE(owner_->userdata, nullptr);
    const auto* tracks = owner_->userdata->extraValueForKey<HVXAuthModel::TrackList>("auth_tracks");
    ASSERT_TRUE(tracks != nullptr && tracks->size() == 1u);
    EXPECT_EQ(tracks->front()->password.value_or(""), c.keeps_password ? "secret-1" : "");
  }
}

TEST_F(AuthModelIntegration, EmailCodeGoesToTheAddressAndCompletesTheLogin) {
  model_->setTimeScaleForTesting(0.01);
  Script(std::string(kPortal) + R"(, "0x02000203": "auth_next_email", "0x0200020E": )" +
         kLastFactor);
  ConnectToStage1();
  model_->authUsernamePasswordCode("alice", "pw", std::nullopt);
  ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("countdown:"); }, 20000));
  EXPECT_EQ(model_->factor(), kHVXFactorCode);
  EXPECT_EQ(model_->username(), "alice@corp.test") << "the code's target prefills";
  const HVJSON send = LastFrame("0x0200020C");
  EXPECT_EQ(hv_json_get_int(send, "type"), 257) << "e-mail";
  EXPECT_EQ(hv_json_get_str(send, "phone"), "alice@corp.test");
  EXPECT_FALSE(hv_json_get_str(send, "ticket").empty());
  model_->authUsernamePasswordCode(std::nullopt, std::nullopt, "654321");
  ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("accomplished"); }, 20000));
  const HVJSON sub = LastFrame("0x0200020E");
  EXPECT_EQ(hv_json_get_str(sub, "UserName"), "alice");
  ASSERT_NE(owner_->userdata, nullptr);
  EXPECT_EQ(owner_->userdata->auth_id, 6);
  EXPECT_EQ(owner_->userdata->auth_type, 14);
}

// Password, SMS code, token: each request carries the ticket of the factor before, and the
// session gets the credentials of the first.
TEST_F(AuthModelIntegration, ThreeFactorsChainTheirTickets) {
  model_->setTimeScaleForTesting(0.01);
  Script(std::string(kPortal) + R"(, "0x02000203": "auth_sms_first",
      "0x0200020E": ["auth_next_token", )" +
         kLastFactor + "]");
  ConnectToStage1();
  model_->authUsernamePasswordCode("alice", "pw-3", std::nullopt);
  ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("countdown:"); }, 20000));
  ASSERT_EQ(model_->chain().size(), 2u);
  const std::string first_ticket = model_->chain().back()->ticket.value_or("");
  model_->authUsernamePasswordCode(std::nullopt, std::nullopt, "111111");
  ASSERT_TRUE(RunUntil([&] { return model_->chain().size() == 3; }, 20000));
  EXPECT_EQ(model_->factor(), kHVXFactorToken);
  EXPECT_EQ(model_->username(), "tok-alice");
  const std::string second_ticket = model_->chain().back()->ticket.value_or("");
  EXPECT_FALSE(model_->isAtChainHead());
  model_->authUsernamePasswordCode(std::nullopt, "222222", std::nullopt);
  ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("accomplished"); }, 20000));

  std::vector<std::string> tickets;
  for (const HVJSON& frame : Frames()) {
    if (hv_json_get_str(frame, "tag") == "0x0200020E") {
      tickets.push_back(hv_json_get_str(hv_json_get_obj(frame, "json"), "ticket"));
    }
  }
  ASSERT_FALSE(first_ticket.empty());
  ASSERT_FALSE(second_ticket.empty());
  EXPECT_EQ(tickets, (std::vector<std::string>{first_ticket, second_ticket}));
  EXPECT_EQ(hv_json_get_str(LastFrame("0x0200020E"), "UserName"), "tok-alice");
  ASSERT_NE(owner_->userdata, nullptr);
  EXPECT_EQ(owner_->userdata->auth_id, 4) << "the server of the last factor";
  EXPECT_EQ(owner_->userdata->auth_type, 12);
  const auto* tracks = owner_->userdata->extraValueForKey<HVXAuthModel::TrackList>("auth_tracks");
  ASSERT_NE(tracks, nullptr);
  EXPECT_EQ(tracks->size(), 3u);
  ASSERT_NE(owner_->userinfo, nullptr);
  EXPECT_EQ(owner_->userinfo->password.value_or(""), "pw-3");
}

// A login handed over by the local VPN-service API: its credentials go again with the next
// factor.
TEST_F(AuthModelIntegration, VpnServiceCredentialsGoWithEachFactor) {
  model_->setTimeScaleForTesting(0.01);
  model_->setVpnserviceLoginParams(
      HVJSON(HVJSONObject{{"vpn_auth", "Local"}, {"vpn_user", "svc"}, {"vpn_pass", "svc-pw"}}));
  Script(std::string(kPortal) + R"(, "0x02000203": "auth_next_token", "0x0200020E": )" +
         kLastFactor);
  ConnectToStage1();
  ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("accomplished"); }, 20000));
  EXPECT_EQ(hv_json_get_str(LastFrame("0x02000203"), "Password"), "svc-pw");
  const HVJSON token = LastFrame("0x0200020E");
  EXPECT_EQ(hv_json_get_str(token, "UserName"), "tok-alice") << "the token's user is fixed";
  EXPECT_EQ(hv_json_get_str(token, "Password"), "svc-pw");
}

// The clock moves a little with every reading, so the first value is 59 as on a real one.
TEST_F(AuthModelIntegration, ASecondCodeRequestStartsTheCountdownAgain) {
  std::atomic<double> now{1000.0};
  model_->setClockForTesting([&now] {
    double t = now.load();
    while (!now.compare_exchange_weak(t, t + 1e-6)) {
    }
    return t;
  });
  model_->setTimeScaleForTesting(0.01);
  Script(std::string(kPortal));
  ConnectToStage1();
  model_->authUsernamePasswordCode("alice", "pw", std::nullopt);
  ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("countdown:"); }, 20000));
  // One second on the clock, and the tick that shows it.
  auto step = [&] {
    const std::string before = Countdowns(*delegate_).back();
    now = now + 1.0;
    return RunUntil([&] { return Countdowns(*delegate_).back() != before; }, 5000);
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(step()) << i;
  const size_t sent = Frames().size();
  model_->requestVerifyCodeForTarget("13800000000");
  ASSERT_TRUE(RunUntil([&] { return delegate_->Count("info:") == 2; }, 20000));
  ASSERT_TRUE(RunUntil([&] { return Countdowns(*delegate_).back() == "59"; }));
  ASSERT_TRUE(step());
  // The clock stands between steps, so a tick may show the same second again.
  std::vector<std::string> shown = Countdowns(*delegate_);
  shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"59", "58", "57", "56", "59", "58"}));
  EXPECT_EQ(Frames().size(), sent + 1);
  EXPECT_EQ(hv_json_get_str(Frames().back(), "tag"), "0x0200020C");
}

// A TLS server that speaks no gateway frames: the broken exchange is one connect failure.
TEST_F(AuthModelIntegration, ATLSServerThatIsNoGatewayFailsTheConnect) {
  hvtest::AcceptPeer server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                             gateway_->CertPath("server.pem"), "-key",
                             gateway_->CertPath("server.key")});
  ASSERT_GT(server.port(), 0);
  const std::string fingerprint =
      HVTestGateway::OpensslFingerprint(gateway_->CertPath("server.pem"));
  ASSERT_NE(hv_ssl_fingerprint_put("127.0.0.1", static_cast<uint16_t>(server.port()),
                                   fingerprint.c_str(), "sha1"),
            nullptr);
  model_->connectHostPortRemember("127.0.0.1", server.port(), false);
  // s_server serves one connection at a time and sends it what it reads on its input: a line
  // of text once each connection's handshake is done.
  ASSERT_TRUE(RunUntil(
      [&] {
        for (std::string line; server.TryReadLine(&line);) {
          if (line.rfind("CIPHER is", 0) == 0) server.WriteLine("this is no gateway");
        }
        return delegate_->Saw("busy:0");
      },
      30000));
  EXPECT_EQ(delegate_->Count("error:"), 1);
  EXPECT_TRUE(delegate_->Saw("error:268435455:连接服务器失败："));
  EXPECT_EQ(model_->stage(), 0);
  EXPECT_FALSE(model_->isBusy());
}

}  // namespace
