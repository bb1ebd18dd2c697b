// The local VPN-service API with curl against the real core: its routes, the login, logout,
// status and ping requests, JSONP, JSON-RPC, and who may log the user in and out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "app/control/session/hvx_halvar.h"
#include "client/facade/hv_lib_halvar.h"
#include "client/models/hv_user_data.h"
#include "core/engine/tunnel/hv_tap_tunnel_load.h"
#include "core/login/hv_broker_entry.h"
#include "tests/app_control_service/vpn_service_fixture.h"
#include "tests/client_broker_gateway/gateway_core_fixture.h"
#include "tests/support/hv_client_core.h"
#include "tests/support/hv_core_log_capture.h"
#include "tests/support/hv_scratch_home.h"

// Has C linkage so it can be found by its plain name; the scratch home is set up before the
// library is installed.
extern "C" void hv_test_main_setup() {
  hvtest::UseScratchHome();
  HVLibHalvar::Install();
}

namespace {

// The error member of every successful reply; tests put it after "{" and add the rest to build
// whole bodies.
constexpr const char* kOk = R"("error": {"code": 0, "message": "ok"})";
// The whole body of a refused login; for a refused logout the test swaps the method name inside
// it.
constexpr const char* kRefused =
    R"({"error": {"code": 403, "message": "origin not allowed"}, "jsonrpc": "2.0", "method": "login"})";

class VPNServiceIntegration : public hvtest::VPNServiceTestOn<hvtest::ClientCoreTest> {
 protected:
  // Reads status with extra curl arguments, such as the headers of a page, expects HTTP 200 and
  // returns the parsed reply.
  HVJSON Status(const std::vector<std::string>& extra = {}) {
    const hvtest::HttpAnswer answer = Curl("/_inner/vpnservice?method=status", extra);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json();
  }
  // Collects the commands the service hands over; Take returns them and empties the list, so each
  // Take sees only what happened since the last one.
  hvtest::RecordingShell shell_;
};

// Shows that "/ping" matches without regard to case but "/_inner" does not, that a query or
// trailing slash turns a route into 404, and that the reply echoes the method as sent, or "" when
// there is none.
TEST_F(VPNServiceIntegration, RoutesAnswerByTheirExactPaths) {
  struct Case {
    const char* target;
    int status;
    const char* body;  // exact, when given
  } cases[] = {
      {"/ping", 200, "pong"},
      {"/PING", 200, "pong"},
      {"/ping?x", 404, ""},
      {"/ping/", 404, ""},
      {"/_inner/vpnservice", 404, ""},
      {"/_inner/vpnservice/?method=ping", 404, ""},
      {"/_INNER/vpnservice?method=ping", 404, ""},
      {"/", 404, ""},
      {"/_inner/vpnservice?method=ping", 200,
       R"({"error": {"code": 0, "message": "ok"}, "jsonrpc": "2.0", "method": "ping"})"},
      {"/_inner/v2/vpnservice?method=PING", 200,
       R"({"error": {"code": 0, "message": "ok"}, "jsonrpc": "2.0", "method": "PING"})"},
      {"/_inner/vpnservice?method=reboot", 200,
       R"({"error": {"code": -32601, "message": "Method not found"}, "jsonrpc": "2.0", "method": "reboot"})"},
      {"/_inner/vpnservice?x=1", 200,
       R"({"error": {"code": -32601, "message": "Method not found"}, "jsonrpc": "2.0", "method": ""})"},
  };
  for (const auto& c : cases) {
    const hvtest::HttpAnswer answer = Curl(c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    // Only answered routes carry a body and the open CORS header; every 404 has an empty body.
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.body) << c.target;
      EXPECT_EQ(answer.header("access-control-allow-origin"), "*") << c.target;
    } else {
      EXPECT_EQ(answer.body, "") << c.target;
    }
  }
  // None of these requests logs in or out, so nothing reaches the shell.
  EXPECT_TRUE(shell_.Take().empty());
}

