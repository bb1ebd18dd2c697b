// The login model headless, end to end: the real core and request facade against the
// independent test gateway, scripted per case.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "tests/app_control_login/auth_model_fixture.h"
#include "tests/app_control_login/remembered_user.h"
#include "tests/support/hv_test_process.h"

namespace {

using hvtest::AuthModelIntegration;
using hvtest::kLastFactor;
using hvtest::kPortal;

// Alice's password as an earlier login saved it.
HVXAuthRecord::TrackList AlicesOldPassword() {
  // A storable item under key "11-0"; failure cases save it first and then check that authItems()
  // is empty, which shows the record was wiped.
  auto item = std::make_shared<HVXAuthTrackItem>();
  item->key = "11-0";
  item->username = "alice";
  item->password = "old";
  item->storable = true;
  return {item};
}

TEST_F(AuthModelIntegration, PasswordLoginReachesTheSessionWithItsAccessOneServices) {
  // The portal reply plus the last-factor reply to the auth frame make a one-factor login.
  Script(std::string(kPortal) + R"(, "0x02000203": )" + kLastFactor);
  ConnectToStage1();
  EXPECT_EQ(owner_->hosts, std::vector<std::string>{"127.0.0.1:" + std::to_string(Port())});
  EXPECT_EQ(model_->factor(), kHVXFactorPassword);
  EXPECT_EQ(model_->vpn_ip(), "127.0.0.1");
  EXPECT_EQ(model_->authIndex(), 0);
  EXPECT_FALSE(model_->authHidden()) << "the server's authid differs from its sub id";

  model_->authUsernamePasswordCode("alice", "pw-1", std::nullopt);
  // Waits up to the given bound; the busy wait that follows lets the model finish its cleanup
  // before the checks.
  ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("accomplished"); }, 20000));
  ASSERT_TRUE(RunUntil([&] { return !model_->isBusy(); }));

  // The auth frame carries the credentials exactly as typed.
  const HVJSON auth = LastFrame("0x02000203");
  EXPECT_EQ(hv_json_get_str(auth, "UserName"), "alice");
  EXPECT_EQ(hv_json_get_str(auth, "Password"), "pw-1");
  ASSERT_NE(owner_->userdata, nullptr);
  // The gateway lists a service of access 1 and one of access 0.
  ASSERT_EQ(owner_->userdata->services.size(), 1u);
  EXPECT_EQ(owner_->userdata->services[0]->access, 1);
  const auto* json = owner_->userdata->extraValueForKey<std::string>("auth_json");
  ASSERT_NE(json, nullptr);
  // An empty auth_json marks a login that needed only one factor.
  EXPECT_EQ(*json, "") << "single factor";
  EXPECT_EQ(owner_->userdata->auth_id, 1);
  ASSERT_NE(owner_->userinfo, nullptr);
  EXPECT_EQ(owner_->userinfo->password.value_or(""), "pw-1");
  // The model is clean again and the record holds this login.
  EXPECT_EQ(model_->stage(), 0);
  EXPECT_TRUE(model_->chain().empty());
  EXPECT_EQ(record_->vpn_host(), "127.0.0.1");
  EXPECT_EQ(record_->auth_id(), 1);
  ASSERT_EQ(record_->authItems().size(), 1u);
  EXPECT_EQ(record_->authItems().begin()->second->password.value_or(""), "pw-1");
}

// A connect that the observer starts as soon as it hears of a login (a window that logs in again
// at once) is neither undone by that login's cleanup nor reported idle before its portal answers.
TEST_F(AuthModelIntegration, AConnectStartedOnTheAccomplishedNoticeReachesItsStage) {
  // std::exchange clears the hook before calling it, so each round's reconnect runs once even if
  // the model reports accomplished again.
  class Reconnecting : public hvtest::RecordingDelegate {
   public:
    std::function<void()> on_accomplished;
    void onAuthModelAccomplished(HVXAuthModel& m, bool done) override {
      RecordingDelegate::onAuthModelAccomplished(m, done);
      if (on_accomplished) std::exchange(on_accomplished, nullptr)();
    }
  };
  auto delegate = std::make_shared<Reconnecting>();
  delegate_ = delegate;
  model_->setDelegate(delegate);
  Script(std::string(kPortal) + R"(, "0x02000203": )" + kLastFactor);
  ConnectToStage1();
  // Several rounds repeat the race between the finished login's cleanup and the new connect.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    delegate->events.clear();
    delegate->on_accomplished = [&] {
      model_->connectHostPortRemember("127.0.0.1", Port(), true);
    };
    model_->authUsernamePasswordCode("alice", "pw-1", std::nullopt);
    // The new connect must reach stage 1 after the accomplished report, and no "busy:0:" may come
    // between them.
    ASSERT_TRUE(RunUntil([&] { return delegate->Saw("stage:1"); }, 20000)) << Events();
    const auto& events = delegate->events;
    const auto done = std::find(events.begin(), events.end(), "accomplished");
    const auto stage = std::find(events.begin(), events.end(), "stage:1");
    ASSERT_LT(done, stage) << Events();
    EXPECT_EQ(std::find_if(done, stage, [](const std::string& e) { return e == "busy:0:"; }),
              stage)
        << Events();
    // Each round starts only when the model is idle, so rounds do not overlap.
    ASSERT_TRUE(RunUntil([&] { return !model_->isBusy(); }));
  }
}

