// The online session against the real core and the test gateway: a login played through the
// headless shell goes online, the ticks on a virtual clock follow their schedule, a session the
// gateway drops logs out with its alert, logout hands the old ticket to the gateway a second
// later (and never takes a newer login offline), and the login check of the local VPN service.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/tunnel/hv_tap_tunnel_load.h"
#include "core/runtime/hv_settings.h"
#include "tests/app_control_session/hvx_session_fixture.h"

namespace {

using hvtest::kNoUserOnline;
using hvtest::SessionFixture;

// SessionModelIntegration adds nothing to SessionFixture. It only gives these tests their own
// suite name. The session, shell, tunnel, notice and UI recorders all come from the fixture.
class SessionModelIntegration : public SessionFixture {};

// The login goes through the headless shell, so the whole path from login parameters to an online
// session is covered. The expectations then read back the host, port and credentials the session
// stored from that login.
TEST_F(SessionModelIntegration, AShellLoginGoesOnlineAndTicksFollowTheirSchedule) {
  Script();
  LoginThroughShell();
  EXPECT_EQ(session_->vpn_host(), "127.0.0.1");
  EXPECT_EQ(session_->vpn_port(), Port());
  EXPECT_EQ(session_->vpn_user(), "alice");
  EXPECT_EQ(session_->vpn_pass(), "pw-1");
  // launchOnceWhenLogin counts the launch done at login. The uid tests further down expect 0 here
  // when the login stays offline.
  EXPECT_EQ(session_->launchOnceWhenLogin(), 1u);
  EXPECT_EQ(notices_->Count(kHVXNotifySessionObjectOnline), 1);
  // The gateway's user data lists one service of access 1.
  ASSERT_TRUE(RunUntil([&] { return tunnel_->starts.load() == 1; }));
  // The whoami reply read from the core carries an _errcode of "0" while a user is online. The
  // later tests compare WhoamiCode against 0 and kNoUserOnline in the same way.
  EXPECT_EQ(hv_json_get_str(WhoamiByCurl(), "_errcode"), "0");

  // Tick 1 reads the core's counters, tick 2 posts the status.
  TickAt(1.4);
  // The virtual clock at 1.4 s yields tick 1 and one whole online second, so the fraction does not
  // count as a further second.
  EXPECT_EQ(session_->tick(), 1);
  EXPECT_EQ(session_->seconds(), 1u);
  const HVJSON whoami = WhoamiByCurl();
  // The session's counters are compared as text with the core's own reply, so tick 1 must have
  // copied them from the core. Down pairs with vpn_read_bytes and up with vpn_write_bytes.
  EXPECT_EQ(std::to_string(session_->downBytes()), hv_json_get_str(whoami, "vpn_read_bytes"));
  EXPECT_EQ(std::to_string(session_->upBytes()), hv_json_get_str(whoami, "vpn_write_bytes"));
  // Tick 1 posts no status notice. The first comes at 2 s, and the count checked below shows the
  // next ones at 12 and 22, one every ten seconds.
  EXPECT_EQ(notices_->Count(kHVXNotifySessionObjectStatus), 0);
  TickAt(2);
  EXPECT_EQ(notices_->Count(kHVXNotifySessionObjectStatus), 1);

  // The liveness check waits for more than 30 s online: seconds 31 and 41.
  for (int s = 3; s <= 30; ++s) TickAt(s);
  // Thirty seconds online are not yet more than 30, so no liveness check has run by second 30.
  EXPECT_EQ(tunnel_->checks.load(), 0);
  EXPECT_EQ(notices_->Count(kHVXNotifySessionObjectStatus), 3) << "seconds 2, 12 and 22";
  TickAt(31);
  EXPECT_EQ(tunnel_->checks.load(), 1);
  for (int s = 32; s <= 41; ++s) TickAt(s);
  // The second check lands at 41, ten seconds after the first at 31.
  EXPECT_EQ(tunnel_->checks.load(), 2);
  // While a menu is tracked every tick posts the status.
  const int status = notices_->Count(kHVXNotifySessionObjectStatus);
  // Second 43 falls outside the ten-second slots (2, 12, 22, 32, 42), and 42 is skipped. The one
  // extra status notice therefore comes from the tracked menu alone.
  ui_->menu_tracked = true;
  TickAt(43);
  EXPECT_EQ(notices_->Count(kHVXNotifySessionObjectStatus), status + 1);
}

// A login request made while online is turned away before any frame reaches the gateway. If the
// request's host and port match the session, nothing is shown, whatever the user. If a value is
// missing, a toast is shown instead.
TEST_F(SessionModelIntegration, ALoginRequestForTheSameGatewayOrWithoutValuesChangesNothing) {
  Script();
  LoginThroughShell();
  // The frame count is taken once after the login, and every case must leave it unchanged.
  const size_t frames = Frames().size();
  struct Case {
    const char* what;
    HVJSON params;
    // An empty text means the case expects no UI event at all.
    const char* toast;  // "" for none
  } cases[] = {
      {"the gateway of the session, another user",
       HVJSON({{"vpn_host", "127.0.0.1"}, {"vpn_port", std::to_string(Port())},
               {"vpn_user", "mallory"}, {"vpn_pass", "x"}}),
       ""},
      {"an empty password, an empty host too",
       HVJSON({{"vpn_host", ""}, {"vpn_port", "443"}, {"vpn_pass", ""}}), "toast:无效的口令"},
      {"an empty port", HVJSON({{"vpn_host", "gw.test"}, {"vpn_port", ""}, {"vpn_pass", "x"}}),
       "toast:请输入正确的访问地址"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The recorder is cleared so each case compares only the events it caused.
    ui_->Clear();
    shell_->LoginBlock(c.params);
    // The loop runs a while, so work the request might have queued would show before the checks.
    RunFor(300);
    EXPECT_EQ(session_->state(), kHVXSessionOnline);
    const std::vector<std::string> expected =
        *c.toast == '\0' ? std::vector<std::string>{} : std::vector<std::string>{c.toast};
    EXPECT_EQ(ui_->Events(), expected);
    EXPECT_EQ(Frames().size(), frames) << "nothing reached the gateway";
    EXPECT_EQ(shell_->Results().size(), 1u);
  }
}

// The core beats every second from its start; a user data without an enterprise id keeps the
// heartbeat going.
class SessionDropIntegration : public SessionFixture {
 protected:
  // The interval must be set before SessionFixture::SetUp starts the core. TearDown removes it
  // only after the fixture is down, so the setting does not reach later suites.
  void SetUp() override {
    HVSettings::SetString(kHVSettingHeartbeatInterval, "1");
    SessionFixture::SetUp();
  }
  void TearDown() override {
    SessionFixture::TearDown();
    HVSettings::Remove(kHVSettingHeartbeatInterval);
  }
};

TEST_F(SessionDropIntegration, ASessionTheGatewayDroppedLogsOutWithItsAlert) {
  // The extra text begins with a comma and is added to the fixture's script. It scripts two
  // replies: user data with eid 0, which keeps the heartbeat going, and a nonzero result for the
  // other frame type.
  Script(R"(, "0x02000205": {"result": 0, "json": {"userid": 1001, "username": "alice",
                                                   "eid": 0}},
              "0x0200020A": {"result": 33555460})");
  LoginThroughShell();
  // The ticket is saved now because the logout clears the user data before the delayed frame is
  // sent.
  const std::string ticket = session_->userdata()->ticket.value_or("");
  ASSERT_FALSE(ticket.empty());
  // The test polls the core for up to 20000 until it reports whoami_state 1028. Only after that
  // does tick 5 run, so the tick sees what the core made of the scripted heartbeat reply.
  ASSERT_TRUE(RunUntil(
      [&] {
        const auto reply = HVXHalvar::getPortalSessionInfo(true);
        return reply && HVDictionaryKit::dictionaryIntegerForKey(*reply, "whoami_state") == 1028;
      },
      20000));
  TickAt(5);
  // On that tick the session logs itself out. The state goes to 0, the alert is shown, the
  // counters and uid are reset, and a second online notice follows, while no status notice is ever
  // posted.
  EXPECT_EQ(session_->state(), 0u);
  EXPECT_TRUE(ui_->Saw("alert:用户已下线|"));
  EXPECT_EQ(notices_->Count(kHVXNotifySessionObjectStatus), 0);
  EXPECT_EQ(notices_->Count(kHVXNotifySessionObjectOnline), 2) << "login and logout";
  EXPECT_EQ(session_->seconds(), 0u);
  EXPECT_EQ(session_->upBytes(), 0u);
  EXPECT_EQ(session_->downBytes(), 0u);
  EXPECT_EQ(session_->userdata()->uid, 0);
  ASSERT_TRUE(RunUntil([&] { return !FramesOf("0x02000207").empty(); }, 15000));
  // The logout frame is sent after the state change and must carry the ticket from the login.
  EXPECT_EQ(hv_json_get_str(FramesOf("0x02000207").back(), "ticket"), ticket);
  EXPECT_TRUE(RunUntil([&] { return WhoamiCode() == kNoUserOnline; }));
}

