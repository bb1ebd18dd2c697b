// The core port's own HTTP service with the core on its own thread, through the real hub: curl
// and jq for the inner paths (commands, cache, gateway messages through the test gateway, name
// lookups), the script paths, the 404 page, the access rule of the inner paths, and the bounds
// of a request. A python client for the JSON-RPC link.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/engine/cmd/hv_tap_tunnel_httpd.h"
#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/hv_core_entry.h"
#include "core/engine/session/hv_session.h"
#include "core/net/hv_http_msg.h"
#include "core/runtime/hv_json.h"
#include "core/security/hv_ssl_fingerprint.h"
#include "tests/engine/core_fixture.h"
#include "tests/engine/fake_dns.h"
#include "tests/engine/gateway_fixture.h"
#include "tests/support/hv_test_process.h"

namespace {

using hvtest::LocalClient;
using hvtest::Parse;

// What Curl parsed from curl's output. A status of 0 with empty headers and body means curl
// printed no complete head, for example when the connection closed without an answer.
struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names as sent
  std::string body;
  // Has tells an absent header from one sent with an empty value, which Header returns as "" in
  // both cases.
  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it != headers.end() ? it->second : "";
  }
};

// One request with curl; the status, head and body it printed.
HttpAnswer Curl(uint16_t port, const std::string& path, std::vector<std::string> extra = {}) {
  // -i makes curl print the status line and headers ahead of the body. --noproxy "*" keeps any
  // proxy setting in the environment from routing the request elsewhere, and --max-time caps a
  // hung answer at 10 s.
  std::vector<std::string> args = {"curl", "-s", "-i", "--max-time", "10", "--noproxy", "*"};
  // The caller's options go in before the URL.
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  const std::string out = hvtest::RunProcess(args, {}, hvtest::Stderr::kDiscard).out;
  HttpAnswer answer;
  // The first blank line splits the head from the body; without one, the empty default answer is
  // returned.
  const size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  answer.body = out.substr(end + 4);
  size_t line = 0;
  // Walks the head line by line. The first line is the status line, so "HTTP/1.1 200 OK" gives 200
  // from the text after its first space.
  while (line < end) {
    const size_t next = out.find("\r\n", line);
    const std::string text = out.substr(line, next - line);
    if (line == 0) {
      answer.status = std::atoi(text.c_str() + text.find(' ') + 1);
    } else if (const size_t colon = text.find(": "); colon != std::string::npos) {
      answer.headers[text.substr(0, colon)] = text.substr(colon + 2);
    }
    // Steps over the "\r\n" that ended this line.
    line = next + 2;
  }
  return answer;
}

HttpAnswer Post(uint16_t port, const std::string& path, const std::string& body,
                std::vector<std::string> extra = {}) {
  // --data-binary sends the body bytes unchanged and makes curl use POST; it is appended after the
  // caller's own options.
  extra.insert(extra.end(), {"--data-binary", body});
  return Curl(port, path, extra);
}