// Each case scripts one answer to the auth frame and gives the prefix of the report it must
// produce.
TEST_F(AuthModelIntegration, FailedAnswersReportTheirTextAndWipeTheRecord) {
  struct Case {
    const char* what;
    const char* answer;
    const char* event;  // prefix of the observer's report
  } cases[] = {
      {"wrong password with attempts left",
       R"({"result": 33555656, "json": {"errorleft_times": 3}})",
       "error:33555656:登录失败： 密码错误，你还有 3 次输入机会"},
      {"wrong password without data", R"({"result": 33555656})",
       "error:33555656:登录失败： 密码错误，你还有 0 次输入机会"},
      {"account locked", R"({"result": 33555487})", "unlock_track:33555487:登录失败： 您的帐号"},
      {"password must change", R"({"result": 33555482, "json": {"UserID": 1}})",
       "password_track:33555482"},
      // The core keeps no body of these two codes, so no data ever comes with them: they fail
      // with the gateway's text instead of opening the password sheet.
      {"first login, reset the password", R"({"result": 33555484, "json": {"UserID": 1}})",
       "error:33555484:登录失败： "},
      {"password expired", R"({"result": 33555486, "json": {"UserID": 1}})",
       "error:33555486:登录失败： "},
      {"the gateway's own text", R"({"result": 33555627, "json": {"errorMsg": "ask the admin"}})",
       "error:33555627:登录失败： ask the admin"},
      {"any other code", R"({"result": 33555500})", "error:33555500:登录失败："},
      {"a broken exchange", R"({"result": 0, "fault": "close"})", "error:268435455:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    delegate_->events.clear();
    // The record is seeded again each round, so that wiping can be seen per case.
    record_->setVpn_host("127.0.0.1");
    const HVXAuthRecord::TrackList saved = AlicesOldPassword();
    record_->updateTrackItemsAutoLogin(&saved, true);
    Script(std::string(kPortal) + R"(, "0x02000203": )" + c.answer);
    ConnectToStage1();
    model_->authUsernamePasswordCode("alice", "wrong", std::nullopt);
    ASSERT_TRUE(RunUntil([&] { return delegate_->Saw(c.event); }, 20000)) << c.event;
    RunUntil([&] { return !model_->isBusy(); });
    // A failed answer leaves the model at the first factor, with one chain element, so the user
    // can try again.
    EXPECT_EQ(model_->stage(), 1) << "the user may try again";
    EXPECT_EQ(model_->chain().size(), 1u);
    // Only the password-track case keeps the saved item; every other case must wipe it and must
    // not open the password track.
    if (std::string(c.event).rfind("password_track", 0) != 0) {
      EXPECT_TRUE(record_->authItems().empty()) << "saved credentials are wiped";
      EXPECT_FALSE(delegate_->Saw("password_track:"));
    }
    // For the two cases whose prefix starts with "error:3355548", the reported text must be longer
    // than the prefix, i.e. a reason follows it.
    if (std::string(c.event).rfind("error:3355548", 0) == 0) {
      for (const std::string& e : delegate_->events) {
        if (e.rfind("error:", 0) == 0) EXPECT_GT(e.size(), strlen(c.event)) << "a reason is shown";
      }
    }
    EXPECT_FALSE(delegate_->Saw("accomplished"));
  }
}

TEST_F(AuthModelIntegration, APortalErrorIsOneConnectFailureAndEndsBusy) {
  // The portal frame itself fails, so the login never leaves stage 0.
  Script(R"("0x02000202": {"result": 33555500})");
  model_->connectHostPortRemember("127.0.0.1", Port(), false);
  ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("error:"); }, 20000));
  ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("busy:0"); }));
  EXPECT_EQ(delegate_->Count("error:"), 1);
  // The first report marks the model busy with the portal request; the error must come once,
  // followed by busy:0.
  EXPECT_EQ(delegate_->events.front(), "busy:1:get_portal");
  EXPECT_TRUE(delegate_->Saw("error:33555500:连接服务器失败："));
  EXPECT_EQ(model_->stage(), 0);
  EXPECT_FALSE(model_->isBusy());
}

