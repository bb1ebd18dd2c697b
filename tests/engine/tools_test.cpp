// The diagnostics commands: what each answers, where the probes refuse to run, the connect
// probe's proxy request, the public-address search over stub services on loopback, and the
// proxy-server update on its fixed ports.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/cmd/hv_tools_module.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/runtime/hv_settings.h"
#include "core/security/hv_ssl_context.h"
#include "tests/engine/cmd_test_util.h"
#include "tests/engine/engine_test_util.h"
#include "tests/engine/proxy_fixture.h"
#include "tests/engine/proxy_peers.h"
#include "tests/gateway/hv_test_gateway.h"
#include "tests/security/tls_test_pki.h"
#include "tests/support/hv_accept_peer.h"
#include "tests/support/hv_test_process.h"

namespace {

using hvtest::CmdReply;
using hvtest::RunCmd;

// Runs a command on a thread of its own (the test thread plays the core thread).
CmdReply RunOffCore(const char* name, const HVJSON& params) {
  // The lambda writes reply by reference. The join completes before the return, so the caller
  // never sees a half-written reply.
  CmdReply reply;
  std::thread([&] { reply = RunCmd(name, params); }).join();
  return reply;
}

// A tools_peer.py child with its records file.
class Peer {
 public:
  Peer(const hvtest::TempDir& dir, const std::string& name, HVJSONObject config)
      : records_(dir / (name + ".jsonl")) {
    // The records path is put into the child's config, and the child appends each request it
    // receives to that file as one JSON line.
    config["records"] = records_;
    // The child gets the whole config as a single JSON argument, and AcceptPeer supplies the port
    // it listens on.
    peer_ = std::make_unique<hvtest::AcceptPeer>(std::vector<std::string>{
        "python3", std::string(HV_SOURCE_DIR) + "/tests/engine/clients/tools_peer.py",
        hv_json_dump(HVJSON(std::move(config)))});
  }
  int port() const { return peer_->port(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port()); }
  // Every request so far.
  std::vector<HVJSON> Records() const {
    // The file is read afresh on each call, so code polling Records() sees requests as soon as the
    // child has logged them.
    std::vector<HVJSON> out;
    std::ifstream in(records_);
    std::string line;
    std::string error;
    while (std::getline(in, line)) {
      HVJSON value;
      // The parse error is not checked, and every line read is appended as it parsed.
      hv_json_parse_text(value, line, error);
      out.push_back(value);
    }
    return out;
  }

