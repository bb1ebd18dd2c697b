// The login broker end to end: the core on its own thread, the test gateway behind it, logins
// and logouts from the test thread, the accessors of the published broker, and the automatic
// login on the core thread.

#include <event2/event.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/hv_core_entry.h"
#include "core/engine/session/hv_session.h"
#include "core/login/hv_broker.h"
#include "core/runtime/hv_json.h"
#include "core/security/hv_ssl_context.h"
#include "tests/engine/gateway_fixture.h"
#include "tests/engine/proxy_fixture.h"
#include "tests/engine/proxy_peers.h"
#include "tests/support/hv_test_process.h"

namespace {

using hvtest::Parse;
using hvtest::WaitFor;

constexpr int kFailed = 0x0FFFFFFF;
const char* const kGivenTicket = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

const char* const kPortal =
    R"("0x02000202": {"result": 0, "json": {"AuthList": [)"
    R"({"AuthID": 1, "AuthName": "Local", "SubAuthID": 11, "SubAuthType": 0},)"
    R"({"AuthID": 4, "AuthName": "Radius", "SubAuthID": 41, "SubAuthType": 1}]}})";
const char* const kAuth = R"("0x02000203": {"result": 0, "json": {"UserID": 1001, "eid": 7}})";
const char* const kUserData =
    R"({"result": 0, "json": {"need_bind": 0, "eid": 7, "userid": 1001, "username": "alice",)"
    R"( "servicelist": [{"id": 100, "name": "web", "accesstype": 2, "servername": "web.corp",)"
    R"( "serverip": "10.2.0.5", "typeport": "80"}],)"
    R"( "iphost_list": [{"realip": "10.2.0.5", "hostname": "web.corp"}]}})";

// A script of the three login replies, with changes.
std::string Script(const std::string& portal = kPortal, const std::string& auth = kAuth,
                   const std::string& userdata = std::string("\"0x02000205\": ") + kUserData) {
  return "{\"replies\": {" + portal + ", " + auth + ", " + userdata + "}}";
}

std::vector<std::string> Tags(const HVTestGateway& gateway) {
  std::vector<std::string> tags;
  for (const HVJSON& frame : gateway.Records("frame"))
    tags.push_back(hv_json_get_str(frame, "tag"));
  return tags;
}

// The JSON body of the first frame of a tag.
HVJSON FrameJson(const HVTestGateway& gateway, const char* tag) {
  for (const HVJSON& frame : gateway.Records("frame")) {
    if (hv_json_get_str(frame, "tag") == tag) return hv_json_get_obj(frame, "json");
  }
  return HVJSON();
}

std::string PublishedUserData() {
  char buffer[8192];
  const long n = HVBrokerGetUserData(buffer, sizeof(buffer));
  return n > 0 ? std::string(buffer) : std::string();
}

class BrokerIntegration : public hvtest::GatewayCore {
 protected:
  void TearDown() override {
    HVBrokerLogout();
    GatewayCore::TearDown();
  }
  int Login(const std::string& params, uint16_t port = 0) {
    return HVBrokerLogin("127.0.0.1", port != 0 ? port : gateway_->Port(), params.c_str());
  }
};

TEST_F(BrokerIntegration, ALoginRunsThroughTheCoreAlone) {
  gateway_->SetScript(Script());
  ASSERT_EQ(Login(R"({"username": "alice", "password": "secret", "auth_server": "RADIUS",)"
                  R"( "vpn_sni": "gateway.test", "extra_region": "north", "hostbinds": "hb-1",)"
                  R"( "proxy_no_http": 1, "proxy_authen_enable": "1",)"
                  R"( "proxy_authen_user": "pu", "proxy_authen_pass": "pp"})"),
            0);
  EXPECT_EQ(Tags(*gateway_), (std::vector<std::string>{"0x02000202", "0x02000203", "0x02000205"}));
  // The named server was chosen, letter case aside; the extra parameter went along.
  const HVJSON auth = FrameJson(*gateway_, "0x02000203");
  EXPECT_EQ(hv_json_get_int(auth, "SubAuthType"), 1);
  EXPECT_EQ(hv_json_get_str(auth, "UserName"), "alice");
  EXPECT_EQ(hv_json_get_str(auth, "extra_region"), "north");
  // The session is the broker's.
  HVSession* session = g_hv_session;
  const std::string ticket = hv_json_get_str(FrameJson(*gateway_, "0x02000205"), "ticket");
  EXPECT_EQ(ticket.size(), 64u);
  EXPECT_EQ(session->Uid(), 1001u);
  EXPECT_EQ(session->Ticket(), ticket);
  EXPECT_EQ(session->Username(), "alice");
  EXPECT_EQ(session->AuthType(), 1);
  EXPECT_EQ(session->ProxyOptions() & HV_PROXY_OPT_NO_HTTP, HV_PROXY_OPT_NO_HTTP);
  std::string user;
  session->GetProxyCredentials(&user, nullptr, nullptr);
  EXPECT_EQ(user, "pu");
  HV_IP_ADDR ip{};
  EXPECT_TRUE(session->LookupIPHostPair(ip, "web.corp", nullptr, 0));
  std::string host;
  uint16_t port = 0;
  session->GetVpnServer(&host, &port, nullptr);
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, gateway_->Port());
  // The published user data names the broker's gateway, user and ticket.
  const HVJSON userdata = Parse(PublishedUserData());
  EXPECT_EQ(hv_json_get_str(userdata, "vpn_host"), "127.0.0.1");
  EXPECT_EQ(hv_json_get_str(userdata, "uid"), "1001");
  EXPECT_EQ(hv_json_get_str(userdata, "ticket"), ticket);
  EXPECT_EQ(hv_json_get_arr(userdata, "services").size(), 1u);