TEST_F(AuthModelIntegration, AnAbortedConnectEndsBusyAndItsAnswerIsDropped) {
  // delay_ms holds the portal reply back for 300 ms, giving the test time to abort while the
  // request is outstanding.
  Script(std::string(R"("0x02000202": {"result": 0, "delay_ms": 300, "json": {"AuthList": [
        {"AuthID": 1, "SubAuthID": 11, "SubAuthType": 0}]}})"));
  model_->connectHostPortRemember("127.0.0.1", Port(), false);
  // Aborting only after the frame was sent makes sure a reply is really in flight.
  ASSERT_TRUE(RunUntil([&] { return !Frames().empty(); }, 20000));
  model_->abortRequest();
  EXPECT_FALSE(model_->isBusy());
  EXPECT_EQ(model_->pendingTaskCount(), 0u);
  // Time for the held-back answer to arrive: it must change nothing.
  RunFor(800);
  EXPECT_FALSE(delegate_->Saw("stage:1"));
  EXPECT_FALSE(delegate_->Saw("error:"));
  EXPECT_EQ(model_->stage(), 0);
}

TEST_F(AuthModelIntegration, GoingBackAtTheSecondFactorLogsTheFirstTicketOut) {
  // The first factor passes and names an SMS-code factor next (the gateway's default answer).
  Script(std::string(kPortal));
  ConnectToStage1();
  model_->authUsernamePasswordCode("alice", "pw", std::nullopt);
  // Chain size 2 means the first factor passed and the code factor was entered.
  ASSERT_TRUE(RunUntil([&] { return model_->chain().size() == 2; }, 20000));
  RunUntil([&] { return !model_->isBusy(); });
  EXPECT_EQ(model_->factor(), kHVXFactorCode);
  // The ticket of the passed factor must be the one the logout frame carries.
  const std::string ticket = model_->chain().back()->ticket.value_or("");
  ASSERT_FALSE(ticket.empty());
  EXPECT_EQ(model_->tracks().size(), 1u);
  model_->goBack();
  EXPECT_TRUE(model_->tracks().empty());
  EXPECT_EQ(model_->chain().size(), 1u);
  // Going back from the second factor sends a 0x02000207 frame carrying that ticket.
  ASSERT_TRUE(RunUntil([&] { return !LastFrame("0x02000207").is_null(); }, 20000));
  EXPECT_EQ(hv_json_get_str(LastFrame("0x02000207"), "ticket"), ticket);
  // At the first factor: back to the address stage, nothing sent, and no completion.
  const size_t frames = Frames().size();
  bool ran = false;
  // At the first factor abortAuthentication returns false and does not run its completion.
  EXPECT_FALSE(model_->abortAuthentication([&] { ran = true; }));
  model_->goBack();
  EXPECT_EQ(model_->stage(), 0);
  EXPECT_EQ(model_->factor(), kHVXFactorNone);
  RunFor(200);
  // A frame of the earlier steps may still arrive late on a loaded machine; going back from the
  // first factor itself sends no logout and no factor.
  const std::vector<std::string> tags = Tags();
  for (size_t i = frames; i < tags.size(); ++i) {
    EXPECT_NE(tags[i], "0x02000207") << "a second logout";
    EXPECT_NE(tags[i], "0x02000203") << "a factor sent";
  }
  EXPECT_FALSE(ran);
}

TEST_F(AuthModelIntegration, AUserDataErrorReturnsToTheFirstFactor) {
  // The portal and auth frames succeed; only the 0x02000205 request fails.
  Script(std::string(kPortal) + R"(, "0x02000203": )" + kLastFactor +
         R"(, "0x02000205": {"result": 33555500})");
  ConnectToStage1();
  model_->authUsernamePasswordCode("alice", "pw", std::nullopt);
  ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("error:33555500"); }, 20000));
  ASSERT_TRUE(RunUntil([&] { return !model_->isBusy(); }));
  EXPECT_EQ(model_->stage(), 1);
  EXPECT_EQ(model_->chain().size(), 1u);
  EXPECT_TRUE(model_->tracks().empty());
  // No user data reaches the owner, so the session never started.
  EXPECT_EQ(owner_->userdata, nullptr);
}