 private:
  std::string records_;
  std::unique_ptr<hvtest::AcceptPeer> peer_;
};

HVJSONObject Route(const std::string& body, int status = 200) {
  // Each route answers with a fixed body, with status 200 unless a test asks for another.
  return HVJSONObject{{"body", body}, {"status", status}};
}

TEST(Tools, CommandsThatDoNothingAnswerOne) {
  // Without this setting the ipinfo command has no service to ask, so it falls into the "does
  // nothing" case below.
  HVSettings::Remove(kHVSettingToolsIPInfoHosts);
  struct Case {
    const char* name;
    bool core_thread;
  } cases[] = {
      {"tools_probe_nslookup", false},
      {"tools_anything_else", false},
      {"tools_probe_nslookup", true},
      {"tools_anything_else", true},
      // No IP-information service is set: nothing is asked.
      {"tools_probe_ipinfo", false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<hvtest::CoreLoop> loop;
    // Each command runs once without a core loop and once with one, to show that the answer is the
    // same either way.
    if (c.core_thread) loop = std::make_unique<hvtest::CoreLoop>();
    const CmdReply r = RunCmd(c.name, "{\"url\": \"http://127.0.0.1:1/\"}");
    // "Does nothing" means code 1, errcode "1", and no other keys in the reply.
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.Str("errcode"), "1") << c.name;
    EXPECT_EQ(r.OwnKeys(), 0u) << c.name << ": " << r.text;
  }
}

TEST(Tools, AProbeThatCannotConnectReportsNoDelay) {
  // The dock is closed, so there is no proxy to go through.
  const CmdReply r = RunCmd("tools_probe_connect", "{\"url\": \"http://127.0.0.1:1/\"}");
  // The failed connection still gives code 0. Only the delay of "0" shows that no connection was
  // made.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.Str("delay"), "0");
  EXPECT_EQ(r.Str("url"), "http://127.0.0.1:1/");
  EXPECT_EQ(r.Str("method"), "trust_tools_probe_connect");
  EXPECT_FALSE(r.Has("_errcode"));
  EXPECT_FALSE(r.Has("errcode"));
}

class ToolsIntegration : public ::testing::Test {
 protected:
  void TearDown() override {
    // Each test leaves no services set and no certificate pins behind for the next one.
    HVSettings::Remove(kHVSettingToolsIPInfoHosts);
    hv_ssl_fingerprint_put("", 0, nullptr, nullptr);
  }
  // A TLS peer whose certificate is pinned for its address.
  std::unique_ptr<Peer> TlsPeer(const std::string& name, HVJSONObject routes) {
    // One set of certificates serves them all (made by the first).
    const std::string tls = dir_ / "pki";
    // Starting the child creates the certificates if tls_dir does not hold them yet, so the
    // fingerprint below is read after the child is up.
    auto peer = std::make_unique<Peer>(
        dir_, name, HVJSONObject{{"tls_dir", tls}, {"routes", std::move(routes)}});
    const std::string fingerprint = HVTestGateway::OpensslFingerprint(tls + "/server.pem");
    // The pin is keyed by host and this child's own port, so each TLS peer gets a pin of its own.
    EXPECT_NE(hv_ssl_fingerprint_put("127.0.0.1", peer->port(), fingerprint.c_str(), "sha1"),
              nullptr);
    return peer;
  }
  std::unique_ptr<Peer> PlainPeer(const std::string& name, HVJSONObject routes) {
    return std::make_unique<Peer>(dir_, name, HVJSONObject{{"routes", std::move(routes)}});
  }
  hvtest::TempDir dir_;
};

TEST_F(ToolsIntegration, ThePublicAddressComesFromTheFirstServiceThatNamesIt) {
  auto text = TlsPeer("text", {{"/api.php", Route("head line\n198.51.100.7 Springfield Telco\n")}});
  auto short_text = TlsPeer("short", {{"/api.php", Route("head line\n198.51.100.7 Springfield")}});
  auto city = PlainPeer(
      "city", {{"/cityjson?ie=utf-8", Route("var returnCitySN = {\"cip\": \"203.0.113.9\", "
                                            "\"cname\": \"Shelbyville\"};")}});
  auto no_city = PlainPeer("nocity", {{"/cityjson?ie=utf-8", Route("{\"cip\": \"\"}")}});
  auto address = PlainPeer("address", {{"/", Route("192.0.2.44\n")}});
  auto detail = PlainPeer(
      "detail", {{"/192.0.2.44", Route("[\"x\", \"North\", \"Haven\", \"y\", \"Carrier Co\"]")}});
  auto info =
      TlsPeer("info", {{"/app/ipinfo.php", Route("{\"ip\": \"100.64.1.2\", \"country\": \"ZZ\", "
                                                 "\"province\": \"East\", \"city\": \"Port\", "
                                                 "\"isp\": \"Wire\"}")}});
  auto failing = PlainPeer("failing", {{"/", Route("busy", 503)}});
  // Port 1 on loopback has nothing listening, so asking it fails at once.
  const std::string closed = "127.0.0.1:1";

  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    int code;
    HVJSONObject want;
  };
  // Each case lists services in the order they are asked. The reply comes from the first one that
  // yields a usable answer.
  const Case cases[] = {
      {"the first service",
       {text->Address(), city->Address()},
       0,
       {{"public_ip", "198.51.100.7"}, {"location", "Springfield"}, {"carrier", "Telco"}}},
      {"two pieces pass to the next service",
       {short_text->Address(), city->Address()},
       0,
       {{"public_ip", "203.0.113.9"}, {"location", "Shelbyville"}}},
      {"an address, then its details",
       {closed, no_city->Address(), address->Address(), detail->Address()},
       0,
       {{"public_ip", "192.0.2.44"}, {"location", "NorthHaven"}, {"carrier", "Carrier Co"}}},
      {"the last service",
       {"", "", failing->Address(), detail->Address(), info->Address()},
       0,
       {{"public_ip", "100.64.1.2"},
        {"country_code", "ZZ"},
        {"location", "EastPort"},
        {"carrier", "Wire"}}},
      {"no service answers", {closed, closed, failing->Address(), closed, closed}, 1, {}},
  };
  for (const Case& c : cases) {
    std::string list;
    // The hosts are joined with commas. For example, {"a", "b"} gives "a,b".
    for (size_t i = 0; i < c.hosts.size(); ++i) list += (i == 0 ? "" : ",") + c.hosts[i];
    HVSettings::SetString(kHVSettingToolsIPInfoHosts, list);
    const CmdReply r = RunOffCore("tools_probe_ipinfo", HVJSON(HVJSONObject()));
    EXPECT_EQ(r.code, c.code) << c.name;
    // Comparing the key count as well as the values ensures the reply carries no keys beyond those
    // expected.
    EXPECT_EQ(r.OwnKeys(), c.want.size()) << c.name << ": " << r.text;
    for (const auto& [key, value] : c.want) {
      EXPECT_EQ(r.Str(key.c_str()), value.get_ref<const std::string&>()) << c.name << " " << key;
    }
  }
  // The detail service was asked for the address the address service gave.
  EXPECT_EQ(hv_json_get_str(detail->Records().front(), "path"), "/192.0.2.44");
}

