// The login model's answers that need no gateway: the server chooser, the password-or-QR
// switch and the two update checks through the interface's port.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/control/hvx_ui_port.h"
#include "app/control/login/hvx_auth_model.h"
#include "app/control/session/hvx_halvar.h"
#include "client/broker/gateway/hv_broker_rsp.h"
#include "client/kits/hv_bundle_info.h"
#include "client/models/hv_user_info.h"
#include "tests/support/hv_main_queue_test.h"

namespace {

// Builds a server with only its ids, sub_type and sub_qrcode set. Every other field keeps its
// default. With the defaults of 0, the QR test treats the server as a password server that offers
// no QR code.
std::shared_ptr<HVAuthServerInfo> Server(int64_t authid, int64_t sub_id, uint64_t sub_type = 0,
                                         uint64_t sub_qrcode = 0) {
  auto server = std::make_shared<HVAuthServerInfo>();
  server->authid = authid;
  server->sub_id = sub_id;
  server->sub_type = sub_type;
  server->sub_qrcode = sub_qrcode;
  return server;
}

// The server list is moved into the portal, and auth_hidden becomes its authHidden mode. The
// chooser test uses three modes: 0, 1 and 2.
std::shared_ptr<HVPortalInfo> Portal(int64_t auth_hidden, HVPortalInfo::AuthServerList servers) {
  auto portal = std::make_shared<HVPortalInfo>();
  portal->authHidden = auth_hidden;
  portal->authServers = std::move(servers);
  return portal;
}

// Every test gets a record whose gateway is fd00::5 on port 4433, and a model built on that
// record. The upgrade test expects "[fd00::5] 4433" from these values. The prefill test compares
// the record's host against "fd00::5". If these values change, both expectations must change with
// them.
class AuthModelTest : public hvtest::MainQueueTest {
 protected:
  void SetUp() override {
    MainQueueTest::SetUp();
    record_ = std::make_shared<HVXAuthRecord>();
    record_->setVpn_host("fd00::5");
    record_->setVpn_port(4433);
    model_ = HVXAuthModel::create(record_);
  }
  void TearDown() override {
    // The model is released before the main-queue base is torn down, which is the reverse of the
    // order in SetUp.
    model_.reset();
    MainQueueTest::TearDown();
  }
  std::shared_ptr<HVXAuthRecord> record_;
  std::shared_ptr<HVXAuthModel> model_;
};

// Mode 2 hides the chooser only when the current server's authid is 0 or equals its sub_id. For
// example, (4,5) is shown and (0,9) is hidden. Mode 0 hides it only for a single server, and mode
// 1 always shows it. Without a portal or a current server, the chooser is always shown.
TEST_F(AuthModelTest, ServerChooserIsHiddenOnlyForTheGatewaysOwnServer) {
  struct Case {
    const char* what;
    bool portal;
    int64_t auth_hidden;
    size_t servers;
    int64_t authid, sub_id;  // of the current server; authid -1: no chain
    bool hidden;
  } cases[] = {
      {"no portal answer", false, 2, 1, 4, 4, false},
      {"no current server", true, 2, 1, -1, 0, false},
      {"authid apart from its sub id", true, 2, 1, 4, 5, false},
      {"always hidden", true, 2, 3, 4, 4, true},
      {"always hidden, authid 0", true, 2, 3, 0, 9, true},
      {"hidden for a single server", true, 0, 1, 4, 4, true},
      {"shown for two servers", true, 0, 2, 4, 4, false},
      {"always shown", true, 1, 1, 4, 4, false},
  };
  // cleanup() clears the chain and the portal, so no case sees the server of the case before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model_->cleanup();
    HVPortalInfo::AuthServerList servers;
    // The listed servers have ids 10+i and 20+i, which never match the current server. This shows
    // that hiding depends only on the mode, the list size and the current server's own ids.
    for (size_t i = 0; i < c.servers; ++i) servers.push_back(Server(10 + i, 20 + i));
    model_->setPortalInfo(c.portal ? Portal(c.auth_hidden, servers) : nullptr);
    if (c.authid >= 0) {
      // An authid of -1 adds no chain element, and this gives the "no current server" case.
      model_->addAuthChainElement(HVUserInfo::userinfoWithAuthSvr(Server(c.authid, c.sub_id)));
    }
    EXPECT_EQ(model_->authHidden(), c.hidden);
  }
}