// jq's raw output of a filter over the text, without its last line end.
std::string Jq(const std::string& json, const std::string& filter) {
  // jq reads the JSON on stdin. -r prints strings without quotes and -c keeps arrays on one line,
  // so a result compares exactly with text such as ["0","0"].
  std::string out = hvtest::RunProcess({"jq", "-r", "-c", filter}, json).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Each test starts and ends offline (the session outlives the core between tests).
class HttpdIntegration : public hvtest::GatewayCore {
 protected:
  void SetUp() override {
    GatewayCore::SetUp();
    // Clears any user data left by an earlier test so this test starts offline.
    HVExeCmd("session_set_userdata", R"({"uid": 0})", nullptr, 0);
  }
  void TearDown() override {
    // The reset comes before GatewayCore::TearDown, while the fixture's core is still in place.
    HVExeCmd("session_set_userdata", R"({"uid": 0})", nullptr, 0);
    GatewayCore::TearDown();
  }
};

// Each case posts its body to /_inner/control/<command> and compares a jq view of the JSON answer.
// The test gateway's port is placed into session_set_vpn so the answer must echo it back. Numeric
// results such as the whoami state and 268435455 are compared exactly as returned.
TEST_F(HttpdIntegration, CommandsThroughTheControlPath) {
  struct Case {
    const char* command;
    std::string body;
    const char* filter;
    std::string want;
  };
  const std::string gateway = std::to_string(gateway_->Port());
  const Case cases[] = {
      {"get_debug", "", "[._errcode, .errcode, .debug, .tunnel]", R"(["0","0","0","0"])"},
      {"core_resume", "{}", "[._errcode, ._errmsg]", R"(["-32601","Method not found"])"},
      {"sys_set_ssl_timeout", "{}", "[.vpn_timeout_connect, .vpn_timeout_io]", R"(["20","30"])"},
      {"session_get_whoami", "{}", "keys",
       R"(["_errcode","errcode","login_millsecond","whoami_state"])"},
      {"session_get_whoami", "{}", ".whoami_state", "33555460"},
      {"session_set_vpn", R"({"vpn_host": "127.0.0.1", "vpn_port": )" + gateway + "}",
       "[.vpn_ip, .vpn_port]", "[\"127.0.0.1\"," + gateway + "]"},
      {"sys_set_language", R"({"language": "EN"})", "._errcode", "0"},
      {"get_port", "{}", ".pac_url", "http://127.0.0.1:" + std::to_string(port_) + "/get_pac"},
      // What waits for the network cannot run on the core thread, which serves this path.
      {"message", R"({"msgid": "sac_get_portal", "msgbody": {}})", ".errcode", "268435455"},
      {"session_login_renew", "{}", "._errcode", "268435455"},
      {"tools_probe_connect", "{}", "._errcode", "268435455"},
      {"sys_upgrade_error_messages", R"({"host": "127.0.0.1"})", "._errcode", "0"},
  };
  // Every command answers with status 200, the JSON content type and "Connection: Close"; a
  // failure shows only in the _errcode or errcode fields.
  for (const Case& c : cases) {
    const HttpAnswer a = Post(port_, std::string("/_inner/control/") + c.command, c.body);
    EXPECT_EQ(a.status, 200) << c.command;
    EXPECT_EQ(Jq(a.body, c.filter), c.want) << c.command << ": " << a.body;
    EXPECT_EQ(a.Header("Content-type"), "application/json; charset=UTF-8");
    EXPECT_EQ(a.Header("Connection"), "Close");
    // The inner paths allow no web page to read them.
    EXPECT_FALSE(a.Has("Access-Control-Allow-Origin")) << c.command;
  }
}

TEST_F(HttpdIntegration, DropTunnelRunsOnTheCoreThread) {
  // The waiting connection is named by its own local port, which sys_drop_tunnel receives as
  // app_port.
  LocalClient waiting(port_);
  ASSERT_TRUE(waiting.Send("PMS"));  // an incomplete magic waits for more
  const std::string body = "{\"app_port\": " + std::to_string(waiting.LocalPort()) + "}";
  EXPECT_EQ(Post(port_, "/_inner/control/sys_drop_tunnel", body).status, 200);
  // The test passes once the core closes that connection within 3 s.
  EXPECT_TRUE(waiting.WaitClosed(3000));
}

// The steps run in order against one cache, so each get depends on the sets, the DELETE and the
// clear before it. A set stores the request body as the value, and a missing key answers 200 with
// an empty body. A request without an action that is not a DELETE, or with an unknown action,
// answers 404.
TEST_F(HttpdIntegration, CacheStore) {
  struct Step {
    std::vector<std::string> args;
    std::string query;
    int status;
    std::string body;
  };
  const Step steps[] = {
      {{"--data-binary", "x"}, "?action=set&key=a", 200, ""},
      // "Aa" and "BQ" share one ELF hash: each keeps its own value.
      {{"--data-binary", "first"}, "?action=set&key=Aa", 200, ""},
      {{"--data-binary", "second"}, "?action=set&key=BQ", 200, ""},
      {{}, "?action=get&key=a", 200, "x"},
      {{}, "?action=get&key=Aa", 200, "first"},
      {{}, "?action=get&key=BQ", 200, "second"},
      {{"-X", "DELETE"}, "?key=a", 200, ""},
      {{}, "?action=get&key=a", 200, ""},
      {{}, "?action=clear", 200, ""},
      {{}, "?action=get&key=Aa", 200, ""},
      {{}, "?key=Aa", 404, ""},
      {{}, "?action=other", 404, ""},
  };
  for (const Step& s : steps) {
    const HttpAnswer a = Curl(port_, "/_inner/cache/" + s.query, s.args);
    EXPECT_EQ(a.status, s.status) << s.query;
    EXPECT_EQ(a.body, s.body) << s.query;
    // The JSON content type is sent even when the body is raw stored text.
    EXPECT_EQ(a.Header("Content-type"), "application/json; charset=UTF-8") << s.query;
  }
}

TEST_F(HttpdIntegration, GatewayMessagesAnswerLater) {
  // Target() supplies the fields that name the test gateway. The answer must be 200 with errcode 0
  // and an object in data, and the gateway must have recorded exactly one frame.
  const HttpAnswer a = Post(port_, "/_inner/message/sac_get_portal", "{" + Target() + "}");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Jq(a.body, ".errcode"), "0") << a.body;
  EXPECT_EQ(Jq(a.body, ".data | type"), "object");
  ASSERT_EQ(gateway_->Records("frame").size(), 1u);
  // Without a body the request is "{}" (the session's gateway); the reply still comes.
  const HttpAnswer none = Curl(port_, "/_inner/message/sac_get_portal", {"-X", "POST"});
  EXPECT_EQ(none.status, 200);
  // Only that an errcode is present is checked, not its value.
  EXPECT_NE(Jq(none.body, ".errcode"), "null") << none.body;
}