// The probe through the running core's own proxy to real servers on loopback. They go by a name
// the core's DNS cache holds: a loopback address would be the core's own HTTP service.
class ToolsProbeIntegration : public hvtest::ProxyCore {
 protected:
  void TearDown() override {
    // The pins are dropped first, then the base class shuts the core down.
    hv_ssl_fingerprint_put("", 0, nullptr, nullptr);
    ProxyCore::TearDown();
  }
};

TEST_F(ToolsProbeIntegration, TheProbeReachesRealServersThroughTheCore) {
  const hvtest::SelfSigned& cert = hvtest::LoopbackCertificate();
  hvtest::PortPeer files(
      {"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", scratch_, "0"});
  // A zero port means the child never reported a listening port, and its banner shows why.
  ASSERT_NE(files.Port(), 0) << files.Banner();
  hvtest::PortPeer tls({"openssl", "s_server", "-accept", "127.0.0.1:0", "-www", "-cert", cert.cert,
                        "-key", cert.key});
  ASSERT_NE(tls.Port(), 0) << tls.Banner();
  // Recording servers show the one request that follows the connection, in the clear and over
  // the TLS the core speaks to the server.
  hvtest::HttpPeer plain_peer;
  hvtest::HttpPeer tls_peer(cert.cert, cert.key);
  ASSERT_NE(plain_peer.Port(), 0);
  ASSERT_NE(tls_peer.Port(), 0);
  // Every target is named by kPeerName with its port, never by the loopback address.
  const auto at = [](uint16_t port) {
    return std::string(hvtest::kPeerName) + ":" + std::to_string(port);
  };
  const uint16_t closed = 1;  // nothing listens there

  struct Case {
    const char* name;
    std::string url;
    bool pinned;  // the server's certificate is pinned before the probe
    bool connects;
  };
  // Pins are not removed between cases. The unpinned s_server case must therefore come before the
  // pinned ones for the same port, or it would connect.
  const Case cases[] = {
      {"http.server", "http://" + at(files.Port()) + "/", false, true},
      {"a bare host and port", at(files.Port()), false, true},
      {"s_server, its certificate unknown", "https://" + at(tls.Port()) + "/", false, false},
      {"s_server", "https://" + at(tls.Port()) + "/", true, true},
      {"s_server, connect only", "ssl://" + at(tls.Port()), true, true},
      {"a port nobody listens on", "http://" + at(closed) + "/", false, false},
      {"the recording server", "http://" + at(plain_peer.Port()) + "/plain", false, true},
      {"the recording server over TLS", "https://" + at(tls_peer.Port()) + "/secure", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pinned) {
      // The case's server is found by looking for the s_server port in the URL. Any other pinned
      // case belongs to the recording TLS server.
      const uint16_t port = c.url.find(std::to_string(tls.Port())) != std::string::npos
                                ? tls.Port()
                                : tls_peer.Port();
      ASSERT_NE(hv_ssl_fingerprint_put(hvtest::kPeerName, port, cert.fingerprint.c_str(), "sha1"),
                nullptr);
    }
    const CmdReply r = RunCmd("tools_probe_connect", HVJSON{{"url", c.url}});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.Str("url"), c.url);
    EXPECT_EQ(r.Str("method"), "trust_tools_probe_connect");
    // A successful connection reports a delay above zero in milliseconds-like units. A failed one
    // reports the string "0".
    if (c.connects) {
      EXPECT_GT(std::stoll(r.Str("delay")), 0) << r.text;
    } else {
      EXPECT_EQ(r.Str("delay"), "0") << r.text;
    }
  }
  // Each recording server got exactly one request: a GET for its case's path, with a Host header
  // that starts with kPeerName.
  for (auto [peer, path] : {std::pair{&plain_peer, "/plain"}, std::pair{&tls_peer, "/secure"}}) {
    const std::vector<HVJSON> records = peer->Records();
    ASSERT_EQ(records.size(), 1u) << path;
    EXPECT_EQ(hv_json_get_str(records[0], "method"), "GET");
    EXPECT_EQ(hv_json_get_str(records[0], "path"), path);
    EXPECT_EQ(hvtest::HttpPeer::Header(records[0], "Host").rfind(hvtest::kPeerName, 0), 0u);
  }
}