  // The logout tells the gateway and the session.
  gateway_->SetScript("{}");
  EXPECT_EQ(HVBrokerLogout(), 0);
  EXPECT_EQ(Tags(*gateway_), std::vector<std::string>{"0x02000207"});
  EXPECT_EQ(hv_json_get_str(FrameJson(*gateway_, "0x02000207"), "ticket"), ticket);
  EXPECT_EQ(session->Uid(), 0u);
  EXPECT_EQ(HVBrokerGetUserData(nullptr, 0), 0);
}

TEST_F(BrokerIntegration, LoginOutcomes) {
  const std::string need_bind = R"({"result": 0, "json": {"need_bind": 1}})";
  struct Case {
    const char* name;
    std::string script;
    std::string params;
    int code;
    std::vector<std::string> tags;
  };
  const std::vector<std::string> all{"0x02000202", "0x02000203", "0x02000205"};
  const Case cases[] = {
      {"a ticket skips the authentication",
       R"({"session": {"require": "never"}, "replies": {"0x02000205": )" + std::string(kUserData) +
           "}}",
       std::string(R"({"ticket": ")") + kGivenTicket + "\"}",
       0,
       {"0x02000205"}},
      {"no authentication servers",
       Script(R"("0x02000202": {"result": 0, "json": {"AuthList": []}})"),
       "{}",
       0x0F000010,
       {"0x02000202"}},
      {"a password about to expire", Script(kPortal, R"("0x02000203": "auth_must_change")"), "{}",
       0, all},
      {"a wrong password",
       Script(kPortal, R"("0x02000203": "auth_bad_password")"),
       "{}",
       0x020004C8,
       {"0x02000202", "0x02000203"}},
      {"an authentication without a user",
       Script(kPortal, R"("0x02000203": {"result": 0, "json": {"UserID": 0}})"),
       "{}",
       kFailed,
       {"0x02000202", "0x02000203"}},
      {"an emark skips the portal",
       Script(),
       R"({"emark": "e-1"})",
       0,
       {"0x02000203", "0x02000205"}},
      {"an authentication server by number",
       Script(),
       R"({"auth_id": 4})",
       0,
       {"0x02000203", "0x02000205"}},
      {"one host-binding round",
       Script(kPortal, kAuth, "\"0x02000205\": [" + need_bind + ", " + kUserData + "]"),
       "{}",
       0,
       {"0x02000202", "0x02000203", "0x02000205", "0x02000206", "0x02000205"}},
      {"a gateway that keeps asking for host bindings",
       Script(kPortal, kAuth, "\"0x02000205\": " + need_bind),
       "{}",
       kFailed,
       {"0x02000202", "0x02000203", "0x02000205", "0x02000206", "0x02000205"}},
      {"refused user data", Script(kPortal, kAuth, R"("0x02000205": {"result": 33555460})"), "{}",
       0x02000404, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->ResetSessions();
    gateway_->SetScript(c.script);
    EXPECT_EQ(Login(c.params), c.code);
    EXPECT_EQ(Tags(*gateway_), c.tags);
    if (c.code == 0) {
      EXPECT_EQ(g_hv_session->Uid(), 1001u);
      EXPECT_FALSE(PublishedUserData().empty());
    } else {
      // A failed login publishes nothing.
      EXPECT_EQ(HVBrokerGetUserData(nullptr, 0), 0);
    }
    HVBrokerLogout();
  }
  // The ticket given is the one the user data is asked with.
  gateway_->SetScript(cases[0].script);
  ASSERT_EQ(Login(cases[0].params), 0);
  EXPECT_EQ(hv_json_get_str(FrameJson(*gateway_, "0x02000205"), "ticket"), kGivenTicket);
  EXPECT_EQ(g_hv_session->Ticket(), kGivenTicket);
}

TEST_F(BrokerIntegration, ANewLoginLogsTheEarlierOneOutAtItsOwnGateway) {
  HVTestGateway second;
  ASSERT_TRUE(second.Start()) << second.Error();
  const std::string fingerprint = HVTestGateway::OpensslFingerprint(second.CertPath("server.pem"));
  ASSERT_NE(hv_ssl_fingerprint_put("127.0.0.1", second.Port(), fingerprint.c_str(), "sha1"),
            nullptr);
  gateway_->SetScript(Script());
  second.SetScript(Script());
  ASSERT_EQ(Login("{}"), 0);
  const std::string first_ticket = g_hv_session->Ticket();
  gateway_->SetScript(Script());

  ASSERT_EQ(Login("{}", second.Port()), 0);
  EXPECT_EQ(Tags(*gateway_), std::vector<std::string>{"0x02000207"});
  EXPECT_EQ(hv_json_get_str(FrameJson(*gateway_, "0x02000207"), "ticket"), first_ticket);
  EXPECT_EQ(Tags(second), (std::vector<std::string>{"0x02000202", "0x02000203", "0x02000205"}));
  EXPECT_NE(g_hv_session->Ticket(), first_ticket);

  second.SetScript("{}");
  EXPECT_EQ(HVBrokerLogout(), 0);
  EXPECT_EQ(Tags(second), std::vector<std::string>{"0x02000207"});
  Pin();  // the suite's pin again (the second one is forgotten with it)
}

TEST_F(BrokerIntegration, WhatTheEntriesAnswerWithoutALoginOrOnTheCoreThread) {
  gateway_->SetScript(Script());
  char out[16] = "untouched";
  EXPECT_EQ(HVBrokerGetUserData(out, sizeof(out)), 0);
  EXPECT_STREQ(out, "untouched");
  EXPECT_EQ(HVBrokerMapPort("10.2.0.5", 80, 0), 0);
  EXPECT_EQ(HVBrokerProxyConnect("10.2.0.5", 80, nullptr, nullptr), -1);
  EXPECT_EQ(HVBrokerGetPort(), port_);
  // No gateway: nothing is sent anywhere.
  EXPECT_EQ(HVBrokerLogin("", 0, "{}"), kFailed);
  EXPECT_TRUE(Tags(*gateway_).empty());

  ASSERT_EQ(Login("{}"), 0);
  int login = 0;
  int logout = 0;
  OnCore([&] {
    login = Login("{}");
    logout = HVBrokerLogout();
  });
  EXPECT_EQ(login, kFailed);
  EXPECT_EQ(logout, kFailed);
  // The refusals changed nothing.
  EXPECT_EQ(g_hv_session->Uid(), 1001u);
  // The user data is cut to the buffer and keeps its terminator; its length comes back whole.
  const long whole = HVBrokerGetUserData(nullptr, 0);
  ASSERT_GT(whole, 16);
  EXPECT_EQ(HVBrokerGetUserData(out, sizeof(out)), whole);
  EXPECT_EQ(strlen(out), sizeof(out) - 1);
  EXPECT_EQ(std::string(out), PublishedUserData().substr(0, sizeof(out) - 1));

  hv_run_loop_free();
  EXPECT_EQ(HVBrokerGetUserData(nullptr, 0), 0);
  EXPECT_EQ(HVBrokerGetPort(), 0);
  EXPECT_EQ(HVBrokerLogout(), 0);  // nothing to do while the core is stopped
}

// A connection through the core's own proxy with the credentials the login gave the session,
// and a mapping to a service the login's user data names.
TEST_F(BrokerIntegration, ProxyConnectionsAndMappingsGoThroughTheCoreForTheLoggedInUser) {
  hvtest::HttpPeer peer;
  ASSERT_NE(peer.Port(), 0);
  // A loopback address would be the core's own HTTP service: the peer goes by a name.
  hvtest::CachePeerName();
  gateway_->SetScript(Script());
  ASSERT_EQ(Login(R"({"proxy_authen_enable": 1, "proxy_no_bypass": 1,)"
                  R"( "proxy_authen_user": "pu", "proxy_authen_pass": "pp"})"),
            0);
  struct Case {
    const char* user;
    const char* password;
    bool connects;
  } cases[] = {{"pu", "pp", true}, {"pu", "wrong", false}, {nullptr, nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password != nullptr ? c.password : "no credentials");
    const int fd = HVBrokerProxyConnect(hvtest::kPeerName, peer.Port(), c.user, c.password);
    if (!c.connects) {
      EXPECT_EQ(fd, -1);
      continue;
    }
    ASSERT_GT(fd, 0);
    const std::string request = "GET /through HTTP/1.0\r\n\r\n";
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[512];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) answer.append(buffer, size_t(n));
    close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.", 0), 0u) << answer;
  }
  const std::vector<HVJSON> records = peer.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(hv_json_get_str(records[0], "path"), "/through");

  // A loopback port is mapped only to a service of the login's user data.
  const int mapped = HVBrokerMapPort("web.corp", 80, 0);
  EXPECT_GT(mapped, 0);
  EXPECT_NE(mapped, port_);
  EXPECT_EQ(HVBrokerMapPort("web.corp", 80, 0), mapped);
  EXPECT_EQ(HVBrokerMapPort("elsewhere.test", 80, 0), 0);
}