TEST_F(SessionModelIntegration, LogoutSendsTheOldTicketAboutASecondLaterAndOnlyOnce) {
  Script();
  LoginThroughShell();
  const std::string ticket = session_->userdata()->ticket.value_or("");
  std::atomic<bool> done{false};
  const auto start = std::chrono::steady_clock::now();
  // While online, the call returns true. It clears the state and uid, stops the tunnel and posts
  // the online notice before returning. The completion waits for the delayed half.
  EXPECT_TRUE(session_->logoutAndComplition([&] { done = true; }));
  EXPECT_EQ(session_->state(), 0u);
  EXPECT_EQ(session_->userdata()->uid, 0);
  EXPECT_EQ(tunnel_->stops.load(), 1);
  EXPECT_EQ(notices_->Count(kHVXNotifySessionObjectOnline), 2);
  ASSERT_TRUE(RunUntil([&] { return done.load(); }, 15000));
  // The 950 lower bound leaves slack around the one-second delay of the frame.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
  ASSERT_TRUE(RunUntil([&] { return !FramesOf("0x02000207").empty(); }));
  ASSERT_EQ(FramesOf("0x02000207").size(), 1u);
  EXPECT_EQ(hv_json_get_str(FramesOf("0x02000207")[0], "ticket"), ticket);
  EXPECT_EQ(WhoamiCode(), kNoUserOnline);
  // Host, port and credentials stay for the next login.
  EXPECT_EQ(session_->vpn_user(), "alice");

  // Offline: the completion runs at once and nothing is sent.
  bool ran = false;
  // Offline, the call returns false and runs the completion before it returns. RunFor(1500)
  // outlasts the one-second delay, showing that no late frame or second tunnel stop follows.
  EXPECT_FALSE(session_->logoutAndComplition([&] { ran = true; }));
  EXPECT_TRUE(ran);
  RunFor(1500);
  EXPECT_EQ(FramesOf("0x02000207").size(), 1u);
  EXPECT_EQ(tunnel_->stops.load(), 1);
}