// In the list 3, 7, 7, 9, asking for id 7 lands on index 1 and never on index 2. Asking for id 4,
// or asking without a portal, leaves authIndex at -1 and the chain empty.
TEST_F(AuthModelTest, SelectByIdTakesTheFirstServerWithThatId) {
  struct Case {
    const char* what;
    bool portal;
    int64_t id;
    int64_t index;  // authIndex afterwards
  } cases[] = {
      {"first of two with the id", true, 7, 1},
      {"the last server", true, 9, 3},
      {"an id no server has", true, 4, -1},
      {"no portal answer", false, 7, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model_->cleanup();
    model_->setPortalInfo(
        c.portal ? Portal(0, {Server(3, 31), Server(7, 71, 5), Server(7, 72), Server(9, 91, 12)})
                 : nullptr);
    model_->selectAuthByID(c.id);
    EXPECT_EQ(model_->authIndex(), c.index);
    // A successful choice replaces the chain with exactly the chosen server.
    EXPECT_EQ(model_->chain().size(), c.index < 0 ? 0u : 1u);
    if (c.index >= 0) {
      EXPECT_EQ(model_->current(), model_->portalInfo()->authServers[c.index]);
      // The factor comes from the chosen server's own fields. For example, id 7 picks the server
      // with sub_type 5.
      EXPECT_EQ(model_->factor(), model_->factorWithAuthServer(*model_->current()));
    }
  }
  // Choosing the chosen server again leaves the chain as it is.
  model_->cleanup();
  model_->setPortalInfo(Portal(0, {Server(3, 31), Server(7, 71)}));
  model_->selectAuthByID(7);
  const auto head = model_->chain().front();
  model_->selectAuthByID(7);
  // Index 1 is the server already chosen, so this call must keep the same head object and must not
  // add a second element.
  model_->selectAuthAtIndex(1);
  ASSERT_EQ(model_->chain().size(), 1u);
  EXPECT_EQ(model_->chain().front(), head);
  // An empty server list chooses nothing.
  model_->setPortalInfo(Portal(0, {}));
  model_->selectAuthByID(3);
  // The new portal has an empty list, so nothing matches id 3. authIndex keeps the 1 from the
  // earlier choice rather than going back to -1.
  EXPECT_EQ(model_->authIndex(), 1);
}

TEST_F(AuthModelTest, QRSwitchOnlyForAServerOfferingQRAsAnAlternative) {
  // The reload that follows a switch is held back past the end of the test.
  model_->setTimeScaleForTesting(1000.0);
  // The switch happens only for sub_type 0 with sub_qrcode 1, where QR comes first and the switch
  // falls back to the password. sub_qrcode 2, sub_type 18 and the case with no QR all keep their
  // factor.
  struct Case {
    const char* what;
    int64_t sub_type, sub_qrcode;
    uint64_t before, after;
  } cases[] = {
      {"QR offered beside the password", 0, 1, kHVXFactorQRCode, kHVXFactorPassword},
      {"QR only", 0, 2, kHVXFactorQRCode, kHVXFactorQRCode},
      {"a QR server", 18, 1, kHVXFactorQRCode, kHVXFactorQRCode},
      {"no QR", 0, 0, kHVXFactorPassword, kHVXFactorPassword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model_->cleanup();
    // Both flags are set before the server is added, so every case starts from the same state. A
    // server that offers QR therefore opens on the QR factor.
    model_->setQrcodePreferential(true);
    model_->setQrcodePushEnable(true);
    model_->addAuthChainElement(
        HVUserInfo::userinfoWithAuthSvr(Server(1, 11, c.sub_type, c.sub_qrcode)));
    ASSERT_EQ(model_->factor(), c.before);
    model_->qrcodeSwitchFactor();
    EXPECT_EQ(model_->factor(), c.after);
    const bool switched = c.before != c.after;
    // A switch away from QR clears both flags. A case without a switch must leave both of them
    // true.
    EXPECT_EQ(model_->qrcodePreferential(), !switched);
    EXPECT_EQ(model_->qrcodePushEnable(), !switched) << "leaving the QR code ends push mode";
    if (switched) {
      // And back: QR is preferred again, push mode stays off.
      model_->qrcodeSwitchFactor();
      EXPECT_EQ(model_->factor(), kHVXFactorQRCode);
      EXPECT_TRUE(model_->qrcodePreferential());
      EXPECT_FALSE(model_->qrcodePushEnable());
    }
  }
  // Without a current server nothing changes.
  model_->cleanup();
  model_->qrcodeSwitchFactor();
  // With no chain there is no current server, so the factor stays password and the switch does
  // nothing.
  EXPECT_EQ(model_->factor(), kHVXFactorPassword);
}

// What the login panel shows in its fields for the current server.
TEST_F(AuthModelTest, PrefillsFollowTheFactorAndTheSavedItemOfThisGateway) {
  // Each case sets up a saved login for this very server. Only a password server whose record
  // gateway matches the model's shows the saved login. Certificate servers show nothing. The SMS
  // case (9) shows code_target. Kinds 25 and 12 show sub_uname. A carried login shows carry_uname,
  // plus carry_passw when carry is 2, in place of the saved pair.
  struct Case {
    const char* what;
    uint64_t sub_type;
    const char* sub_uname;
    const char* code_target;
    uint64_t carry;
    bool this_gateway;  // the record's gateway is the model's
    const char* username;
    const char* password;
  } cases[] = {
      {"password, saved here", 0, "", "", 0, true, "saved-user", "saved-pw"},
      {"password, saved for another gateway", 0, "", "", 0, false, "", ""},
      {"certificate file", 5, "", "", 0, true, "", ""},
      {"SMS code: the phone", 9, "fixed", "13800000000", 0, true, "13800000000", ""},
      {"code of kind 25: the gateway's user", 25, "fixed", "13800000000", 0, true, "fixed", ""},
      {"token: the gateway's user", 12, "tok", "", 0, true, "tok", ""},
      {"carried user and password", 20, "", "", 2, true, "carol", "carried"},
      {"carried user only", 20, "", "", 1, true, "carol", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = Server(1, 11, c.sub_type);
    server->sub_uname = c.sub_uname;
    server->code_target = c.code_target;
    server->carry = c.carry;
    if (c.carry != 0) server->carry_uname = "carol";
    if (c.carry == 2) server->carry_passw = "carried";
    // The saved item is keyed from this server, so every case has a saved login that would match
    // it.
    auto item = HVXAuthTrackItem::itemWithAuth(server.get());
    item->username = "saved-user";
    item->password = "saved-pw";
    const HVXAuthRecord::TrackList saved{item};
    // The saved items are replaced on each pass, so only this case's item exists.
    record_->updateTrackItemsAutoLogin(&saved, true);
    // "other.test" differs from the fixture's fd00::5, so in that case the saved pair must not be
    // used.
    record_->setVpn_host(c.this_gateway ? "fd00::5" : "other.test");
    // cleanup() runs after the record has been changed and before the server is added, so the
    // prefill is computed against this case's record.
    model_->cleanup();
    model_->addAuthChainElement(HVUserInfo::userinfoWithAuthSvr(server));
    EXPECT_EQ(model_->username(), c.username);
    EXPECT_EQ(model_->password(), c.password);
  }
}

// A password answer asks for the sheet only with the gateway's data; without it, it is a
// failure with the gateway's text.
TEST(AuthAnswerTest, PasswordAnswersNeedTheGatewaysData) {
  // With data, one code takes its text from error_message and another builds its text from
  // pass_error_lefts ("3"). Without data, that second code reports 0, and every other code carries
  // the response's message instead.
  struct Case {
    int64_t code;
    bool data;
    HVXAuthModel::AuthAnswer::Kind kind;
    const char* text;  // the failure text
  } cases[] = {
      {0, true, HVXAuthModel::AuthAnswer::kPassed, ""},
      {0x0200041A, true, HVXAuthModel::AuthAnswer::kPasswordTrack, ""},
      {0x0200041C, true, HVXAuthModel::AuthAnswer::kPasswordTrack, ""},
      {0x0200041E, true, HVXAuthModel::AuthAnswer::kPasswordTrack, ""},
      {0x02000429, true, HVXAuthModel::AuthAnswer::kPasswordTrackContinue, ""},
      {0x020004AB, true, HVXAuthModel::AuthAnswer::kFailed, "登录失败： ask the admin"},
      {0x020004C8, true, HVXAuthModel::AuthAnswer::kFailed,
       "登录失败： 密码错误，你还有 3 次输入机会"},
      {0x0200041A, false, HVXAuthModel::AuthAnswer::kFailed, "登录失败： gateway says"},
      {0x0200041C, false, HVXAuthModel::AuthAnswer::kFailed, "登录失败： gateway says"},
      {0x0200041E, false, HVXAuthModel::AuthAnswer::kFailed, "登录失败： gateway says"},
      {0x02000429, false, HVXAuthModel::AuthAnswer::kFailed, "登录失败： gateway says"},
      {0x020004AB, false, HVXAuthModel::AuthAnswer::kFailed, "登录失败： gateway says"},
      {0x020004C8, false, HVXAuthModel::AuthAnswer::kFailed,
       "登录失败： 密码错误，你还有 0 次输入机会"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << c.code << (c.data ? " with" : " without") << " data");
    // Only a nonzero code carries the message "gateway says". Code 0 has none, and its expected
    // text is empty.
    HVBrokerRsp rsp(c.code,
                    c.code != 0 ? std::optional<std::string>("gateway says") : std::nullopt);
    if (c.data) {
      // The data is a user record parsed from JSON that holds uid, pass_error_lefts and
      // error_message.
      rsp.data = HVUserInfo::userinfoWithBrokerRsp(
          HVJSON(HVJSONObject{{"uid", HVJSON("1")},
                              {"pass_error_lefts", HVJSON("3")},
                              {"error_message", HVJSON("ask the admin")}}));
    }
    const HVXAuthModel::AuthAnswer answer = HVXAuthModel::readAuthAnswer(rsp);
    EXPECT_EQ(answer.kind, c.kind);
    EXPECT_EQ(answer.text, c.text);
    // Every answer that does not pass keeps the response's code as its errcode.
    if (c.kind != HVXAuthModel::AuthAnswer::kPassed) {
      EXPECT_EQ(answer.errcode, c.code);
    }
  }
}

// What the update checker of the interface was asked; checkVersion answers with its script.
class UpgradePort : public HVXUIPort {
 public:
  // Returning the default text makes the expected failure texts equal the built-in defaults.
  std::string textForKey(const std::string&, const std::string& chinese_default) override {
    return chinese_default;
  }
  HVJSON errorMessages() override { return HVJSONArray(); }
  std::string appTitle() override { return "t"; }
  void checkFromGatewayWithUpdateInfo(const HVJSON& info) override { offered.push_back(info); }
  // The port records the gateway it was asked about, then always answers once with false. It
  // answers with true only when an answer is set. The model must not complete on the false call,
  // because a port with no answer is expected to give zero completions.
  void checkVersion(const std::string& host, int64_t port, CheckVersionBlock block) override {
    asked = host + " " + std::to_string(port);
    block(false, HVJSON());
    if (answer) block(true, *answer);
  }
  std::vector<HVJSON> offered;
  std::string asked;
  std::optional<HVJSON> answer;  // none: the check never ends
};

class AuthModelUpgradeTest : public AuthModelTest {
 protected:
  // The port and the console sink are global. TearDown clears both so that no other test sees this
  // fixture's port or console lines.
  void SetUp() override {
    AuthModelTest::SetUp();
    port_ = std::make_shared<UpgradePort>();
    HVXUIPort::setShared(port_);
    HVXHalvar::setConsoleSink([this](const std::string& line) { console_.push_back(line); });
  }
  void TearDown() override {
    HVXHalvar::setConsoleSink(nullptr);
    HVXUIPort::setShared(nullptr);
    AuthModelTest::TearDown();
  }
  std::shared_ptr<UpgradePort> port_;
  std::vector<std::string> console_;
};

TEST_F(AuthModelUpgradeTest, ThePortalsAnnouncedUpdateGoesToTheChecker) {
  struct Case {
    const char* what;
    const char* host;
    int64_t port;
    const char* info;     // the portal's upgrade keys
    const char* offered;  // what the checker gets; "" nothing
  } cases[] = {
      {"no update", "gw.test", 443, R"({"client_upgrade": 0, "client_download": "/d"})", ""},
      {"no upgrade keys", "gw.test", 443, R"({})", ""},
      {"a path on an IPv6 gateway", "fd00::1", 8443,
       R"({"client_upgrade": "1", "download_type": 0, "client_download": "dl/x.pkg"})",
       R"({"client_download": "https://[fd00::1]:8443/dl/x.pkg", "client_upgrade": 1, )"
       R"("download_type": 0})"},
      {"an address elsewhere, mandatory", "10.0.0.1", 443,
       R"({"client_upgrade": 2, "download_type": 1, "client_download": "https://cdn/x"})",
       R"({"client_download": "https://cdn/x", "client_upgrade": 2, "download_type": 1})"},
      {"an unknown kind of update", "10.0.0.1", 443,
       R"({"client_upgrade": 7, "client_download": "/d", "client_version": "2.0"})",
       R"({"client_download": "https://10.0.0.1:443/d", "client_upgrade": 0, )"
       R"("client_version": "2.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    port_->offered.clear();
    auto portal = std::make_shared<HVPortalInfo>();
    portal->upgradeInfo = HVJSON::parse(c.info);
    HVBrokerRsp rsp(0, std::nullopt);
    rsp.host = c.host;
    rsp.port = c.port;
    rsp.data = portal;
    int completions = 0;
    model_->doUpgradeWithPortalRspComplection(rsp, [&] { ++completions; });
    EXPECT_EQ(completions, 1);
    if (*c.offered == '\0') {
      EXPECT_TRUE(port_->offered.empty());
    } else {
      ASSERT_EQ(port_->offered.size(), 1u);
      // The expected strings list their keys in sorted order, so they rely on hv_json_dump writing
      // keys in that order.
      EXPECT_EQ(hv_json_dump(port_->offered[0]), c.offered);
    }
  }
}

// An offer is made only when the manifest names this bundle, has a trackViewUrl, and has a version
// not older than the bundle's. An equal version is offered too. upgrade_message is the
// releaseNotes, or the changes when the notes are empty.
TEST_F(AuthModelUpgradeTest, ANewerBuildInTheManifestIsOfferedAsAnUpdate) {
  const std::string me = HV_BUNDLE_IDENTIFIER;
  struct Case {
    const char* what;
    std::optional<HVJSON> answer;
    const char* offered;  // "" nothing
  } cases[] = {
      {"newer, with release notes",
       HVJSON(HVJSONObject{{"version", "9.1"},
                           {"package_name", me},
                           {"trackViewUrl", "https://gw/x.dmg"},
                           {"releaseNotes", "notes"},
                           {"changes", "c"}}),
       R"({"client_download": "https://gw/x.dmg", "client_upgrade": 1, "client_version": "9.1", )"
       R"("download_type": 0, "package_name": ")" HV_BUNDLE_IDENTIFIER
       R"(", "upgrade_message": "notes"})"},
      {"the same version, changes only",
       HVJSON(HVJSONObject{{"version", HV_BUNDLE_VERSION},
                           {"package_name", me},
                           {"trackViewUrl", "u"},
                           {"releaseNotes", ""},
                           {"changes", "c"}}),
       R"({"client_download": "u", "client_upgrade": 1, "client_version": ")" HV_BUNDLE_VERSION
       R"(", "download_type": 0, "package_name": ")" HV_BUNDLE_IDENTIFIER
       R"(", "upgrade_message": "c"})"},
      {"older",
       HVJSON(HVJSONObject{{"version", "0.1"}, {"package_name", me}, {"trackViewUrl", "u"}}), ""},
      {"another program",
       HVJSON(HVJSONObject{{"version", "9.1"}, {"package_name", "x"}, {"trackViewUrl", "u"}}), ""},
      {"no download", HVJSON(HVJSONObject{{"version", "9.1"}, {"package_name", me}}), ""},
      {"no version", HVJSON(HVJSONObject{{"package_name", me}, {"trackViewUrl", "u"}}), ""},
      {"nothing found", HVJSON(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    port_->offered.clear();
    console_.clear();
    port_->answer = c.answer;
    int completions = 0;
    model_->doUpgradeCheckWithComplection([&] { ++completions; });
    // The check goes to the record's gateway, with the IPv6 host in brackets and the record's
    // port.
    EXPECT_EQ(port_->asked, "[fd00::5] 4433");
    EXPECT_EQ(completions, 1);
    ASSERT_EQ(console_.size(), 1u);
    // The single console line must start with "[update] info = " and must not contain the
    // manifest's download URL.
    EXPECT_EQ(console_[0].rfind("[update] info = ", 0), 0u) << console_[0];
    EXPECT_EQ(console_[0].find("gw/x.dmg"), std::string::npos) << "manifest values stay out";
    if (*c.offered == '\0') {
      EXPECT_TRUE(port_->offered.empty());
    } else {
      ASSERT_EQ(port_->offered.size(), 1u);
      EXPECT_EQ(hv_json_dump(port_->offered[0]), c.offered);
    }
  }
  // A check that never ends never runs the completion; the plain port ends at once.
  port_->answer.reset();
  int completions = 0;
  model_->doUpgradeCheckWithComplection([&] { ++completions; });
  // Without an answer, the port only makes its false call, so the completion never runs.
  EXPECT_EQ(completions, 0);
  HVXUIPort::setShared(nullptr);
  // With no shared port, the check completes at once.
  model_->doUpgradeCheckWithComplection([&] { ++completions; });
  EXPECT_EQ(completions, 1);
}

}  // namespace