TEST_F(AuthModelIntegration, AFailedEndpointCheckNamesThePolicyAndNeverReachesTheSession) {
  // A static hook that fails every endpoint check with the given policy name.
  HVXAuthModel::setEndpointCheck(
      [](const std::shared_ptr<HVEDRPolicyGroup>&) { return std::string("No games"); });
  Script(std::string(kPortal) + R"(, "0x02000203": )" + kLastFactor);
  ConnectToStage1();
  model_->authUsernamePasswordCode("alice", "pw", std::nullopt);
  const bool failed = RunUntil([&] { return delegate_->Saw("error:"); }, 20000);
  // Cleared before the assertions, because a failed ASSERT returns early and would leave the hook
  // installed for later tests.
  HVXAuthModel::setEndpointCheck(nullptr);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(delegate_->Saw("error:33555467:[No games]不满足主机检查条件"));
  EXPECT_TRUE(delegate_->Saw("message:终端检查"));
  ASSERT_TRUE(RunUntil([&] { return !model_->isBusy(); }));
  EXPECT_EQ(owner_->userdata, nullptr);
  EXPECT_EQ(model_->chain().size(), 1u);
}

// The probe list names the host: every resolved address is tried, the first good answer wins
// and a failing attempt stays silent while another is pending.
TEST_F(AuthModelIntegration, ProbedAddressesFailSilentlyUntilTheLast) {
  // Each case gives the addresses the resolver returns and whether the login should get through.
  struct Case {
    std::vector<std::string> addresses;
    bool logs_in;
  } cases[] = {
      {{"127.0.0.9", "127.0.0.1", "127.0.0.10"}, true},
      {{"127.0.0.9", "127.0.0.10"}, false},
  };
  // The probe-host setting lists the connected host, which switches the connect to trying every
  // resolved address.
  HVSettings::SetString(kHVXSettingLoginProbeHosts, "other.test,gw.probe.test");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addresses.size());
    delegate_->events.clear();
    std::vector<std::string> asked;
    // The resolver records every name it is asked for, so the test can show the host is resolved
    // exactly once.
    model_->setResolverForTesting([&asked, c](const std::string& host) {
      asked.push_back(host);
      return c.addresses;
    });
    Script(kPortal);
    model_->connectHostPortRemember("gw.probe.test", Port(), false);
    ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("busy:0"); }, 30000));
    EXPECT_EQ(asked, std::vector<std::string>{"gw.probe.test"});
    EXPECT_EQ(delegate_->Saw("stage:1"), c.logs_in);
    EXPECT_EQ(delegate_->Count("error:"), c.logs_in ? 0 : 1);
    if (c.logs_in) {
      EXPECT_EQ(model_->vpn_ip(), "127.0.0.1");
      EXPECT_EQ(model_->vpn_host(), "gw.probe.test");
    }
    // No attempt is left pending once the model is idle.
    EXPECT_EQ(model_->pendingTaskCount(), 0u);
  }
  HVSettings::Remove(kHVXSettingLoginProbeHosts);
}

// The gateway's default chain: a password, then an SMS code that it asks the client to send.
TEST_F(AuthModelIntegration, SmsCodeCountsDownOnTheClockAndCompletesTheLogin) {
  // A test clock that moves only when the test moves it, so each countdown tick can be tied to one
  // second.
  std::atomic<double> now{1000.0};
  model_->setClockForTesting([&now] { return now.load(); });
  model_->setTimeScaleForTesting(0.01);
  Script(std::string(kPortal));
  ConnectToStage1();
  model_->authUsernamePasswordCode("alice", "pw", std::nullopt);
  ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("countdown:"); }, 20000));
  EXPECT_TRUE(delegate_->Saw("info:验证码已经发送成功"));
  EXPECT_EQ(model_->factor(), kHVXFactorCode);
  const HVJSON send = LastFrame("0x0200020C");
  // The type field of the send-code frame is 1 for this factor.
  EXPECT_EQ(hv_json_get_int(send, "type"), 1) << "sms";
  // One tick per second of the clock.
  for (int second = 1; second <= 60; ++second) {
    const int before = delegate_->Count("countdown:");
    now = now + 1.0;
    ASSERT_TRUE(RunUntil([&] { return delegate_->Count("countdown:") > before; }, 5000)) << second;
  }
  std::vector<std::string> counts;
  for (const auto& e : delegate_->events) {
    if (e.rfind("countdown:", 0) == 0) counts.push_back(e.substr(10));
  }
  ASSERT_EQ(counts.size(), 61u);
  EXPECT_EQ(counts.front(), "60") << "no time passed on the clock before the first report";
  EXPECT_EQ(counts[1], "59");
  EXPECT_EQ(counts.back(), "0");
  RunFor(100);
  // Running longer yields no further report once 0 is reached.
  EXPECT_EQ(delegate_->Count("countdown:"), 61) << "the countdown stops at 0";

  // The second factor sends only the code; the user name comes from the previous factor.
  model_->authUsernamePasswordCode(std::nullopt, std::nullopt, "123456");
  ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("accomplished"); }, 20000));
  const HVJSON sub = LastFrame("0x0200020E");
  EXPECT_EQ(hv_json_get_str(sub, "UserName"), "alice") << "the previous factor's user";
  ASSERT_NE(owner_->userdata, nullptr);
  // Two factors: the element before the last names the last factor's server.
  EXPECT_EQ(owner_->userdata->auth_id, 3);
  EXPECT_EQ(owner_->userdata->auth_type, 9);
  // One track per passed factor.
  const auto* tracks = owner_->userdata->extraValueForKey<HVXAuthModel::TrackList>("auth_tracks");
  ASSERT_NE(tracks, nullptr);
  EXPECT_EQ(tracks->size(), 2u);
  // The code factor is manual: its secret is never kept.
  for (const auto& [key, item] : record_->authItems()) {
    if (item->manualLogin) {
      EXPECT_EQ(item->password.value_or(""), "") << key;
    }
  }
}