TEST_F(SessionModelIntegration, AReloginWithinTheLogoutDelayStaysOnline) {
  // The logout's delayed half waits 5 s here, so that the new login lands inside it.
  session_->setTimeScaleForTesting(5);
  Script();
  LoginThroughShell();
  const std::string first = session_->userdata()->ticket.value_or("");
  // LogoutBlock logs out without asking for an online notice, so the count stays at the login's 1.
  shell_->LogoutBlock();
  EXPECT_EQ(session_->state(), 0u);
  EXPECT_EQ(notices_->Count(kHVXNotifySessionObjectOnline), 1) << "the block asks for no notice";
  LoginThroughShell();
  // No logout is done yet right after the relogin, so the second login landed while the delayed
  // half of the logout was still waiting.
  ASSERT_EQ(shell_->logouts_done.load(), 0) << "the login came after the delayed half";
  ASSERT_TRUE(RunUntil([&] { return shell_->logouts_done.load() == 1; }, 15000));
  // The old ticket went to the gateway, and the core kept the new login.
  ASSERT_FALSE(FramesOf("0x02000207").empty());
  EXPECT_EQ(hv_json_get_str(FramesOf("0x02000207").back(), "ticket"), first);
  // Once the old ticket has been sent, the core still reports a user online. The delayed half did
  // not take the newer login offline.
  EXPECT_EQ(WhoamiCode(), 0);
  EXPECT_EQ(session_->state(), kHVXSessionOnline);
}