TEST_F(HttpdIntegration, ScriptPathsAndTheNotFoundPage) {
  const std::string direct = "function FindProxyForURL(url,host){return 'DIRECT';}\n";
  // Each of these paths, including "/pacific" and one with a query, returns the direct-only script
  // with Access-Control-Allow-Origin set to "*".
  for (const char* path : {"/pac", "/get_pac", "/pacific", "/get_pac?x=1"}) {
    const HttpAnswer a = Curl(port_, path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.body, direct) << path;
    EXPECT_EQ(a.Header("Content-type"), "application/x-ns-proxy-autoconfig") << path;
    EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "*") << path;
  }
  // The query pieces "=2" and "b", which lack a name or a value, are accepted. The answer keeps
  // the script content type but carries a JSON "Method not found" body.
  const HttpAnswer trust = Curl(port_, "/get_trust_pac?a=1&=2&b");
  EXPECT_EQ(trust.Header("Content-type"), "application/x-ns-proxy-autoconfig");
  EXPECT_EQ(Jq(trust.body, "._errmsg"), "Method not found");

  // OPTIONS on a script path is answered as a preflight, with an empty body, the list of methods
  // and a max-age.
  const HttpAnswer options = Curl(port_, "/pac", {"-X", "OPTIONS"});
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.Header("Content-Length"), "0");
  EXPECT_EQ(options.Header("Access-Control-Allow-Methods"), "GET, PUT, POST, DELETE, OPTIONS");
  EXPECT_EQ(options.Header("Access-Control-Max-Age"), "1000");

  // A path that matches no route gets the HTML 404 page.
  const HttpAnswer missing = Curl(port_, "/_nothing/here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Header("Content-type"), "text/html; charset=utf-8");
  EXPECT_NE(missing.body.find("404 Not Found"), std::string::npos);
}