// The probe's request to the core's proxy, with a recording peer in the proxy's place.
TEST_F(ToolsIntegration, TheProbeAsksTheProxyForItsTarget) {
  auto proxy = PlainPeer("proxy", {{"/", Route("hello")}});
  hvtest::CoreLoop loop;
  // With the core port pointed at the recording peer, the probe's CONNECT and any tunnelled
  // request land in its records.
  g_hv_core_port.store(static_cast<uint16_t>(proxy->port()));
  struct Case {
    const char* url;
    const char* connect;
    bool request;  // an HTTP request follows through the tunnel
  } cases[] = {
      {"https://www.example.test/", "ssl://www.example.test:443", true},
      {"ssl://10.0.0.5:8443", "ssl://10.0.0.5:8443", false},
      {"sslsmx://10.0.0.5", "sslsmx://10.0.0.5:443", false},
      {"www.example.test", "www.example.test:80", false},
      {"http://[fd00::7]:8080/", "[fd00::7]:8080", true},
  };
  // seen counts the records already matched, so each case checks only the requests it caused.
  size_t seen = 0;
  for (const auto& c : cases) {
    const CmdReply r = RunOffCore("tools_probe_connect", HVJSON{{"url", c.url}});
    EXPECT_EQ(r.Str("url"), c.url);
    EXPECT_GT(std::stoll(r.Str("delay")), 0) << c.url;
    EXPECT_EQ(r.Str("method"), "trust_tools_probe_connect");
    const std::vector<HVJSON> records = proxy->Records();
    ASSERT_GT(records.size(), seen) << c.url;
    EXPECT_EQ(hv_json_get_str(records[seen], "method"), "CONNECT");
    EXPECT_EQ(hv_json_get_str(records[seen], "path"), c.connect);
    ++seen;
    if (c.request) {
      // The tunnelled request can be logged after the command has answered, so the test waits for
      // it.
      ASSERT_TRUE(hvtest::WaitFor([&] { return proxy->Records().size() > seen; }));
      const HVJSON tunnelled = proxy->Records()[seen++];
      EXPECT_TRUE(hv_json_get_bool(tunnelled, "tunnelled")) << c.url;
      EXPECT_EQ(hv_json_get_str(tunnelled, "path"), "/") << c.url;
    }
  }
  // Nothing else went through the proxy.
  EXPECT_EQ(proxy->Records().size(), seen);
  // The core port is reset so that later tests do not send to this peer.
  g_hv_core_port.store(0);
}