TEST_F(VPNServiceIntegration, LoginHandsItsValuesOverAndStatusShowsTheLastRequest) {
  hvtest::CoreLogCapture log;
  // The method is "Login" in mixed case, and both vpn_host and host are given; the handed-over
  // command shows that vpn_host wins, auth and pass become vpn_auth and vpn_pass, and the port
  // defaults to the text "443".
  const hvtest::HttpAnswer login = Curl(
      "/_inner/vpnservice?method=Login&vpn_host=a.example&host=b.example&auth=Local"
      "&vpn_user=alice&pass=Zq7-Secret-Pw");
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.body, std::string("{") + kOk +
                            R"(, "jsonrpc": "2.0", "method": "Login", "result": {"ok": "ok"}})");
  EXPECT_EQ(login.header("content-type"), "application/json; charset=UTF-8");
  EXPECT_EQ(
      shell_.Take(),
      std::vector<std::string>{
          R"(login {"vpn_auth": "Local", "vpn_host": "a.example", "vpn_pass": "Zq7-Secret-Pw", )"
          R"("vpn_port": "443", "vpn_user": "alice"})"});

  // Status reports the remembered port as the number 443, and stays offline because nothing
  // actually logged in.
  HVJSON status = Status();
  EXPECT_EQ(
      hv_json_dump(status["result"]),
      R"({"status": "offline", "vpn_host": "a.example", "vpn_port": 443, "vpn_user": "alice"})");
  // The query holds the password: no line of the log has any piece of it.
  const std::string file = hvtest::FlushedCoreLog();
  EXPECT_NE(file.find("[vpnsvc] Received login"), std::string::npos)
      << "the file holds the request";
  // The parameter names are checked as well, so neither part of the password nor its key=value
  // form appears in the captured log or in the flushed file.
  for (const char* piece : {"Zq7-", "Secret", "-Pw", "vpn_pass=", "pass="}) {
    EXPECT_EQ(log.Count(piece), 0u) << piece;
    EXPECT_EQ(file.find(piece), std::string::npos) << piece;
  }

  // A logout through the v2 path hands over a bare "logout", whatever host it names, and clears
  // the remembered record to empty texts and port 0.
  EXPECT_EQ(Curl("/_inner/v2/vpnservice?method=logout&vpn_host=c.example").body,
            std::string("{") + kOk +
                R"(, "jsonrpc": "2.0", "method": "logout", "result": {"ok": "ok"}})");
  EXPECT_EQ(shell_.Take(), std::vector<std::string>{"logout"});
  status = Status();
  EXPECT_EQ(hv_json_dump(status["result"]),
            R"({"status": "offline", "vpn_host": "", "vpn_port": 0, "vpn_user": ""})");
}

// vpn_port wins over port (8443, not 1); port alone is used; an empty or partly numeric value such
// as "44x" gives 0, not 44.
TEST_F(VPNServiceIntegration, PortTextsBecomeStatusNumbers) {
  struct Case {
    const char* query;
    int port;
  } cases[] = {
      {"vpn_port=8443&port=1", 8443},
      {"port=10443", 10443},
      {"vpn_port=", 0},
      {"vpn_port=44x", 0},
  };
  // Each login replaces the last record, so status reflects only the current case.
  for (const auto& c : cases) {
    ASSERT_EQ(Curl(std::string("/_inner/vpnservice?method=login&") + c.query).status, 200);
    EXPECT_EQ(hv_json_get_int(Status()["result"], "vpn_port", -1), c.port) << c.query;
  }
}