TEST_F(HttpdIntegration, NameLookupPrefersTheSessionsHosts) {
  // FakeDns knows only resolved.test, so any other name can only be resolved by the session.
  hvtest::FakeDns dns;
  dns.Answer("resolved.test", "127.0.0.33");
  struct Case {
    std::string body;
    std::string want;
  };
  const Case offline[] = {
      {"not json", ""},
      {"{\"hostname\": \"\"}", ""},
      {"{\"hostname\": \"resolved.test\"}", R"({"hostname": "resolved.test", "ip": "127.0.0.33"})"},
      // The second answer comes from the DNS cache.
      {"{\"hostname\": \"resolved.test\", \"port\": \"443\"}",
       R"({"hostname": "resolved.test", "ip": "127.0.0.33"})"},
      {"{\"hostname\": \"unknown.invalid\"}", R"({"errcode": 1, "hostname": "unknown.invalid"})"},
  };
  // Offline, a body that is not JSON and an empty hostname both give an empty body, and an unknown
  // name gives errcode 1. The port field does not change the answer.
  for (const Case& c : offline) {
    const HttpAnswer a = Post(port_, "/_tool/nslookup", c.body);
    EXPECT_EQ(a.status, 200) << c.body;
    EXPECT_EQ(a.body, c.want) << c.body;
  }
  // Two lookups of resolved.test made exactly one DNS query, which shows the second was answered
  // from the cache.
  EXPECT_EQ(dns.Calls("resolved.test"), 1);
  // Online, the session's own host table answers.
  ASSERT_EQ(HVExeCmd("session_set_userdata",
                     R"({"uid": 9, "ticket": "aa", "hosts": ["10.1.2.3 intra.test"]})", nullptr, 0),
            0);
  EXPECT_EQ(Post(port_, "/_tool/nslookup", "{\"hostname\": \"intra.test\"}").body,
            R"({"hostname": "intra.test", "ip": "10.1.2.3"})");
}

TEST_F(HttpdIntegration, InnerPathsRefuseWhatAWebPageCanSend) {
  // Each header set is tried on all four kinds of inner path. A served request must answer 200; a
  // refused one must answer 403 without Access-Control-Allow-Origin and leave no trace. The
  // lowercase sec-fetch-site case shows header names match in any case.
  const std::string port = std::to_string(port_);
  struct Case {
    std::vector<std::string> headers;
    bool served;
  };
  const Case cases[] = {
      {{}, true},
      {{"-H", "Host: localhost:" + port}, true},
      {{"-H", "Host: LOCALHOST"}, true},
      {{"-H", "Host: [::1]:" + port}, true},
      {{"-H", "Sec-Fetch-Site: none"}, true},
      {{"-H", "Origin: http://evil.example"}, false},
      {{"-H", "Origin: null"}, false},
      {{"-H", "Host: evil.example"}, false},
      {{"-H", "Host: 127.0.0.1.evil.example:" + port}, false},
      {{"-H", "Sec-Fetch-Site: cross-site"}, false},
      {{"-H", "Sec-Fetch-Site: same-site"}, false},
      {{"-H", "sec-fetch-site: cross-site"}, false},
  };
  // Incremented before every request, so each posted vpn_timeout_connect is unique: the first case
  // posts 41 to 44 and uses cache key k40. A refused control request is detected because the
  // global timeout does not hold the value just posted.
  int timeout = 40;
  for (const Case& c : cases) {
    const std::string key = "/_inner/cache/?action=set&key=k" + std::to_string(timeout);
    for (const std::string& path :
         {std::string("/_inner/control/sys_set_ssl_timeout"), key,
          std::string("/_inner/message/sac_get_portal"), std::string("/_tool/nslookup")}) {
      // The same body goes to all four paths; the control path reads it as a timeout and the cache
      // stores it as a value.
      const std::string body = "{\"vpn_timeout_connect\": " + std::to_string(++timeout) + "}";
      const HttpAnswer a = Post(port_, path, body, c.headers);
      // c.headers[1] is the header text that follows "-H".
      const std::string what = path + " " + (c.headers.empty() ? "" : c.headers[1]);
      if (c.served) {
        EXPECT_EQ(a.status, 200) << what;
        continue;
      }
      EXPECT_EQ(a.status, 403) << what;
      EXPECT_FALSE(a.Has("Access-Control-Allow-Origin")) << what;
      // Nothing ran: no command, no stored value.
      if (path.find("control") != std::string::npos) {
        EXPECT_NE(g_hv_tap_conn_timeout.load(), timeout) << what;
      }
      if (path == key) {
        // The last 'k' in the path is the one in the key, so this rebuilds the key, for example
        // "40" from "key=k40", to read it back.
        const std::string get =
            "/_inner/cache/?action=get&key=k" + path.substr(path.rfind('k') + 1);
        EXPECT_EQ(Curl(port_, get).body, "") << what;
      }
    }
  }
  // No preflight is answered on an inner path.
  const HttpAnswer preflight = Curl(port_, "/_inner/control/get_debug",
                                    {"-X", "OPTIONS", "-H", "Origin: http://evil.example", "-H",
                                     "Access-Control-Request-Method: POST"});
  EXPECT_EQ(preflight.status, 403);
  EXPECT_FALSE(preflight.Has("Access-Control-Allow-Methods"));
  // Puts the global connect timeout back to 20, the value that CommandsThroughTheControlPath
  // expects sys_set_ssl_timeout to report.
  g_hv_tap_conn_timeout.store(20);
}