// Readers of the published broker while logins and logouts replace it (run under TSan).
TEST_F(BrokerIntegration, ReadersNeverSeeABrokerGoing) {
  gateway_->SetScript(Script());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      char buffer[8192];
      while (!stop.load()) {
        const long n = HVBrokerGetUserData(buffer, sizeof(buffer));
        if (n > 0 && (static_cast<long>(strlen(buffer)) != n || !Parse(buffer).is_object())) {
          ++torn;
        }
        ++reads;
      }
    });
  }
  for (int i = 0; i < 3; ++i) {
    gateway_->ResetSessions();
    EXPECT_EQ(Login("{}"), 0);
    EXPECT_EQ(HVBrokerLogout(), 0);
  }
  EXPECT_TRUE(WaitFor([&] { return reads.load() > 10; }));
  stop.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
}

// The automatic login: a broker made, run and destroyed on the core thread.
class BrokerAutoIntegration : public BrokerIntegration {
 protected:
  void TearDown() override {
    OnCore([this] {
      delete broker_;
      broker_ = nullptr;
      if (done_ != nullptr) event_free(done_);
      done_ = nullptr;
    });
    BrokerIntegration::TearDown();
  }
  // Starts the automatic login (agent: the agent login) on the core thread.
  void Start(bool agent = false) {
    OnCore([this, agent] {
      broker_ = new HVBroker();
      broker_->vpn_host = "127.0.0.1";
      broker_->vpn_port = gateway_->Port();
      broker_->username = "alice";
      done_ = event_new(HVTapDock::Instance()->Base(), -1, 0, &BrokerAutoIntegration::Done, this);
      if (agent) {
        broker_->StartAutoAgentLogin(done_);
      } else {
        broker_->StartAutoLogin(done_);
      }
    });
  }
  static void Done(evutil_socket_t, short, void* self) {
    static_cast<BrokerAutoIntegration*>(self)->finished_.store(true);
  }
  uint32_t BrokerUid() {
    uint32_t uid = 0;
    OnCore([&] { uid = broker_->uid; });
    return uid;
  }