// Names made of letters, digits, "_", "." and "$" are wrapped; a call expression, a
// percent-encoded newline or an empty name gets the plain JSON reply instead.
TEST_F(VPNServiceIntegration, JsonpWrapsOnlyAPlainFunctionName) {
  struct Case {
    const char* callback;
    bool wrapped;
  } cases[] = {
      {"cb", true}, {"jQuery_123.$cb", true}, {"alert(document.cookie)", false}, {"cb%0a", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const hvtest::HttpAnswer answer =
        Curl(std::string("/_inner/vpnservice?method=ping&callback=") + c.callback);
    const std::string json =
        R"({"error": {"code": 0, "message": "ok"}, "jsonrpc": "2.0", "method": "ping"})";
    if (c.wrapped) {
      EXPECT_EQ(answer.body, std::string(c.callback) + "(" + json + ")");
      EXPECT_EQ(answer.header("content-type"), "application/javascript");
    } else {
      EXPECT_EQ(answer.body, json) << c.callback;
      EXPECT_EQ(answer.header("content-type"), "application/json; charset=UTF-8") << c.callback;
    }
  }
}

TEST_F(VPNServiceIntegration, StatusFollowsTheBridgeWhileNobodyIsOnline) {
  // No controller yet: the hooks are unset.
  EXPECT_EQ(hv_json_get_str(Status()["result"], "status"), "offline");
  // Creating the controller installs the hooks that status reads; before this line status falls
  // back to offline.
  HVXVPNServiceController controller;
  // Status 1 reads as loggingin; 0, 2 and 3 read as offline, and only 3 adds its error code.
  struct Case {
    uint32_t status;
    int code;
    const char* result;
  } cases[] = {
      {1, 0, "loggingin"},
      {2, 0, "offline"},
      {0, 0, "offline"},
      {3, 0x020004C8, "offline"},
  };
  for (const auto& c : cases) {
    HVXVPNServiceController::setLoginStatus(c.status);
    HVXVPNServiceController::setLoginErrorCode(c.code);
    const HVJSON result = Status()["result"];
    EXPECT_EQ(hv_json_get_str(result, "status"), c.result) << c.status;
    // The message is the broker's own text for the code and must not be empty.
    if (c.status == 3) {
      EXPECT_EQ(hv_json_get_int(result, "code"), 0x020004C8);
      EXPECT_EQ(hv_json_get_str(result, "message"), HVBrokerErrorText(0x020004C8));
      EXPECT_NE(hv_json_get_str(result, "message"), "");
    } else {
      EXPECT_EQ(hv_json_find(result, "code"), nullptr);
      EXPECT_EQ(hv_json_find(result, "message"), nullptr);
    }
  }
}

// A port of "0", no port setting at all, and a port nobody listens on all give the same body, with
// a null result.
TEST_F(VPNServiceIntegration, StatusWithoutALiveServicePortIsAStartError) {
  const std::string error =
      R"({"error": {"code": -1, "message": "start app error"}, "jsonrpc": "2.0", "method": "status", "result": null})";
  HVSettings::SetString(kHVXSettingVPNServicePort, "0");
  EXPECT_EQ(Curl("/_inner/vpnservice?method=status").body, error);
  HVSettings::Remove(kHVXSettingVPNServicePort);
  EXPECT_EQ(Curl("/_inner/vpnservice?method=status").body, error);
  // A port nobody listens on fails the self-test as well.
  HVSettings::SetString(kHVXSettingVPNServicePort, "1");
  EXPECT_EQ(Curl("/_inner/vpnservice?method=status").body, error);
}

TEST_F(VPNServiceIntegration, JsonRpcServesGetStatusByItsExactName) {
  // Posts a JSON-RPC request with id 7; the reply echoes the id and carries an empty result even
  // on error.
  auto call = [&](const char* method) {
    return Curl("/api/v1/vpnservice",
                {"-H", "Content-Type: application/json", "--data",
                 std::string(R"({"jsonrpc": "2.0", "id": 7, "params": {}, "method": ")") + method +
                     "\"}"})
        .body;
  };
  EXPECT_EQ(call("get_status"),
            R"({"id": 7, "jsonrpc": "2.0", "method": "get_status", "result": {}})");
  // Unlike the query route, which accepts "PING", JSON-RPC names must match exactly.
  EXPECT_EQ(
      call("GET_STATUS"),
      R"({"error": {"code": -32601, "message": "Method not found"}, "id": 7, "jsonrpc": "2.0", )"
      R"("method": "GET_STATUS", "result": {}})");
}

TEST_F(VPNServiceIntegration, OtherPagesCannotLogInOrOutAndReadNoNames) {
  // Leaves a record with a host and user, then empties the shell so each case counts only its own
  // commands.
  ASSERT_EQ(Curl("/_inner/vpnservice?method=login&vpn_host=gw.example&vpn_user=alice").status, 200);
  shell_.Take();
  // gw.example counts as a trusted gateway; the setting adds one full origin and one host with a
  // port, which a referer without a port still matches.
  HVXVPNService::setTrustedHostsProvider([] { return std::vector<std::string>{"gw.example"}; });
  HVSettings::SetString(kHVXSettingVPNServiceAllowedOrigins,
                        "https://intranet.example,sso.example:8443");
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    bool allowed;
  } cases[] = {
      {"foreign origin", {"Origin: https://evil.example"}, false},
      {"opaque origin", {"Origin: null"}, false},
      {"foreign Host", {"Host: evil.example"}, false},
      {"loopback Host of another address", {"Host: 127.0.0.2"}, false},
      {"cross-site without origin or referer", {"Sec-Fetch-Site: cross-site"}, false},
      {"foreign referer", {"Referer: https://evil.example/page"}, false},
      {"loopback page", {"Origin: http://localhost:8080"}, true},
      {"history gateway", {"Origin: https://gw.example", "Sec-Fetch-Site: cross-site"}, true},
      {"setting origin", {"Origin: https://intranet.example"}, true},
      {"setting host by referer", {"Referer: http://sso.example/a?b"}, true},
      {"typed address", {"Sec-Fetch-Site: none", "Host: localhost"}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> extra;
    for (const std::string& h : c.headers) {
      extra.push_back("-H");
      extra.push_back(h);
    }
    // Both methods are tried for every case, so an allowed page hands over two commands and a
    // refused one none.
    for (const char* method : {"login", "logout"}) {
      const hvtest::HttpAnswer answer =
          Curl(std::string("/_inner/vpnservice?method=") + method + "&vpn_user=mallory", extra);
      EXPECT_EQ(answer.status, c.allowed ? 200 : 403) << c.what << " " << method;
      if (!c.allowed) {
        std::string want = kRefused;
        // Seven is the length of "\"login\"", quotes included.
        if (std::string(method) == "logout") want.replace(want.find("\"login\""), 7, "\"logout\"");
        EXPECT_EQ(answer.body, want) << c.what;
      }
    }
    EXPECT_EQ(shell_.Take().size(), c.allowed ? 2u : 0u) << c.what;
    // The first six cases are refused and come before any allowed logout, so the login record is
    // still held; a refused page must still see the key present but empty, hence the "-" and -1
    // defaults.
    if (!c.allowed) {
      // The state, and nothing about whom it concerns.
      const HVJSON result = Status(extra)["result"];
      EXPECT_EQ(hv_json_get_str(result, "status"), "offline") << c.what;
      EXPECT_EQ(hv_json_get_str(result, "vpn_host", "-"), "") << c.what;
      EXPECT_EQ(hv_json_get_str(result, "vpn_user", "-"), "") << c.what;
      EXPECT_EQ(hv_json_get_int(result, "vpn_port", -1), 0) << c.what;
      // Ping stays open to any page.
      EXPECT_EQ(Curl("/_inner/vpnservice?method=ping", extra).status, 200) << c.what;
    }
  }
}

// "%FF" decodes to a byte that is not valid UTF-8: the request fails with 400 before anything is
// handed over or remembered.
TEST_F(VPNServiceIntegration, LoginValuesThatAreNotUtf8AreRefused) {
  const hvtest::HttpAnswer answer =
      Curl("/_inner/vpnservice?method=login&vpn_host=gw.example&vpn_user=%FFalice");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(hv_json_get_int(answer.json()["error"], "code"), 400);
  EXPECT_TRUE(shell_.Take().empty());
  EXPECT_EQ(hv_json_get_str(Status()["result"], "vpn_host", "-"), "") << "not remembered either";
}

TEST_F(VPNServiceIntegration, OverlappingRequestsSeeWholeLoginRecords) {
  // Many logins, logouts and status reads at once: each status shows one request's host, user
  // and port together, or the empty record of a logout.
  std::vector<std::string> args = {"curl", "-s",         "--parallel", "--parallel-max",
                                   "16",   "--max-time", "60"};
  // i % 3 splits the 48 requests into 16 logins, 16 logouts and 16 status reads; login i carries
  // host hi.example, user ui and port 1000 + i.
  for (int i = 0; i < 48; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 3) {
      case 0:
        args.push_back(Url("/_inner/vpnservice?method=login&vpn_host=h" + n +
                           ".example&vpn_user=u" + n + "&vpn_port=" + std::to_string(1000 + i)));
        break;
      case 1:
        args.push_back(Url("/_inner/vpnservice?method=logout"));
        break;
      // Status reads use the JSONP name "s" so that their replies can be picked out of curl's
      // joined output.
      default:
        args.push_back(Url("/_inner/vpnservice?method=status&callback=s"));
    }
  }
  std::string out;
  ASSERT_EQ(hvtest::Run(args, &out, hvtest::Stderr::kDiscard), 0);
  int statuses = 0;
  // For "s({...})", at points at "s" and end at the "}" of "})"; the substring from at + 2 through
  // end is the JSON object.
  for (size_t at = out.find("s("); at != std::string::npos; at = out.find("s(", at + 2)) {
    const size_t end = out.find("})", at);
    ASSERT_NE(end, std::string::npos);
    HVJSON reply;
    std::string error;
    hv_json_parse_text(reply, out.substr(at + 2, end + 1 - at - 2), error);
    ASSERT_EQ(error, "");
    const HVJSON& result = reply["result"];
    const std::string host = hv_json_get_str(result, "vpn_host");
    const std::string user = hv_json_get_str(result, "vpn_user");
    const int port = hv_json_get_int(result, "vpn_port");
    // An empty host must come with user "" and port 0, so their joined text is "0".
    if (host.empty()) {
      EXPECT_EQ(user + std::to_string(port), "0");
    } else {
      // For host "h12.example", n is "12": the user must be "u12" and the port 1012, so host, user
      // and port all come from one login.
      const std::string n = host.substr(1, host.find('.') - 1);
      EXPECT_EQ(user, "u" + n);
      EXPECT_EQ(port, 1000 + atoi(n.c_str()));
    }
    ++statuses;
  }
  // Every status read must have been answered and parsed.
  EXPECT_EQ(statuses, 16);
}