TEST_F(ToolsIntegration, ANameLookupGoesToTheCorePort) {
  auto core = PlainPeer("core", {{"/_tool/nslookup", Route("{}")}});
  hvtest::CoreLoop loop;
  g_hv_core_port.store(static_cast<uint16_t>(core->port()));
  const struct {
    const char* port;
    const char* sent;
  } cases[] = {{"8443", "8443"}, {"84x3", "80"}, {"", "80"}};
  for (const auto& c : cases) {
    // Each lookup runs on a thread of its own, so the test thread stays in the core thread's role.
    std::thread([&] { HVToolsModule().ResolveViaCore("intra.corp", c.port); }).join();
  }
  const std::vector<HVJSON> records = core->Records();
  // Exactly one POST per case reached the core port, in case order.
  ASSERT_EQ(records.size(), std::size(cases));
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(hv_json_get_str(records[i], "method"), "POST");
    EXPECT_EQ(hv_json_get_str(records[i], "path"), "/_tool/nslookup");
    HVJSON body;
    std::string error;
    hv_json_parse_text(body, hv_json_get_str(records[i], "body"), error);
    EXPECT_EQ(hv_json_get_str(body, "hostname"), "intra.corp");
    EXPECT_EQ(hv_json_get_str(body, "port"), cases[i].sent) << cases[i].port;
  }
  g_hv_core_port.store(0);
}

// The local proxy server listens on one of four fixed ports: the test takes the first.
class ToolsIntegrationSerial : public ToolsIntegration {};

TEST_F(ToolsIntegrationSerial, TheProxyServerLearnsTheCorePortInTheBackground) {
  const std::string gate = dir_ / "gate";
  // The child listens on the first fixed proxy-server port. Its ping answer waits until the gate
  // file exists.
  Peer server(
      dir_, "server",
      {{"port", kHVToolsProxyServerFirstPort},
       {"routes",
        HVJSONObject{
            {"/ping", HVJSONObject{{"body", "{\"status\": \"successful\"}"}, {"gate", gate}}},
            {"/update", Route("{\"status\": \"successful\", \"error\": \"\"}")}}}});
  // The port is fixed, so a busy port skips the test rather than failing it.
  if (server.port() == 0) GTEST_SKIP() << "port " << kHVToolsProxyServerFirstPort << " is taken";
  hvtest::CoreLoop loop;
  // The update body must carry this port, so any recognisable value will do.
  g_hv_core_port.store(43210);
  // Logging is captured before the command, so the background task's log line cannot be missed.
  hvtest::LogCapture log;
  const CmdReply r = RunOffCore("tools_sync_port_to_proxyserver",
                                HVJSON{{"ping_path", "ping"}, {"update_path", "update"}});
  // Answered while the server still holds its answer to the ping.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.OwnKeys(), 0u);
  // Writing the gate file releases the held ping answer.
  std::ofstream(gate).put('1');
  ASSERT_TRUE(hvtest::WaitFor([&] { return server.Records().size() >= 2; }));
  const std::vector<HVJSON> records = server.Records();
  EXPECT_EQ(hv_json_get_str(records[0], "path"), "/ping");
  EXPECT_EQ(hv_json_get_str(records[1], "method"), "POST");
  EXPECT_EQ(hv_json_get_str(records[1], "path"), "/update");
  HVJSON update;
  std::string error;
  ASSERT_TRUE(hv_json_parse_text(update, hv_json_get_str(records[1], "body"), error));
  // The update names loopback as the host and the core port set above as the port.
  EXPECT_EQ(hv_json_dump(update), R"({"host": "127.0.0.1", "port": 43210})");
  // The background task logs the status field of the update's answer.
  EXPECT_TRUE(hvtest::WaitFor([&] { return log.Contains("[tool] status=successful"); }));
  g_hv_core_port.store(0);
}

}  // namespace