TEST_F(SessionModelIntegration, OnlyAUidAboveZeroGoesOnlineAndCredentialsAreKeptWhenMissing) {
  struct Case {
    const char* what;
    int64_t uid;
  } offline_cases[] = {{"uid 0", 0}, {"uid below 0", -3}};
  for (const Case& c : offline_cases) {
    SCOPED_TRACE(c.what);
    // A uid of 0 or below leaves the session offline. It also keeps nothing of the credentials:
    // the user stays empty, nothing is launched and no notice is posted.
    session_->setUserDataUserinfo(Userdata(c.uid, "127.0.0.1", Port()), Credentials("eve", "x"));
    EXPECT_EQ(session_->state(), 0u);
    EXPECT_EQ(session_->vpn_user(), "");
    EXPECT_EQ(session_->launchOnceWhenLogin(), 0u);
    EXPECT_EQ(notices_->Count(kHVXNotifySessionObjectOnline), 0);
    EXPECT_EQ(WhoamiCode(), kNoUserOnline);
  }
  session_->setUserDataUserinfo(Userdata(7, "127.0.0.1", Port()), Credentials("carol", "pw-c"));
  EXPECT_EQ(session_->state(), kHVXSessionOnline);
  EXPECT_TRUE(RunUntil([&] { return WhoamiCode() == 0; }));
  session_->logout();
  // Logging in again with null credentials keeps carol's user and password from the login before
  // the logout.
  session_->setUserDataUserinfo(Userdata(8, "127.0.0.1", Port()), nullptr);
  EXPECT_EQ(session_->vpn_user(), "carol");
  EXPECT_EQ(session_->vpn_pass(), "pw-c");
}