// The core beats every second from its start, so that the gateway can end the session.
class VPNServiceDropIntegration : public hvtest::VPNServiceTestOn<hvtest::GatewayCoreTest> {
 protected:
  void SetUp() override {
    // Set before the base SetUp so the core starts with a one-second beat; removed only after the
    // base TearDown.
    HVSettings::SetString(kHVSettingHeartbeatInterval, "1");
    VPNServiceTestOn::SetUp();
  }
  void TearDown() override {
    // Taken offline before the base teardown runs.
    HVXHalvar::setOffline();
    VPNServiceTestOn::TearDown();
    HVSettings::Remove(kHVSettingHeartbeatInterval);
  }
  std::string StatusText() {
    const hvtest::HttpAnswer answer = Curl("/_inner/vpnservice?method=status");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return hv_json_get_str(answer.json()["result"], "status");
  }
  // Gives -1 when there is no session reply or the reply has no _errcode.
  static int64_t WhoamiCode() {
    const auto reply = HVXHalvar::getPortalSessionInfo(true);
    return reply ? hv_json_get_int64(*reply, "_errcode", -1) : -1;
  }
};

// A session the gateway ended (the core answers 1028) reads as offline, like nobody online.
TEST_F(VPNServiceDropIntegration, ASessionTheGatewayEndedIsOffline) {
  HVXVPNServiceController controller;
  HVXVPNServiceController::setLoginStatus(2);
  // The gateway answers this message with result 0, which makes the core's session query report 0
  // and status read online.
  gateway_->SetScript(R"({"replies": {"0x0200020A": {"result": 0}}})");
  auto data = std::make_shared<HVUserData>();
  data->uid = 1001;
  data->vpn_host = "127.0.0.1";
  data->vpn_port = Port();
  data->username = "alice";
  data->ticket = "tk-session-0123456789";
  // Points the core at the test gateway with "gateway.test" as the name it presents.
  ASSERT_TRUE(HVXHalvar::setVpnHostPortVpnSNIFixed("127.0.0.1", Port(), "gateway.test", false));
  HVXHalvar::setOnlineUserdata(*data);
  ASSERT_TRUE(RunUntil([] { return WhoamiCode() == 0; }));
  EXPECT_EQ(StatusText(), "online");

  // A nonzero result makes the core's query report 1028 within the longer wait, and status then
  // reads offline even though the user data is still set.
  gateway_->SetScript(R"({"replies": {"0x0200020A": {"result": 33555460}}})");
  ASSERT_TRUE(RunUntil([] { return WhoamiCode() == 1028; }, 20000));
  EXPECT_EQ(StatusText(), "offline");
}

}  // namespace