  HVBroker* broker_ = nullptr;
  event* done_ = nullptr;
  std::atomic<bool> finished_{false};
};

TEST_F(BrokerAutoIntegration, RepliesChainTheLoginOnTheCoreThread) {
  gateway_->SetScript(Script(kPortal, kAuth,
                             R"("0x02000205": [{"result": 0, "json": {"need_bind": 1}}, )" +
                                 std::string(kUserData) + "]"));
  Start();
  ASSERT_TRUE(WaitFor([&] { return finished_.load(); }, 10000));
  EXPECT_EQ(BrokerUid(), 1001u);
  EXPECT_EQ(g_hv_session->Uid(), 1001u);
  // The binding was in place before the user data was asked for again.
  EXPECT_EQ(Tags(*gateway_), (std::vector<std::string>{"0x02000202", "0x02000203", "0x02000205",
                                                       "0x02000206", "0x02000205"}));
}

TEST_F(BrokerAutoIntegration, AFailedStepLogsOutAndEndsTheLogin) {
  gateway_->SetScript(
      Script(kPortal, kAuth, R"("0x02000205": {"result": 0, "json": {"need_bind": 1}})"));
  Start();
  ASSERT_TRUE(WaitFor([&] { return finished_.load(); }, 10000));
  EXPECT_EQ(BrokerUid(), 0u);
  EXPECT_EQ(g_hv_session->Uid(), 0u);
  // The user it had was logged out at the gateway.
  EXPECT_TRUE(WaitFor([&] {
    const std::vector<std::string> tags = Tags(*gateway_);
    return !tags.empty() && tags.back() == "0x02000207";
  }));
}