// A portal whose only server has QrFlag set, and a fetch reply carrying the code text and its
// token.
constexpr const char* kQRPortal =
    R"("0x02000202": {"result": 0, "json": {"AuthList": [
        {"AuthID": 1, "AuthName": "Local", "SubAuthID": 11, "SubAuthType": 0, "QrFlag": 1}]}},
      "0x02000214": {"result": 0, "json": {"status": 200, "qr_data": "qr-text",
                     "token": "qr-token"}})";

TEST_F(AuthModelIntegration, QRCodeScannedAndConfirmedSubmitsTheLogin) {
  model_->setTimeScaleForTesting(0.05);
  // The poll frame is answered in order by the three replies in the list; the last one carries a
  // uid.
  Script(std::string(kQRPortal) + R"(, "0x02000215": [
      {"result": 0, "json": {"status": 405}},
      {"result": 0, "json": {"status": 445}},
      {"result": 0, "json": {"status": 200, "uid": "7001"}}],
      "0x02000203": )" +
         kLastFactor);
  ConnectToStage1();
  ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("accomplished"); }, 20000));
  std::vector<std::string> qr;
  for (const auto& e : delegate_->events) {
    if (e.rfind("qr:", 0) == 0) qr.push_back(e);
  }
  // One report for the fetched code, then one per poll answer, as qr:<state>:<text>.
  EXPECT_EQ(qr, (std::vector<std::string>{"qr:1:qr-text", "qr:1:-", "qr:2:-", "qr:3:-"}));
  // The panel shows the confirmation at once, not after the submission's round trip.
  const auto& events = delegate_->events;
  const auto confirmed = std::find(events.begin(), events.end(), "qr:3:-");
  EXPECT_LT(confirmed, std::find(events.begin(), events.end(), "busy:1:auth_user")) << Events();
  const HVJSON auth = LastFrame("0x02000203");
  // The login goes out with the uid as user name and the token as password.
  EXPECT_EQ(hv_json_get_str(auth, "UserName"), "7001");
  EXPECT_EQ(hv_json_get_str(auth, "Password"), "qr-token");
  EXPECT_EQ(hv_json_get_str(LastFrame("0x02000215"), "token"), "qr-token");
}

TEST_F(AuthModelIntegration, QRCodeNeverScannedExpiresAndABadStatusWipesTheRecord) {
  std::atomic<double> now{1000.0};
  model_->setClockForTesting([&now] { return now.load(); });
  model_->setTimeScaleForTesting(0.05);
  // Every poll is answered with status 405, so the code is never confirmed.
  Script(std::string(kQRPortal) + R"(, "0x02000215": {"result": 0, "json": {"status": 405}})");
  ConnectToStage1();
  ASSERT_TRUE(RunUntil([&] { return delegate_->Count("qr:1") >= 2; }, 20000));
  // Moving the clock 58 seconds on lets the code expire, reported as qr:4.
  now = now + 58.0;
  ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("qr:4"); }, 20000));
  EXPECT_FALSE(model_->qrcodePushEnable());

  // A poll answer the model does not know fails the code and forgets saved credentials.
  const HVXAuthRecord::TrackList saved = AlicesOldPassword();
  record_->updateTrackItemsAutoLogin(&saved, true);
  // SetScript takes the full script object, so the replies are wrapped in it by hand.
  gateway_->SetScript(
      "{\"replies\": {" + std::string(kQRPortal) +
      R"(, "0x02000215": {"result": 0, "json": {"status": 500, "message": "m"}}}})");
  model_->qrcodeReload();
  ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("qr:5"); }, 20000));
  ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("error:0:轮询二维码失败：[500]m"); }));
  EXPECT_TRUE(record_->authItems().empty());
}