TEST_F(SessionModelIntegration, TheTunnelStartsOnceForTheFirstFullTunnelService) {
  struct Case {
    const char* what;
    std::vector<int64_t> access;
    int starts;
  } cases[] = {
      {"two services of access 1", {0, 1, 1}, 1},
      {"none of access 1", {0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture is shared by both cases, so the counter is reset each time.
    tunnel_->starts = 0;
    auto data = Userdata(9, "127.0.0.1", Port());
    for (size_t i = 0; i < c.access.size(); ++i) {
      auto service = std::make_shared<HVServiceInfo>();
      service->svcid = static_cast<int64_t>(i + 1);
      service->access = c.access[i];
      data->services.push_back(service);
    }
    session_->setUserDataUserinfo(data, nullptr);
    // The start runs on the pool; a marker task queued behind it on the same pool has run
    // once the start would have.
    std::atomic<bool> marker{false};
    HVDispatch::async([&] { marker = true; });
    // Waiting for starts >= 0 alone would end at once in the second case. The marker makes the
    // wait last until the pool has passed the start, and RunFor(100) then gives a stray second
    // start time to show.
    ASSERT_TRUE(RunUntil([&] { return marker.load() && tunnel_->starts.load() >= c.starts; }));
    RunFor(100);
    EXPECT_EQ(tunnel_->starts.load(), c.starts);
    std::atomic<bool> done{false};
    // Each case logs out and waits for the completion, so the next case logs in afresh and no
    // delayed logout lands inside it.
    session_->logoutAndComplition([&] { done = true; });
    ASSERT_TRUE(RunUntil([&] { return done.load(); }, 15000));
  }
}

TEST_F(SessionModelIntegration, TheLoginCheckComparesHostAndPortOnly) {
  int calls = 0;
  bool asked = false;
  // The block records how often it ran and the flag it got. The cases below show the flag is true
  // exactly when the check returns false.
  auto block = [&](bool need) {
    ++calls;
    asked = need;
  };
  const HVJSON same = HVJSON({{"vpn_host", "127.0.0.1"}, {"vpn_port", "443"}});
  // Offline, the check returns false without calling the block.
  EXPECT_FALSE(session_->checkIsOnlineWithLoginParamsNeedSwitchAccountLogin(same, block));
  EXPECT_EQ(calls, 0) << "offline: the block is not called";

  // The session holds port 443 as a number, while the requests carry it as text. "443" matches;
  // "8443" and a missing port do not.
  session_->setUserDataUserinfo(Userdata(3, "127.0.0.1", 443), Credentials("alice", "pw"));
  struct Case {
    const char* what;
    HVJSON params;
    bool online;
  } cases[] = {
      {"same host and \"443\"", same, true},
      {"another user on the same gateway",
       HVJSON({{"vpn_host", "127.0.0.1"}, {"vpn_port", "443"}, {"vpn_user", "mallory"}}), true},
      {"another host", HVJSON({{"vpn_host", "127.0.0.2"}, {"vpn_port", "443"}}), false},
      {"another port", HVJSON({{"vpn_host", "127.0.0.1"}, {"vpn_port", "8443"}}), false},
      {"no port", HVJSON({{"vpn_host", "127.0.0.1"}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    calls = 0;
    EXPECT_EQ(session_->checkIsOnlineWithLoginParamsNeedSwitchAccountLogin(c.params, block),
              c.online);
    // Online, the block runs once per check. The user in the parameters plays no part: mallory on
    // the same host and port counts as online.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(asked, !c.online);
  }
}

TEST_F(SessionModelIntegration, TunnelNoticesSetTheTunnelBitOnlyForNumbers) {
  // A login without credentials is enough for the session to listen to tunnel notices.
  session_->setUserDataUserinfo(Userdata(3, "127.0.0.1", Port()), nullptr);
  struct Case {
    const char* what;
    HVJSON object;
    uint64_t state;
    int notices;
  } cases[] = {
      {"up", HVJSON(true), 3, 1},
      {"a text changes nothing", HVJSON("0"), 3, 1},
      {"down as the number 0", HVJSON(0), 1, 2},
      {"a dictionary changes nothing", HVJSON({{"up", 1}}), 1, 2},
      {"up as the number 1", HVJSON(1), 3, 3},
      {"down", HVJSON(false), 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HVNotificationCenter::defaultCenter().post(kHVXNotifyTopicTunnel, c.object);
    EXPECT_EQ(session_->state(), c.state);
    EXPECT_EQ(notices_->Count(kHVXNotifySessionObjectTunnel), c.notices);
  }
  // Offline nobody listens.
  session_->logout();
  HVNotificationCenter::defaultCenter().post(kHVXNotifyTopicTunnel, HVJSON(true));
  EXPECT_EQ(session_->state(), 0u);
  EXPECT_EQ(notices_->Count(kHVXNotifySessionObjectTunnel), 4);
}

TEST_F(SessionModelIntegration, PasswordOptionsAndTheOperationsNothingCalls) {
  auto data = Userdata(3, "127.0.0.1", 8443);
  session_->setUserDataUserinfo(data, nullptr);
  // With no extra values, the options hold the host, the port as text, a default policy, no auth
  // tracks, and "NO" for both flags.
  HVXPasswordOptions plain = session_->passwordOptions();
  EXPECT_EQ(plain.vpn_host, "127.0.0.1");
  EXPECT_EQ(plain.vpn_port, "8443");
  EXPECT_EQ(plain.policy, HVPasswordPolicy());
  EXPECT_TRUE(plain.auth_tracks.empty());
  EXPECT_EQ(plain.initialization, "NO");
  EXPECT_EQ(plain.succeeded_close, "NO");
  EXPECT_EQ(session_->fetchLastErrCode(), 0);

  session_->logout();
  HVPasswordPolicy policy;
  policy.minLen = 10;
  auto item = std::make_shared<HVXAuthTrackItem>();
  item->key = "11-0";
  auto extra = Userdata(4, "127.0.0.1", 443);
  // These keys are what passwordOptions and fetchLastErrCode read back below.
  extra->setExtraValueForKey(policy, std::string("pass_policy"));
  extra->setExtraValueForKey(HVXAuthRecord::TrackList{item}, std::string("auth_tracks"));
  extra->setExtraValueForKey(int64_t{0x0200041E}, std::string("last_errcode"));
  session_->setUserDataUserinfo(extra, nullptr);
  const HVXPasswordOptions options = session_->passwordOptions();
  EXPECT_EQ(options.policy.minLen, 10);
  ASSERT_EQ(options.auth_tracks.size(), 1u);
  EXPECT_EQ(options.auth_tracks[0]->key, "11-0");
  EXPECT_EQ(session_->fetchLastErrCode(), 0x0200041E);
  EXPECT_EQ(session_->fetchLastErrCode(), 0) << "the first fetch resets it";

  // The system proxy cannot be switched here, online or not.
  EXPECT_EQ(session_->toggleSystemProxy(), 0);
  EXPECT_EQ(session_->sysProxyState(), 0);
  std::optional<std::string> detected;
  // detectAndComplition is static. Its completion must run on the main thread, and here it gets an
  // empty text.
  HVXSessionModel::detectAndComplition([&](const std::string& text) {
    EXPECT_TRUE(HVDispatch::isMainThread());
    detected = text;
  });
  ASSERT_TRUE(RunUntil([&] { return detected.has_value(); }));
  EXPECT_EQ(*detected, "");
}

TEST_F(SessionModelIntegration, TheTreeIsBuiltAtLoginAndBookmarksChangeOnlyTheirEntries) {
  // The bookmark is added while offline, before any login. The comment below shows it is stored
  // and loaded again at login.
  session_->addBookmarkTitleUrl("Wiki", "wiki.corp");
  auto data = Userdata(3, "127.0.0.1", Port());
  for (int64_t id : {21, 22}) {
    auto service = std::make_shared<HVServiceInfo>();
    service->svcid = id;
    service->name = "svc" + std::to_string(id);
    data->services.push_back(service);
  }
  const std::shared_ptr<HVXTreeNode> before = session_->treeRoot();
  session_->setUserDataUserinfo(data, nullptr);
  const std::shared_ptr<HVXTreeNode> root = session_->treeRoot();
  EXPECT_NE(root, before) << "a login publishes a new tree";
  auto types = [&] {
    std::vector<int64_t> out;
    for (const auto& child : root->children) out.push_back(child->type);
    return out;
  };
  // The bookmark was loaded from the file at the login.
  EXPECT_EQ(types(), (std::vector<int64_t>{2, 2, 4, 5}));
  const auto first_service = root->children[0];
  // Adding a bookmark while online changes the published root in place. A new bookmark entry goes
  // before the add entry, and the service nodes stay the same objects.
  session_->addBookmarkTitleUrl("Mail", "https://mail.corp");
  EXPECT_EQ(types(), (std::vector<int64_t>{2, 2, 4, 4, 5}));
  EXPECT_EQ(root->children[0], first_service) << "the services stay as built";
  EXPECT_EQ(root->children[3]->title, "Mail");
  // Index 0 is the first bookmark, "Wiki", so "Mail" remains.
  ASSERT_TRUE(session_->removeBookmarkAtIndex(0));
  EXPECT_EQ(types(), (std::vector<int64_t>{2, 2, 4, 5}));
  // A logout keeps the tree.
  session_->logout();
  EXPECT_EQ(session_->treeRoot(), root);
}

TEST_F(SessionModelIntegration, TheTimerRunsWhileOnlineOnly) {
  // The 20 interval and no test clock let the session's own timer drive the ticks instead of
  // TickAt.
  session_->setTimerIntervalForTesting(std::chrono::milliseconds(20));
  session_->setClockForTesting(nullptr);
  session_->setUserDataUserinfo(Userdata(3, "127.0.0.1", Port()), nullptr);
  ASSERT_TRUE(
      RunUntil([&] { return session_->hasTimer() && session_->ticksDoneForTesting() >= 3; }));
  std::atomic<bool> done{false};
  session_->logoutAndComplition([&] { done = true; });
  ASSERT_TRUE(RunUntil([&] { return !session_->hasTimer(); }));
  const uint64_t ticks = session_->ticksDoneForTesting();
  ASSERT_TRUE(RunUntil([&] { return done.load(); }, 15000));
  // A tick already running when the timer went may still finish, hence the allowance of one.
  EXPECT_LE(session_->ticksDoneForTesting(), ticks + 1) << "at most a tick already under way";
}

}  // namespace
