// Opening services against the real core and the test gateway (web sign-on URL and portal
// sign-on ticket), the jump policy of the first launch, and the bookmark file read back by
// python3's plistlib.
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app_control_session/hvx_session_fixture.h"
#include "tests/support/hv_main_queue_test.h"

namespace {

using hvtest::SessionFixture;

// The toast expected when an access-1 service is launched with the tunnel down, with or without
// sign-on.
constexpr const char* kFail1 = "toast:网络故障，请检查网络信息\n您也可尝试重新登录";
// The overlay shown in a real window while a launch waits on the gateway; window_ makes it
// "window:".
constexpr const char* kHud = "hud:window:正在启动服务";

// id defaults to 12, the service_id that the web sign-on case expects in its request.
std::shared_ptr<HVServiceInfo> Service(const char* name, const char* url, int64_t access,
                                       int64_t sso, int64_t id = 12) {
  auto service = HVServiceInfo::bookmarkWithIdTitleUrl(id, name, url);
  service->access = access;
  service->sso_type = sso;
  return service;
}

// Puts the service's own account under "sso_username" and "sso_password"; the portal test expects
// it used only when both are non-empty.
std::shared_ptr<HVServiceInfo> WithExtras(std::shared_ptr<HVServiceInfo> service, const char* user,
                                          const char* pass) {
  service->setExtraValueForKey(std::string(user), std::string("sso_username"));
  service->setExtraValueForKey(std::string(pass), std::string("sso_password"));
  return service;
}

class LaunchIntegration : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    gateway_->SetScript("{}");
    // The sign-on ticket goes as a raw frame to the core's gateway, which a login names.
    ASSERT_TRUE(HVXHalvar::setVpnHostPortVpnSNIFixed("127.0.0.1", Port(), "gateway.test", false));
    // Uid 3, the fixed ticket and the credentials alice/pw-1 bring the session online without a
    // gateway exchange; later sign-on requests are expected to carry these values.
    session_->setUserDataUserinfo(Userdata(3, "127.0.0.1", Port()), Credentials("alice", "pw-1"));
    ASSERT_EQ(session_->state(), kHVXSessionOnline);
    // Drops events from setup so each test starts from an empty list.
    ui_->Clear();
  }
  void SetTunnel(bool up) {
    // Posts the tunnel topic directly, with no tunnel started, to flip how access-1 services are
    // launched.
    HVNotificationCenter::defaultCenter().post(kHVXNotifyTopicTunnel, HVJSON(up));
  }
  // Events of the port; a launch through the gateway is waited for until its overlay closes.
  std::vector<std::string> Settle(bool async) {
    // Without a gateway exchange the events are read at once, so such cases expect their events
    // complete when the launch returns.
    if (async) EXPECT_TRUE(RunUntil([&] { return ui_->Saw("hud:hide"); }, 20000));
    return ui_->Events();
  }
  // The recorded frames of a tag, whole.
  std::vector<HVJSON> RawFrames(const char* tag) const {
    std::vector<HVJSON> out;
    for (const HVJSON& frame : Frames()) {
      if (hv_json_get_str(frame, "tag") == tag) out.push_back(frame);
    }
    return out;
  }
  // Parses the last ticket frame's text; with no frame it returns an empty value, so checks on its
  // fields fail instead of indexing an empty list. Parse errors are ignored.
  HVJSON TicketRequest() {
    EXPECT_TRUE(RunUntil([&] { return !RawFrames("0x02000216").empty(); }));
    const auto frames = RawFrames("0x02000216");
    if (frames.empty()) return HVJSON();
    HVJSON json;
    std::string error;
    hv_json_parse_text(json, hv_json_get_str(frames.back(), "text"), error);
    return json;
  }

  int anchor_ = 0;
  // Any non-null pointer serves as a window; here the address of a member int.
  HVXUIPort::Window window_ = &anchor_;
};