// The core turns a Base64 text into the connection's client certificate; the passed factor
// keeps the text that was sent.
TEST_F(AuthModelIntegration, ACertificateFileGoesAsBase64AndAnyOtherTextAsTyped) {
  // The expected Base64 comes from the system tool, without line breaks (-w0).
  const std::string p12 = gateway_->CertPath("client.p12");
  std::string base64;
  ASSERT_EQ(hvtest::Run({"base64", "-w0", p12}, &base64), 0);
  const std::string fifo = scratch_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string typed, sent;
  } cases[] = {{p12, base64}, {fifo, fifo}, {"/no/such/file", "/no/such/file"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    delegate_->events.clear();
    // Cleared so that the non-null check below sees only this round's session.
    owner_->userdata.reset();
    Script(R"("0x02000202": {"result": 0, "json": {"AuthList": [
          {"AuthID": 2, "AuthName": "Cert", "SubAuthID": 21, "SubAuthType": 5}]}},
        "0x02000203": )" +
           std::string(kLastFactor));
    ConnectToStage1();
    EXPECT_EQ(model_->factor(), kHVXFactorCertificate);
    model_->authUsernamePasswordCode(c.typed, "test", std::nullopt);
    ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("accomplished"); }, 20000));
    ASSERT_NE(owner_->userdata, nullptr);
    const auto* tracks = owner_->userdata->extraValueForKey<HVXAuthModel::TrackList>("auth_tracks");
    ASSERT_TRUE(tracks != nullptr && tracks->size() == 1u);
    EXPECT_EQ(tracks->front()->username.value_or(""), c.sent);
    // A certificate factor is shown under a fixed label, not the sent text.
    EXPECT_EQ(tracks->front()->displayUname, "[证书]");
  }
}

// A first factor whose answer carries the credentials to a token factor: it is submitted
// without the user.
TEST_F(AuthModelIntegration, CarriedCredentialsAreSubmittedByThemselves) {
  // The auth answer names a next factor and carries TransUserName and TransPassword; the
  // 0x0200020E reply ends the login.
  Script(std::string(kPortal) + R"(, "0x02000203": {"result": 0, "json": {"UserID": 1001,
        "ThisUserName": "alice", "AuthNextFlag": 1, "AuthID": 4, "AuthName": "Token",
        "SubAuthID": 41, "SubAuthType": 20, "AuthTransFlag": 2, "TransUserName": "carol",
        "TransPassword": "carried-secret"}},
      "0x0200020E": )" +
         kLastFactor);
  ConnectToStage1();
  model_->authUsernamePasswordCode("alice", "pw", std::nullopt);
  ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("accomplished"); }, 20000));
  const HVJSON sub = LastFrame("0x0200020E");
  EXPECT_EQ(hv_json_get_str(sub, "UserName"), "carol");
  EXPECT_EQ(hv_json_get_str(sub, "Password"), "carried-secret");
  // The carried factor is reported as factor 17.
  EXPECT_TRUE(delegate_->Saw("factor:17"));
}

TEST_F(AuthModelIntegration, APasswordTrackThatMayContinueGoesOnWhenTheWindowRunsIt) {
  // Answer code 33555497 with AuthNextFlag 0 opens the password track instead of failing.
  Script(std::string(kPortal) + R"(, "0x02000203": {"result": 33555497, "json": {"UserID": 1001,
        "ThisUserName": "alice", "AuthNextFlag": 0}})");
  ConnectToStage1();
  model_->authUsernamePasswordCode("alice", "pw", std::nullopt);
  ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("password_track:33555497"); }, 20000));
  EXPECT_FALSE(delegate_->Saw("error:"));
  ASSERT_TRUE(delegate_->password_completion);
  // Running the delegate's completion lets the model continue to the session.
  delegate_->password_completion();
  ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("accomplished"); }, 20000));
  ASSERT_NE(owner_->userdata, nullptr);
}

// The record of an earlier login: the saved password goes by itself and the login ends.
TEST_F(AuthModelIntegration, AutoLoginSubmitsTheSavedPasswordOnly) {
  // The record names this gateway, server 1 and a saved item for sub-server 11.
  record_->setVpn_host("127.0.0.1");
  record_->setVpn_port(Port());
  record_->setAuth_id(1);
  auto item = std::make_shared<HVXAuthTrackItem>();
  item->key = "11-0";
  item->authSubID = 11;
  item->username = "alice";
  item->password = "saved-pw";
  item->storable = true;
  const HVXAuthRecord::TrackList saved{item};
  record_->updateTrackItemsAutoLogin(&saved, true);
  Script(std::string(kPortal) + R"(, "0x02000203": )" + kLastFactor);
  model_->startAutoLogin();
  EXPECT_TRUE(model_->isAutoLogin());
  ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("accomplished"); }, 20000));
  EXPECT_EQ(hv_json_get_str(LastFrame("0x02000203"), "Password"), "saved-pw");
  int auths = 0;
  // Exactly one auth frame: the saved password is submitted once, with no retry or typed factor.
  for (const auto& tag : Tags()) auths += tag == "0x02000203";
  EXPECT_EQ(auths, 1);
}