TEST_F(BrokerAutoIntegration, AnAgentLoginEndsWithItsReply) {
  gateway_->SetScript("{}");
  Start(true);
  ASSERT_TRUE(WaitFor([&] { return finished_.load(); }, 10000));
  EXPECT_EQ(BrokerUid(), 1001u);
  EXPECT_EQ(g_hv_session->Uid(), 1001u);
  EXPECT_EQ(Tags(*gateway_), std::vector<std::string>{"0x02000211"});
}

TEST_F(BrokerAutoIntegration, ACancelledLoginEndsQuietly) {
  gateway_->SetScript(R"({"replies": {"0x02000202": {"fault": "stall", "stall_ms": 5000}}})");
  Start();
  ASSERT_TRUE(WaitFor([&] { return !Tags(*gateway_).empty(); }));
  bool running = true;
  OnCore([&] {
    broker_->CancelAutoLogin();
    running = broker_->AutoLoginRunning();
  });
  EXPECT_FALSE(running);
  EXPECT_FALSE(finished_.load());
  // Nothing else goes out for it.
  EXPECT_EQ(Tags(*gateway_), std::vector<std::string>{"0x02000202"});
}

TEST_F(BrokerAutoIntegration, ABrokerGoneBeforeItsReplyLeavesNothingBehind) {
  gateway_->SetScript(R"({"replies": {"0x02000202": {"fault": "stall", "stall_ms": 200}}})");
  Start();
  ASSERT_TRUE(WaitFor([&] { return !Tags(*gateway_).empty(); }));
  OnCore([this] {
    delete broker_;
    broker_ = nullptr;
  });
  // The reply still comes, after the stall or when the core stops, to the handler the broker
  // left behind, which then frees itself (ASan checks that it is freed once and not leaked).
  EXPECT_EQ(Tags(*gateway_), std::vector<std::string>{"0x02000202"});
}

}  // namespace