// Each case clears events, sets the tunnel and the replies, launches, and compares the whole event
// list in order.
TEST_F(LaunchIntegration, EachServiceOpensByItsRule) {
  struct Case {
    const char* what;
    std::shared_ptr<HVServiceInfo> service;
    bool tunnel_up;
    std::string script;  // replies, or "" when the gateway is not asked
    std::vector<std::string> events;
  } cases[] = {
      {"no service", nullptr, false, "", {"toast:无法直接打开服务 "}},
      {"no URL", Service("app", "", 0, 0), false, "", {"toast:无法直接打开服务 app"}},
      {"access 1 with the tunnel down",
       Service("db", "https://db.corp", 1, 0),
       false,
       "",
       {kFail1}},
      {"access 1 sign-on with the tunnel down",
       Service("sso", "https://s.corp", 1, 7),
       false,
       "",
       {kFail1}},
      {"access 1 with the tunnel up",
       Service("db", "https://db.corp", 1, 0),
       true,
       "",
       {"open:https://db.corp"}},
      {"a bookmark as written",
       Service("wiki", "wiki.corp/a b", 0, 0),
       false,
       "",
       {"open:http://wiki.corp/a b"}},
      {"web sign-on",
       Service("web", "https://web.corp", 0, 8),
       false,
       R"("0x02000219": {"result": 0, "json": {"redirect_uri": "https://sso.corp/cb?t=1"}})",
       {kHud, "hud:hide", "open:https://sso.corp/cb?t=1"}},
      {"web sign-on refused",
       Service("web", "https://web.corp", 0, 8),
       false,
       R"("0x02000219": {"result": 33555500})",
       {kHud, "hud:hide", "toast:无法直接打开服务 AD user has been locked"}},
      {"a file: URL from the web sign-on",
       Service("web", "https://web.corp", 0, 8),
       false,
       R"("0x02000219": {"result": 0, "json": {"redirect_uri": "file:///etc/passwd"}})",
       {kHud, "hud:hide", "toast:无法直接打开服务 web"}},
      {"portal sign-on",
       Service("portal", "https://p.corp", 0, 7),
       false,
       R"("0x02000216": {"json": {"retCode": 1000, "url": "https://p.corp/sso?k=1"}})",
       {kHud, "hud:hide", "open:https://p.corp/sso?k=1"}},
      // What is not a URL character is percent-encoded (UTF-8), a "%" that starts no escape
      // too; escapes and the other URL characters stay as they came.
      {"a portal sign-on URL with a Chinese user name and loose characters",
       Service("portal", "https://p.corp", 0, 7),
       false,
       R"("0x02000216": {"json": {"retCode": 1000,
           "url": "https://p.corp/sso?user=张三&q=a b|{x}\"y'^`&p=100%&e=%41"}})",
       {kHud, "hud:hide",
        "open:https://p.corp/"
        "sso?user=%E5%BC%A0%E4%B8%89&q=a%20b%7C%7Bx%7D%22y'%5E%60&p=100%25&e=%41"}},
      {"a web sign-on URL with a space",
       Service("web", "https://web.corp", 0, 8),
       false,
       R"("0x02000219": {"result": 0, "json": {"redirect_uri": "HTTPS://sso.corp/cb?n=a b"}})",
       {kHud, "hud:hide", "open:HTTPS://sso.corp/cb?n=a%20b"}},
      {"portal sign-on without a URL: the service's own",
       Service("portal", "https://p.corp", 0, 7),
       false,
       R"("0x02000216": {"json": {"retCode": "E17"}})",
       {kHud, "hud:hide", "open:https://p.corp"}},
      {"portal sign-on refused",
       Service("portal", "https://p.corp", 0, 7),
       false,
       R"("0x02000216": {"result": 33555500, "json": {}})",
       {kHud, "hud:hide", "toast:无法直接打开服务 AD user has been locked"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui_->Clear();
    SetTunnel(c.tunnel_up);
    // A case with no script still gets an empty replies object; an empty script is also what makes
    // Settle skip the wait.
    gateway_->SetScript("{\"replies\": {" + c.script + "}}");
    HVXSessionModel::launchServiceAtWindow(c.service, window_);
    EXPECT_EQ(Settle(!c.script.empty()), c.events);
    // Every web sign-on case that reaches the gateway, refused or not, is expected to send service
    // id 12 with the session's user name and password.
    if (c.service != nullptr && c.service->sso_type == 8 && !c.script.empty()) {
      ASSERT_TRUE(RunUntil([&] { return !FramesOf("0x02000219").empty(); }));
      const HVJSON request = FramesOf("0x02000219")[0];
      EXPECT_EQ(hv_json_get_int(request, "service_id"), 12);
      EXPECT_EQ(hv_json_get_str(request, "username"), "alice");
      EXPECT_EQ(hv_json_get_str(request, "password"), "pw-1");
    }
  }
}