// A login handed over by the local VPN-service API names its server; its credentials go with
// every factor change, and the push confirmation goes to a remembered user's phone.
TEST_F(AuthModelIntegration, VpnServiceLoginPicksItsServerAndSubmitsItsCredentials) {
  // The local login names server "Second"; with no typed input its credentials are submitted for
  // it.
  model_->setVpnserviceLoginParams(HVJSON(
      HVJSONObject{{"vpn_auth", "Second"}, {"vpn_user", "svc-user"}, {"vpn_pass", "svc-pass"}}));
  Script(R"("0x02000202": {"result": 0, "json": {"AuthList": [
        {"AuthID": 1, "AuthName": "First", "SubAuthID": 11, "SubAuthType": 0},
        {"AuthID": 5, "AuthName": "Second", "SubAuthID": 51, "SubAuthType": 0}]}},
      "0x02000203": )" +
         std::string(kLastFactor));
  ConnectToStage1();
  // "Second" is the second entry of the list, so the selected index is 1.
  EXPECT_EQ(model_->authIndex(), 1);
  ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("accomplished"); }, 20000));
  const HVJSON auth = LastFrame("0x02000203");
  EXPECT_EQ(hv_json_get_str(auth, "UserName"), "svc-user");
  EXPECT_EQ(hv_json_get_str(auth, "Password"), "svc-pass");
  EXPECT_EQ(hv_json_get_int(auth, "AuthID"), 5);
}

TEST_F(AuthModelIntegration, APushGoesToTheRememberedUsersPhone) {
  model_->setTimeScaleForTesting(0.05);
  // The remembered user for sub-server 11 on this port becomes the push target.
  hvtest::RememberUsername(*record_, Port(), 11, "dave");
  Script(R"("0x02000202": {"result": 0, "json": {"AuthList": [
        {"AuthID": 1, "SubAuthID": 11, "SubAuthType": 0, "QrFlag": 1, "PushFlag": 1}]}},
      "0x02000214": {"result": 0, "json": {"status": 200, "qr_data": "q", "token": "tk"}},
      "0x02000215": {"result": 0, "json": {"status": 405}})");
  ConnectToStage1();
  ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("qr:0:"); }));
  EXPECT_EQ(model_->qrcodePushUsername(), "dave");
  // The panel's push button reloads: the fetch names the user whose phone confirms.
  model_->qrcodeReload();
  ASSERT_TRUE(RunUntil([&] { return !LastFrame("0x02000214").is_null(); }, 20000));
  EXPECT_EQ(hv_json_get_str(LastFrame("0x02000214"), "username"), "dave");
  // Leaving the QR factor switches the push off.
  model_->qrcodeSwitchFactor();
  EXPECT_EQ(model_->factor(), kHVXFactorPassword);
  EXPECT_FALSE(model_->qrcodePushEnable());
  EXPECT_EQ(model_->qrcodePushUsername(), std::nullopt);
}

TEST_F(AuthModelIntegration, PresetAddressesReplaceTheHistory) {
  // A history entry that the portal's preset list must replace.
  record_->pushHistoryHostPortTitle("old.test", 443, std::nullopt);
  Script(R"("0x02000202": {"result": 0, "json": {"AuthList": [
        {"AuthID": 1, "SubAuthID": 11, "SubAuthType": 0}],
        "vpninfo_list": [{"vpninfo_ip": "10.1.1.1", "vpninfo_port": 8443,
                          "vpninfo_name": "backup"}]}})");
  ConnectToStage1();
  std::vector<std::string> hosts;
  for (const HVJSON& entry : record_->history())
    hosts.push_back(hv_json_get_str(entry, "vpn_host"));
  // The history becomes the connected address followed by the preset entries; the old entry is
  // gone.
  EXPECT_EQ(hosts, (std::vector<std::string>{"127.0.0.1", "10.1.1.1"}));
}

TEST_F(AuthModelIntegration, AFirstPasswordSetLogsItsTicketOutOnlyOnSuccess) {
  // The first round fails the set-password frame; the second runs with no reply override.
  for (const bool succeeds : {false, true}) {
    SCOPED_TRACE(succeeds);
    Script(succeeds ? "" : R"("0x0200020B": {"result": 33555500})");
    std::optional<std::optional<std::string>> result;
    HVXAuthModel::resetPasswordHostPortParamCompletion(
        "127.0.0.1", Port(),
        HVJSON(HVJSONObject{{"initialization", "YES"}, {"ticket", "t-1"}, {"username", "u"}}),
        [&](const std::optional<std::string>& text) { result = text; });
    ASSERT_TRUE(RunUntil([&] { return result.has_value(); }, 20000));
    // The completion's text is present only on failure; success passes no text.
    EXPECT_EQ(result->has_value(), !succeeds);
    RunFor(200);
    // A logout frame follows only a successful password set.
    EXPECT_EQ(!LastFrame("0x02000207").is_null(), succeeds);
  }
}