TEST_F(HttpdIntegration, RequestBounds) {
  struct Case {
    std::string head;
    std::string body;
    bool answered;
  };
  // Raw requests over a socket, where answered means any bytes came back before the close. A
  // declared length of 1048577 still gets an answer, while -1 and two different lengths close
  // without a word.
  const Case cases[] = {
      {"POST /_inner/cache/?action=set&key=b HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", "",
       true},
      {"POST /_inner/cache/?action=set&key=b HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "", false},
      {"POST /_inner/cache/?action=set&key=b HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: "
       "6\r\n\r\n",
       "", false},
      // Header names match in any case; bytes beyond the length are not read.
      {"POST /_inner/cache/?action=set&key=c HTTP/1.1\r\ncontent-length: 3\r\n\r\n", "abcdef",
       true},
  };
  for (const Case& c : cases) {
    LocalClient client(port_);
    ASSERT_TRUE(client.Send(c.head + c.body));
    std::string got;
    // WaitClosed gathers everything the core wrote until it closed the connection.
    EXPECT_TRUE(client.WaitClosed(5000, &got)) << c.head;
    EXPECT_EQ(!got.empty(), c.answered) << c.head << got;
  }
  // Key c holds "abc": only the three declared bytes of "abcdef" were taken as the body.
  EXPECT_EQ(Curl(port_, "/_inner/cache/?action=get&key=c").body, "abc");

  // The largest body is read whole.
  const std::string big(1048576, 'z');
  const std::string file = scratch_ + "/big";
  ASSERT_TRUE(hvtest::WriteFile(file, big));
  EXPECT_EQ(Curl(port_, "/_inner/cache/?action=set&key=big", {"--data-binary", "@" + file}).status,
            200);
  EXPECT_EQ(Curl(port_, "/_inner/cache/?action=get&key=big").body.size(), big.size());

  // A body that stops arriving ends by the timer, without an answer.
  LocalClient stalled(port_);
  // Declares 10 bytes but sends 3, and never sends the rest.
  ASSERT_TRUE(
      stalled.Send("POST /_inner/cache/?action=set&key=d HTTP/1.1\r\nContent-Length: "
                   "10\r\n\r\nabc"));
  std::string got;
  EXPECT_TRUE(stalled.WaitClosed(15000, &got));
  EXPECT_EQ(got, "");
}

TEST_F(HttpdIntegration, JsonRpcFromAPythonClient) {
  // The python client takes the core port and one request, and prints the JSON reply.
  const std::string client = std::string(HV_SOURCE_DIR) + "/tests/engine/clients/jrpc_client.py";
  struct Case {
    const char* request;
    const char* filter;
    const char* want;
  };
  // The id is echoed as sent: 7, "x", or null when the request has none. A successful reply
  // carries error.code "0", get_pac is not offered as a method, and a request without an id still
  // gets its result.
  const Case cases[] = {
      {R"({"jsonrpc": "2.0", "method": "get_debug", "id": 7})",
       "[.jsonrpc, .id, .result.debug, .result._errcode, .error.code]", R"(["2.0",7,"0","0","0"])"},
      {R"({"jsonrpc": "2.0", "method": "get_pac", "id": "x"})",
       "[.id, .error.code, .error.message]", R"(["x","-32601","Method not found"])"},
      {R"({"jsonrpc": "2.0", "method": "sys_set_ssl_timeout", "params": {"vpn_timeout_io": 31}})",
       "[.id, .result.vpn_timeout_io]", R"([null,"31"])"},
  };
  for (const Case& c : cases) {
    const hvtest::ProcessResult run = hvtest::RunProcess(
        {"python3", client, std::to_string(port_), c.request}, {}, hvtest::Stderr::kCapture);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Jq(run.out, c.filter), c.want) << run.out;
  }
  // The JSON-RPC call set the global data timeout to 31; this puts it back to 30.
  g_hv_tap_data_timeout.store(30);
}

}  // namespace