// Complete extras replace the session account; an empty extra password makes both user and
// password fall back to the session's, never a mix; no extras behave the same.
TEST_F(LaunchIntegration, PortalSignOnUsesTheServiceAccountOnlyWhenComplete) {
  struct Case {
    const char* what;
    std::shared_ptr<HVServiceInfo> service;
    const char* user;
    const char* pass;
  } cases[] = {
      {"both extras", WithExtras(Service("p", "https://p.corp", 0, 7), "svc", "svc-pw"), "svc",
       "svc-pw"},
      {"an empty extra password", WithExtras(Service("p", "https://p.corp", 0, 7), "svc", ""),
       "alice", "pw-1"},
      {"no extras", Service("p", "https://p.corp", 0, 7), "alice", "pw-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui_->Clear();
    gateway_->SetScript(
        R"({"replies": {"0x02000216": {"json": {"retCode": 1000, "url": "https://p.corp/s"}}}})");
    HVXSessionModel::launchSSOServiceAtWindow(c.service, window_);
    Settle(true);
    const HVJSON request = TicketRequest();
    // The ticket always comes from the session's user data, whichever account is used.
    EXPECT_EQ(hv_json_get_str(request, "Ticket"), "tk-session-0123456789");
    EXPECT_EQ(hv_json_get_str(request, "Username"), c.user);
    EXPECT_EQ(hv_json_get_str(request, "Password"), c.pass);
  }
}

// Type 1 opens the given service only when "sid", as number or text, equals its id; type 2 opens
// the URL only in the cases marked so; anything else opens nothing.
TEST_F(LaunchIntegration, TheJumpPolicyOpensAUrlOrTheNamedService) {
  const auto first = Service("first", "https://first.corp", 0, 0, 12);
  struct Case {
    const char* what;
    HVJSON policy;
    bool opened;
    const char* url;
  } cases[] = {
      {"no policy", HVJSON(), false, ""},
      {"no type", HVJSON({{"url", "https://j.corp"}}), false, ""},
      {"a URL of 4 characters", HVJSON({{"type", 2}, {"url", "http"}}), false, ""},
      {"a URL of 5 characters without a web scheme", HVJSON({{"type", 2}, {"url", "ftp:x"}}), false,
       ""},
      {"a short web URL, type as text", HVJSON({{"type", "2"}, {"url", "ftp://h"}}), true,
       "ftp://h"},
      {"a file: URL", HVJSON({{"type", 2}, {"url", "file:///etc/passwd"}}), false, ""},
      {"a desktop scheme", HVJSON({{"type", 2}, {"url", "smb://share/x"}}), false, ""},
      {"the service by number", HVJSON({{"type", 1}, {"sid", 12}}), true, "https://first.corp"},
      {"the service by text", HVJSON({{"type", 1}, {"sid", "12"}}), true, "https://first.corp"},
      {"another service", HVJSON({{"type", 1}, {"sid", 13}}), false, ""},
      {"no sid", HVJSON({{"type", 1}}), false, ""},
      {"another type", HVJSON({{"type", 3}, {"url", "https://j.corp"}}), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui_->Clear();
    EXPECT_EQ(HVXSessionModel::tryOpenJumpPolicyWhenFirstLauchServiceJumpPolicy(first, c.policy),
              c.opened);
    // Events must be exactly one open event of the expected URL, or none at all.
    const std::vector<std::string> expected =
        c.opened ? std::vector<std::string>{std::string("open:") + c.url}
                 : std::vector<std::string>{};
    EXPECT_EQ(ui_->Events(), expected);
  }
}

// Each case logs out, sets new user data with its services and jump policy, and launches the first
// service.
TEST_F(LaunchIntegration, TheFirstLaunchSignsOnOrFollowsTheJumpPolicy) {
  const auto plain = [](int64_t id) {
    return Service("plain", ("https://s" + std::to_string(id) + ".corp").c_str(), 0, 0, id);
  };
  struct Case {
    const char* what;
    HVUserData::ServiceList services;
    HVJSON policy;
    std::vector<std::string> events;
    bool signs_on;
  } cases[] = {
      {"a URL policy at the first plain service",
       {plain(12), Service("p", "https://p", 0, 7, 13)},
       HVJSON({{"type", 2}, {"url", "https://jump.corp"}}),
       {"open:https://jump.corp"},
       false},
      {"a first sign-on service only signs on",
       {Service("p", "https://p.corp", 0, 7, 13), plain(12)},
       HVJSON({{"type", 2}, {"url", "https://jump.corp"}}),
       {kHud, "hud:hide", "open:https://p.corp/s"},
       true},
      // The first launch asks nothing of the tunnel: the sign-on goes through the gateway.
      {"a tunnel sign-on service while the tunnel is down",
       {Service("p", "https://p.corp", 1, 7, 13), plain(12)},
       HVJSON(),
       {kHud, "hud:hide", "open:https://p.corp/s"},
       true},
      {"the second service named",
       {plain(12), plain(13)},
       HVJSON({{"type", 1}, {"sid", 13}}),
       {"open:https://s13.corp"},
       false},
      {"no services", {}, HVJSON({{"type", 2}, {"url", "https://jump.corp"}}), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Logging out first means every case starts from offline before its user data is set.
    session_->logout();
    auto data = Userdata(4, "127.0.0.1", Port());
    data->services = c.services;
    data->jumppolicy = c.policy;
    session_->setUserDataUserinfo(data, Credentials("alice", "pw-1"));
    ui_->Clear();
    gateway_->SetScript(
        R"({"replies": {"0x02000216": {"json": {"retCode": 1000, "url": "https://p.corp/s"}}}})");
    // The tunnel bit must be clear, so the access-1 sign-on case shows that the first launch does
    // not look at the tunnel.
    ASSERT_EQ(session_->state() & kHVXSessionTunnel, 0u);
    HVXSessionModel::startLaunchFirstSSOServiceAtWindow(window_);
    EXPECT_EQ(Settle(c.signs_on), c.events);
    if (c.signs_on) EXPECT_EQ(hv_json_get_str(TicketRequest(), "Username"), "alice");
    // Exactly one ticket frame for a sign-on case, none for a case that opens a URL or nothing.
    EXPECT_EQ(RawFrames("0x02000216").size(), c.signs_on ? 1u : 0u);
  }
}

// Bookmarks need no core: the file in the private folder, read back by plistlib.
class BookmarkTest : public hvtest::MainQueueTest {
 protected:
  // Bookmarks need only the keychain and a fresh session model, with no gateway.
  void SetUp() override {
    MainQueueTest::SetUp();
    HVKeychain::setShared(std::make_shared<HVMemoryKeychain>());
    path_ = HVMiscKit::configPathFilename("bookmarks.plist");
    // Removed before the session is created, so the session starts without a bookmarks file.
    std::remove(path_.c_str());
    session_ = HVXSessionModel::create();
  }
  void TearDown() override {
    session_.reset();
    std::remove(path_.c_str());
    HVKeychain::setShared(nullptr);
    MainQueueTest::TearDown();
  }
  // The file as python3's plistlib reads it, as JSON.
  HVJSON FileByPython() const {
    // An independent plist reader checks the format on disk, not only the model's own reading of
    // it.
    return hvtest::RunJson({"python3", "-c",
                            "import json, plistlib, sys\n"
                            "print(json.dumps(plistlib.load(open(sys.argv[1], 'rb'))))",
                            path_});
  }
  std::vector<std::string> Marks() const {
    std::vector<std::string> out;
    for (const auto& mark : session_->bookmarks()) {
      out.push_back(std::to_string(mark->svcid) + ":" + mark->name.value_or("") + ":" +
                    mark->url().value_or(""));
    }
    return out;
  }
  // Types of the tree root's children from the bookmark entries on.
  std::vector<int64_t> RootTypes() const {
    std::vector<int64_t> types;
    for (const auto& child : session_->treeRoot()->children) types.push_back(child->type);
    return types;
  }

  std::string path_;
  std::shared_ptr<HVXSessionModel> session_;
};

TEST_F(BookmarkTest, AddingAndRemovingRewriteTheFileAndRenumber) {
  session_->addBookmarkTitleUrl("Wiki", "wiki.corp");
  session_->addBookmarkTitleUrl("Secure", "https://s.corp");
  session_->addBookmarkTitleUrl("Files", "ftp://f.corp");
  EXPECT_EQ(FileByPython(), HVJSON::parse(R"([{"title": "Wiki", "url": "http://wiki.corp"},
      {"title": "Secure", "url": "https://s.corp"}, {"title": "Files", "url": "ftp://f.corp"}])"));
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // Of the permission bits only owner read and write may be set.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(RootTypes(), (std::vector<int64_t>{4, 4, 4, 5}));

  // After removing index 0 the rest are renumbered from 0, so Secure becomes 0 and Files 1.
  EXPECT_TRUE(session_->removeBookmarkAtIndex(0));
  EXPECT_EQ(Marks(), (std::vector<std::string>{"0:Secure:https://s.corp", "1:Files:ftp://f.corp"}));
  EXPECT_EQ(FileByPython(), HVJSON::parse(R"([{"title": "Secure", "url": "https://s.corp"},
      {"title": "Files", "url": "ftp://f.corp"}])"));
  EXPECT_EQ(RootTypes(), (std::vector<int64_t>{4, 4, 5}));
  // With two bookmarks left, index 2 is past the end: false, and nothing changes.
  EXPECT_FALSE(session_->removeBookmarkAtIndex(2));
  EXPECT_EQ(Marks().size(), 2u);
}

TEST_F(BookmarkTest, IncompleteEntriesAreSkippedAndDroppedAtTheNextStore) {
  ASSERT_EQ(hvtest::Run({"python3", "-c",
                         "import plistlib, sys\n"
                         "plistlib.dump([{'title': '', 'url': 'http://a'},"
                         " {'title': 'B', 'url': 'http://b'}, {'title': 'C'}, 'text',"
                         " {'title': 'D', 'url': 'd.corp'}], open(sys.argv[1], 'wb'))",
                         path_}),
            0);
  const auto loaded = HVXSessionModel::loadQuickLinks();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0]->svcid, 0);
  EXPECT_EQ(loaded[1]->svcid, 1);
  EXPECT_EQ(loaded[1]->url().value_or(""), "http://d.corp");
  // Storing the loaded list writes back only the two survivors.
  HVXSessionModel::storeQuickLinks(&loaded);
  EXPECT_EQ(FileByPython(), HVJSON::parse(R"([{"title": "B", "url": "http://b"},
      {"title": "D", "url": "http://d.corp"}])"));
  // A null list writes an empty array rather than removing the file.
  HVXSessionModel::storeQuickLinks(nullptr);
  EXPECT_EQ(FileByPython(), HVJSON::array());
  // A file that is not a plist reads as no bookmarks.
  ASSERT_EQ(hvtest::Run({"sh", "-c", "printf 'not a plist' > \"$1\"", "sh", path_}), 0);
  // Contents that are not a plist load as no bookmarks, without an error.
  EXPECT_TRUE(HVXSessionModel::loadQuickLinks().empty());
}

}  // namespace