TEST_F(AuthModelIntegration, AccountUnlockWithoutAPortSendsNothing) {
  // With port 0, the completion runs at once with -1 and no frame reaches the gateway.
  int64_t code = 0;
  HVXAuthModel::accountUnlookHostPortParamCompletion(
      "127.0.0.1", 0, HVJSON(HVJSONObject{{"type", 1}}),
      [&](int64_t c, const std::string&) { code = c; });
  EXPECT_EQ(code, -1);
  RunFor(100);
  EXPECT_TRUE(Frames().empty());
}

// An attempt that the pool starts only after the winning answer emptied the table (the first
// connect of a new model is its generation 1) sends nothing and leaves nothing pending.
TEST_F(AuthModelIntegration, AnAttemptStartedAfterTheWinningAnswerSendsNothing) {
  // The portal succeeds and the auth answer fails; the test never submits a factor, so only the
  // portal frame counts.
  Script(std::string(kPortal) + R"(, "0x02000203": {"result": 33555500})");
  ConnectToStage1();
  // Once stage 1 is reached, the table of pending attempts is empty.
  ASSERT_EQ(model_->pendingTaskCount(), 0u);
  auto portals = [&] {
    int n = 0;
    for (const std::string& tag : Tags()) n += tag == "0x02000202";
    return n;
  };
  ASSERT_EQ(portals(), 1);
  std::atomic<bool> returned{false};
  // A late attempt of generation 1 runs on its own thread, as a pool worker would after the
  // winning answer.
  std::thread late([&] {
    model_->tryConnectAddressPortSni("127.0.0.1", Port(), "127.0.0.1", 1);
    returned = true;
  });
  EXPECT_TRUE(RunUntil([&] { return returned.load(); }, 20000));
  late.join();
  // The late attempt leaves nothing pending, sends no second portal request and reports no second
  // stage.
  EXPECT_EQ(model_->pendingTaskCount(), 0u);
  RunFor(300);
  EXPECT_EQ(portals(), 1) << "no second portal request";
  EXPECT_EQ(delegate_->Count("stage:"), 1);
}

// The server a local login request names; without a name, the record's server, then the first.
TEST_F(AuthModelIntegration, ALocalLoginWithoutAServerNameTakesTheRecordsServerThenTheFirst) {
  model_->setTimeScaleForTesting(0.01);
  // Each case gives the name the local login request carries, the record's server ID and the index
  // that must be selected.
  struct Case {
    const char* what;
    std::optional<std::string> vpn_auth;
    int64_t record_auth_id;
    int64_t index;
  } cases[] = {
      {"no name, the record's server", std::nullopt, 3, 2},
      {"an empty name, the record's server", "", 3, 2},
      {"no name and no record: the first", std::nullopt, 0, 0},
      {"the named server", "LDAP", 1, 2},
      {"an unknown name, the record's server", "Nope", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    delegate_->events.clear();
    record_->setAuth_id(c.record_auth_id);
    HVJSONObject params{{"vpn_user", "svc"}, {"vpn_pass", "svc-pw"}};
    if (c.vpn_auth) params["vpn_auth"] = *c.vpn_auth;
    model_->setVpnserviceLoginParams(HVJSON(params));
    // Three servers with IDs 1 to 3; the second has an empty name, so an empty requested name does
    // not pick it.
    Script(R"("0x02000202": {"result": 0, "json": {"AuthList": [
          {"AuthID": 1, "AuthName": "Local", "SubAuthID": 11, "SubAuthType": 0},
          {"AuthID": 2, "AuthName": "", "SubAuthID": 21, "SubAuthType": 0},
          {"AuthID": 3, "AuthName": "LDAP", "SubAuthID": 31, "SubAuthType": 0}]}},
        "0x02000203": {"result": 33555500})");
    ConnectToStage1();
    EXPECT_EQ(model_->authIndex(), c.index);
    // The auth answer fails each round, which ends it with one error and no session.
    ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("error:"); }, 20000)) << Events();
    RunUntil([&] { return !model_->isBusy(); });
  }
  // Cleared so that later tests do not run as local logins.
  model_->setVpnserviceLoginParams(std::nullopt);
}

}  // namespace