namespace {

TEST_F(HttpdIntegration, BodiesInPiecesAndTheRouteTable) {
  // The body arrives in pieces after the head.
  LocalClient client(port_);
  // The head and the first 3 of 9 body bytes go in one write, and the other six follow in two more
  // writes.
  ASSERT_TRUE(
      client.Send("POST /_inner/cache/?action=set&key=p HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Content-Length: 9\r\n\r\nabc"));
  ASSERT_TRUE(client.Send("def"));
  ASSERT_TRUE(client.Send("ghi"));
  std::string got;
  ASSERT_TRUE(client.WaitClosed(5000, &got));
  // The answer comes only once all 9 bytes have arrived, and the stored value shows they were
  // joined in order.
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_EQ(Curl(port_, "/_inner/cache/?action=get&key=p").body, "abcdefghi");

  // A registered route answers paths the handler does not know; 0 passes on.
  HVHttpdRouter::Register(
      "passes", [](HV_HTTPD_REQUEST*) { return 0; }, "never answers");
  HVHttpdRouter::Register(
      "routed",
      [](HV_HTTPD_REQUEST* request) {
        if (strcmp(request->line->path, "/_routed") != 0) return 0;
        request->body = "routed";
        request->content_type = "text/plain";
        return 200;
      },
      "answers /_routed");
  const HttpAnswer routed = Curl(port_, "/_routed");
  EXPECT_EQ(routed.status, 200);
  EXPECT_EQ(routed.body, "routed");
  EXPECT_EQ(routed.Header("Content-type"), "text/plain");
  // Both routes pass on /_other, so it falls through to 404.
  EXPECT_EQ(Curl(port_, "/_other").status, 404);
  HVHttpdRouter::Register("ROUTED", nullptr, nullptr);  // names match in any case
  HVHttpdRouter::Register("passes", nullptr, nullptr);
  // With both routes removed by null handlers, /_routed falls back to 404.
  EXPECT_EQ(Curl(port_, "/_routed").status, 404);
}

TEST_F(HttpdIntegration, GatewayCommandsFromTheApplicationsThread) {
  // Sent from the test's own thread, so "message" can wait for the gateway. On the control path
  // the same command answered 268435455.
  const std::string params = R"({"msgid": "sac_get_portal", "msgbody": {)" + Target() + "}}";
  char out[65536];
  EXPECT_EQ(HVExeCmd("message", params.c_str(), out, sizeof(out)), 0);
  EXPECT_EQ(Jq(out, ".errcode"), "0");
  EXPECT_EQ(gateway_->Records("frame").size(), 1u);

  // Renewal: offline, and online without renew data, the gateway is not asked.
  EXPECT_EQ(HVExeCmd("session_login_renew", "{}", nullptr, 0), 0x02000404);
  HVSession* session = g_hv_session;
  // Fills in the gateway, uid and a 64-byte ticket directly. Without renew text the result stays
  // 0x02000404, and the frame count stays at 1.
  session->SetVpnServer("127.0.0.1", gateway_->Port(), "gateway.test");
  session->SetUid(9);
  session->SetTicket(std::string(64, 'b').c_str());
  EXPECT_EQ(HVExeCmd("session_login_renew", "{}", out, sizeof(out)), 0x02000404);
  EXPECT_EQ(gateway_->Records("frame").size(), 1u);
  // With renew text, renewal sends a second frame tagged 0x02000203 and answers errcode 0.
  session->SetRenewText(R"({"AuthID": 1, "Renew": 1})");
  EXPECT_EQ(HVExeCmd("session_login_renew", "{}", out, sizeof(out)), 0);
  EXPECT_EQ(std::string(out), R"({"_errcode": "0", "errcode": "0"})");
  const auto frames = gateway_->Records("frame");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(hv_json_get_str(frames[1], "tag"), "0x02000203");
  // Clears the renew text and uid so the next test does not start online.
  session->SetRenewText("");
  session->SetUid(0);
}

}  // namespace
