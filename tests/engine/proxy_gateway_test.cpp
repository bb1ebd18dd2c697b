// Proxied connections to a service through the independent test gateway: the authorisation
// request as the gateway decodes it, raw and framed relaying to an echo server, the session
// renewal with the connections that wait for it, refusals, an agent service, a listener mapping,
// and raw gateway frames relayed to the session's gateway.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/session/hv_session.h"
#include "core/net/hv_net_dns.h"
#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"
#include "core/runtime/hv_endian.h"
#include "core/runtime/hv_system.h"
#include "core/security/hv_ssl_context.h"
#include "tests/engine/engine_test_util.h"
#include "tests/engine/gateway_fixture.h"
#include "tests/engine/proxy_fixture.h"
#include "tests/engine/proxy_peers.h"

namespace {

using hvtest::Bytes;
using hvtest::EchoServer;
using hvtest::kSocks5Success;
using hvtest::LocalClient;
using hvtest::PortBytes;
using hvtest::WaitFor;

// 33555460 in the scripts below is this value in decimal.
constexpr uint32_t kSessionInvalid = 0x02000404;

// kSocks5Success with the reply field set to 1, SOCKS5's general failure.
const std::string kSocks5Failure = Bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0});

// Session status reports, as the application's callback hears them.
std::mutex g_reports_mu;
// Filled by the session callback, which may run on the core's thread, so every access holds
// g_reports_mu.
std::vector<std::string> g_reports;
void OnSessionStatus(const char*, const char* json) {
  std::lock_guard<std::mutex> lock(g_reports_mu);
  g_reports.emplace_back(json != nullptr ? json : "");
}
// Returns a copy so that callers scan the reports without holding the lock.
std::vector<std::string> Reports() {
  std::lock_guard<std::mutex> lock(g_reports_mu);
  return g_reports;
}

class ProxyGatewayIntegration : public hvtest::GatewayCore {
 protected:
  void SetUp() override {
    log_ = std::make_unique<hvtest::LogCapture>();
    {
      std::lock_guard<std::mutex> lock(g_reports_mu);
      g_reports.clear();
    }
    // Installed before the core starts, so no status report is missed. It is removed only after
    // the core stops in TearDown.
    g_hv_session_callback.store(&OnSessionStatus);
    GatewayCore::SetUp();
    session_ = g_hv_session;
    // "gateway.test" is the server name the gateway must see in the TLS handshake, as the first
    // test checks.
    session_->SetVpnServer("127.0.0.1", gateway_->Port(), "gateway.test");
    // A login whose JSON allows a renewal.
    const std::string login = R"({"AuthID": 3, "username": "tester"})";
    HVByteBuffer b64;
    hv_base64_encode(b64, login.data(), login.size());
    // 5 is the value that reaches the agent as eid. The base64 login with AuthID 3 is what a
    // renewal carries back to the gateway.
    session_->SetOnlineUserInfo(7, 5, "", "tester", hvtest::kTestTicket, 1, b64.CStr());
    SetService(0);
  }
  void TearDown() override {
    session_->SetOnlineUserInfo(0, 0, nullptr, nullptr, nullptr, 0, nullptr);
    session_->ClearFlags(HV_SESSION_FLAG_TLV_HEAD);
    // Restores the default, which AFailedRenewalAnswersEachProxyWithItsFailureForm lowers to 2.
    g_hv_tap_data_timeout.store(30);
    GatewayCore::TearDown();
    g_hv_session_callback.store(nullptr);
    if (HasFailure()) {
      for (const std::string& line : log_->Lines()) std::fprintf(stderr, "%s", line.c_str());
    }
    log_.reset();
  }
  void SetService(uint16_t agent_port) { hvtest::SetProxyService(session_, agent_port); }
  // The script answer that relays an authorised connection to the echo server.
  std::string Relay(bool tlv = false, int delay_ms = 0) const {
    return R"({"result": 0, "delay_ms": )" + std::to_string(delay_ms) +
           R"(, "relay": {"target": "127.0.0.1:)" + std::to_string(echo_.Port()) + R"(", "tlv": )" +
           (tlv ? "true" : "false") + "}}";
  }
  void Script(const std::string& replies) {
    // Replies are keyed by message tag, and "require": "never" lets the gateway answer without a
    // session of its own.
    gateway_->SetScript(R"({"session": {"require": "never"}, "replies": {)" + replies + "}}");
  }
  // A SOCKS5 client that asked for 10.20.0.7:port (the greeting's answer read).
  std::unique_ptr<LocalClient> Socks5To(uint16_t port) {
    auto client = std::make_unique<LocalClient>(port_);
    // Greeting: version 5, one method, no authentication. The Send results are not checked here.
    client->Send(Bytes({5, 1, 0}));
    EXPECT_EQ(client->Read(2), Bytes({5, 0}));
    client->Send(Bytes({5, 1, 0, 1, 10, 20, 0, 7}) + PortBytes(port));
    return client;
  }
  std::vector<HVJSON> Frames(const std::string& tag) const {
    std::vector<HVJSON> out;
    for (const HVJSON& rec : gateway_->Records("frame")) {
      if (hv_json_get_str(rec, "tag") == tag) out.push_back(rec);
    }
    return out;
  }
  // The contexts named by the lines holding needle, in log order.
  std::vector<std::string> ContextsOf(const std::string& needle) const {
    std::vector<std::string> out;
    for (const std::string& line : log_->Lines(needle)) {
      // The context is the text between "[proxytun][" (11 characters) and the next ']'. Lines
      // without that marker are skipped.
      const size_t at = line.find("[proxytun][");
      if (at != std::string::npos)
        out.push_back(line.substr(at + 11, line.find(']', at + 11) - at - 11));
    }
    return out;
  }

  HVSession* session_ = nullptr;
  EchoServer echo_;
  std::unique_ptr<hvtest::LogCapture> log_;
};

TEST_F(ProxyGatewayIntegration, AServiceIsAuthorisedFirstAndEarlyBytesFollowTheReply) {
  // The 300 ms delay makes sure the early bytes reach the core while authorisation is still
  // pending.
  Script(R"("0x01000001": )" + Relay(false, 300));
  const std::string socks5 = Bytes({5, 1, 0, 1, 10, 20, 0, 7, 0, 80});
  struct Case {
    const char* name;
    std::string greeting;  // answered before the request goes
    std::string request;
    bool same_write;  // the early bytes in the request's own write
    std::string reply;
  } cases[] = {
      {"SOCKS5, early bytes written apart", Bytes({5, 1, 0}), socks5, false, kSocks5Success},
      {"SOCKS5, early bytes in the request's write", Bytes({5, 1, 0}), socks5, true,
       kSocks5Success},
      {"CONNECT, early bytes in the head's write", "",
       "CONNECT 10.20.0.7:80 HTTP/1.1\r\nHost: 10.20.0.7:80\r\n\r\n", true,
       "HTTP/1.1 200 OK\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalClient client(port_);
    if (!c.greeting.empty()) {
      ASSERT_TRUE(client.Send(c.greeting));
      EXPECT_EQ(client.Read(2), Bytes({5, 0}));
    }
    // Sent before the gateway's answer: it goes out right after the reply.
    if (c.same_write) {
      ASSERT_TRUE(client.Send(c.request + "early"));
    } else {
      ASSERT_TRUE(client.Send(c.request));
      ASSERT_TRUE(client.Send("early"));
    }
    // The proxy's own reply must come before the echoed early bytes, so nothing sent early is lost
    // or reordered.
    EXPECT_EQ(client.Read(c.reply.size()), c.reply);
    EXPECT_EQ(client.Read(5), "early");
    ASSERT_TRUE(client.Send("later"));
    EXPECT_EQ(client.Read(5), "later");
  }
  // Only one authorisation frame is expected below after four connections, so the frames counted
  // are those since this script was set.
  gateway_->SetScript(R"({"session": {"require": "never"}, "replies": {"0x01000001": )" +
                      Relay(false, 300) + "}}");
  auto client = Socks5To(80);
  EXPECT_EQ(client->Read(10), kSocks5Success);

  const auto frames = Frames("0x01000001");
  ASSERT_EQ(frames.size(), 1u);
  const HVJSON& proxy = hv_json_get_obj(frames[0], "proxy");
  EXPECT_EQ(hv_json_get_str(proxy, "ticket_hex"), hvtest::kTestTicket);
  EXPECT_EQ(hv_json_get_str(proxy, "username"), "tester");
  EXPECT_EQ(hv_json_get_int(proxy, "svcid"), 7);
  EXPECT_EQ(hv_json_get_str(proxy, "host"), "svc.corp.test");
  EXPECT_EQ(hv_json_get_str(proxy, "dst"), "10.20.0.7");
  EXPECT_EQ(hv_json_get_int(proxy, "port"), 80);
  const auto tls = gateway_->Records("tls");
  ASSERT_FALSE(tls.empty());
  // The SNI set by SetVpnServer in SetUp.
  EXPECT_EQ(hv_json_get_str(tls[0], "sni"), "gateway.test");
}

// The core's own method names the service itself and gets no answer of its own: the bytes behind
// its head are the first the service sees.
TEST_F(ProxyGatewayIntegration, HvconnNamesItsServiceAndGetsNoProxyReply) {
  Script(R"("0x01000001": )" + Relay());
  LocalClient client(port_);
  // "/7" names service 7, and the destination and port come from Host. The bytes after the blank
  // line are relayed as data.
  ASSERT_TRUE(client.Send("HVCONN /7 HTTP/1.1\r\nHost: 10.20.0.7:8443\r\n\r\nfirst"));
  EXPECT_EQ(client.Read(5), "first");
  ASSERT_TRUE(client.Send("again"));
  EXPECT_EQ(client.Read(5), "again");
  const auto frames = Frames("0x01000001");
  ASSERT_EQ(frames.size(), 1u);
  const HVJSON& proxy = hv_json_get_obj(frames[0], "proxy");
  EXPECT_EQ(hv_json_get_int(proxy, "svcid"), 7);
  EXPECT_EQ(hv_json_get_str(proxy, "dst"), "10.20.0.7");
  EXPECT_EQ(hv_json_get_int(proxy, "port"), 8443);
}

TEST_F(ProxyGatewayIntegration, FramedDataLeavesInFramesOfAtMost16368Bytes) {
  // The session flag and the relay's "tlv": true together make the uplink framed. TearDown clears
  // the flag.
  session_->SetFlags(HV_SESSION_FLAG_TLV_HEAD);
  Script(R"("0x01000001": )" + Relay(true, 500));
  auto client = Socks5To(443);
  // All of it waits for the answer, then leaves frame by frame.
  const std::string data = hvtest::PeerPattern(40000);
  // Sent before the answer arrives 500 ms later, so all 40000 bytes wait in the core.
  ASSERT_TRUE(client->Send(data));
  EXPECT_EQ(client->Read(10), kSocks5Success);
  EXPECT_TRUE(hvtest::IsPattern(client->Read(40000), 40000));
  std::vector<int> payloads;
  for (const HVJSON& rec : gateway_->Records("relay_up")) {
    payloads.push_back(hv_json_get_int(rec, "payload"));
  }
  // 16368 + 16368 + 7264 = 40000: full frames until the remainder.
  EXPECT_EQ(payloads, (std::vector<int>{16368, 16368, 7264}));
}

TEST_F(ProxyGatewayIntegration, ThreeRefusedConnectionsShareOneRenewalAndReplayNewestFirst) {
  // Authorisation is refused as session invalid until the gateway has seen a renewal, then
  // relayed. The renewal answers after 500 ms, so all three connections wait on the same one.
  Script(R"("0x01000001": {"if_seen": "0x02000203", "then": )" + Relay() +
         R"(, "else": {"result": 33555460}}, "0x02000203": {"result": 0, "delay_ms": 500})");
  std::vector<std::unique_ptr<LocalClient>> clients;
  // Ports 81 to 83 give three distinct connections to the same service.
  for (uint16_t port : {81, 82, 83}) clients.push_back(Socks5To(port));
  for (auto& client : clients) {
    EXPECT_EQ(client->Read(10, 10000), kSocks5Success);
    ASSERT_TRUE(client->Send("ok"));
    EXPECT_EQ(client->Read(2), "ok");
  }
  const auto renewals = Frames("0x02000203");
  ASSERT_EQ(renewals.size(), 1u);
  const HVJSON& renew = hv_json_get_obj(renewals[0], "json");
  EXPECT_EQ(hv_json_get_int(renew, "Renew"), 1);
  // AuthID 3 comes from the login JSON given in SetUp.
  EXPECT_EQ(hv_json_get_int(renew, "AuthID"), 3);
  EXPECT_EQ(hv_json_get_str(renew, "ticket"), hvtest::kTestTicket);
  // Parked in arrival order, replayed newest first.
  const auto parked = ContextsOf("waits for the renewal");
  ASSERT_EQ(parked.size(), 3u);
  std::vector<std::string> replayed;
  bool ended = false;
  for (const std::string& line : log_->Lines()) {
    if (line.find("End the renew process: errcode=0") != std::string::npos) ended = true;
    // Only lines after the renewal ended count, so a connection's first attempt is not mistaken
    // for its replay.
    const size_t at = line.find("prepare to connect server: renewing=false");
    if (!ended || at == std::string::npos) continue;
    const size_t p = line.find("[proxytun][") + 11;
    replayed.push_back(line.substr(p, line.find(']', p) - p));
  }
  // The replay order is the parked order reversed: newest first.
  EXPECT_EQ(replayed, std::vector<std::string>(parked.rbegin(), parked.rend()));
  EXPECT_EQ(session_->WhoamiState(), 0u);
  EXPECT_EQ(session_->LastError(), 0u);
  EXPECT_TRUE(WaitFor([] {
    for (const std::string& report : Reports()) {
      if (report.find("\"session_renew\": \"1\"") != std::string::npos) return true;
    }
    return false;
  }));
}

TEST_F(ProxyGatewayIntegration, ASecondRefusalAfterTheRenewalEndsTheConnection) {
  // With no renewal script, the renewal is still sent once. The connection's second refusal then
  // closes it without a SOCKS reply.
  Script(R"("0x01000001": {"result": 33555460})");
  auto client = Socks5To(80);
  std::string answer;
  EXPECT_TRUE(client->WaitClosed(10000, &answer));
  EXPECT_EQ(answer, "");
  EXPECT_EQ(Frames("0x02000203").size(), 1u);
  EXPECT_EQ(Frames("0x01000001").size(), 2u);
  EXPECT_TRUE(log_->Contains("reason=[proxy]authorize error 404"));
}

TEST_F(ProxyGatewayIntegration, AFailedRenewalAnswersEachProxyWithItsFailureForm) {
  struct Case {
    const char* name;
    std::string renewal;
    uint32_t code;
    bool online;
  } cases[] = {
      {"refused with 0x02000402: the session stays", R"({"result": 33555458, "delay_ms": 700})",
       0x02000402, true},
      {"stalled until the time-out", R"({"result": 0, "fault": "stall", "stall_ms": 10000})",
       0x0FFFFFFF, true},
      {"closed without an answer", R"({"result": 0, "fault": "close", "delay_ms": 700})",
       0x0FFFFFFF, true},
      {"refused otherwise: the session ends", R"({"result": 33555457, "delay_ms": 700})",
       0x02000401, false},
  };
  // How long the renewal's answer is awaited. The answers above come late enough that all three
  // proxies wait on the one renewal even on a loaded machine.
  g_hv_tap_data_timeout.store(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again each case, since the last case takes the session offline.
    session_->SetOnlineUserInfo(7, 5, "", "tester", hvtest::kTestTicket, 1,
                                "eyJBdXRoSUQiOiAzfQ==");  // {"AuthID": 3}
    SetService(0);
    // Every authorisation is refused as session invalid, so all three proxies park on one renewal
    // whose answer is this case's.
    Script(R"("0x01000001": {"result": 33555460}, "0x02000203": )" + c.renewal);
    auto socks5 = Socks5To(80);
    LocalClient socks4(port_);
    socks4.Send(Bytes({4, 1, 0, 80, 10, 20, 0, 8}) + "u" + Bytes({0}));
    LocalClient connect(port_);
    connect.Send("CONNECT 10.20.0.9:443 HTTP/1.1\r\n\r\n");
    std::string answer;
    EXPECT_TRUE(socks5->WaitClosed(10000, &answer));
    EXPECT_EQ(answer, kSocks5Failure);
    answer.clear();
    EXPECT_TRUE(socks4.WaitClosed(10000, &answer));
    // SOCKS4's rejection code 0x5B, echoing the request's port and address.
    EXPECT_EQ(answer, Bytes({0, 0x5B, 0, 80, 10, 20, 0, 8}));
    answer.clear();
    EXPECT_TRUE(connect.WaitClosed(10000, &answer));
    EXPECT_EQ(answer, "HTTP/1.1 400 Bad Request\r\n\r\n");
    EXPECT_EQ(Frames("0x02000203").size(), 1u);
    EXPECT_TRUE(log_->Contains("End the renew process: errcode=" + std::to_string(c.code)));
    // 33555458 is 0x02000402, 33555457 is 0x02000401. Only the 0x02000401 refusal takes the
    // session offline.
    EXPECT_EQ(session_->Online(), c.online);
    if (c.code == 0x02000402) {
      EXPECT_EQ(session_->LastError(), 0x02000402u);
    }
  }
}

TEST_F(ProxyGatewayIntegration, RefusalsEndTheConnectionAndTellTheApplication) {
  struct Case {
    const char* name;
    uint32_t result;
    bool online;
    const char* report;
  } cases[] = {
      {"refused", 0x02000401, true, "\"proxy_tunnel_errcode\": \"33555457\""},
      {"forced offline", 0x0200044E, false, "\"session_state\": \"offline\""},
      {"session invalid without a renew text", kSessionInvalid, true,
       "\"proxy_tunnel_errcode\": \"33555460\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty login text leaves nothing to renew with, so each refusal ends the connection at
    // once.
    session_->SetOnlineUserInfo(7, 5, "", "tester", hvtest::kTestTicket, 1, "");
    SetService(0);
    Script(R"("0x01000001": {"result": )" + std::to_string(c.result) + "}");
    auto client = Socks5To(8080);
    std::string answer;
    EXPECT_TRUE(client->WaitClosed(10000, &answer));
    EXPECT_EQ(answer, "");
    EXPECT_EQ(session_->Online(), c.online);
    EXPECT_TRUE(WaitFor([&] {
      for (const std::string& report : Reports()) {
        if (report.find(c.report) != std::string::npos) return true;
      }
      return false;
    }));
  }
  // The refused connection's report names its destination.
  bool named = false;
  for (const std::string& report : Reports()) {
    named = named || (report.find("\"proxy_tunnel_ip\": \"10.20.0.7\"") != std::string::npos &&
                      report.find("\"proxy_tunnel_port\": \"8080\"") != std::string::npos &&
                      report.find("\"proxy_tunnel_svcid\": \"7\"") != std::string::npos);
  }
  EXPECT_TRUE(named);
  // The last case's refusal, kSessionInvalid, remains the session's state.
  EXPECT_EQ(session_->WhoamiState(), kSessionInvalid);
}

TEST_F(ProxyGatewayIntegration, AnAgentServiceIsAuthorisedAtItsAgent) {
  HVTestGateway agent;
  ASSERT_TRUE(agent.Start()) << agent.Error();
  // The agent is a second gateway with its own certificate, pinned here by fingerprint so the core
  // accepts it.
  const std::string fingerprint = HVTestGateway::OpensslFingerprint(agent.CertPath("server.pem"));
  ASSERT_NE(hv_ssl_fingerprint_put("127.0.0.1", agent.Port(), fingerprint.c_str(), "sha1"),
            nullptr);
  SetService(agent.Port());
  agent.SetScript(R"({"session": {"require": "never"}, "replies": {"0x11000003": )" + Relay() +
                  "}}");
  Script("");
  auto client = Socks5To(22);
  EXPECT_EQ(client->Read(10), kSocks5Success);
  ASSERT_TRUE(client->Send("agent"));
  EXPECT_EQ(client->Read(5), "agent");
  std::vector<HVJSON> frames;
  for (const HVJSON& rec : agent.Records("frame")) {
    if (hv_json_get_str(rec, "tag") == "0x11000003") frames.push_back(rec);
  }
  ASSERT_EQ(frames.size(), 1u);
  const HVJSON& proxy = hv_json_get_obj(frames[0], "proxy");
  EXPECT_EQ(hv_json_get_str(proxy, "ticket_hex"), hvtest::kTestTicket);
  EXPECT_EQ(hv_json_get_int(proxy, "svcid"), 7);
  EXPECT_EQ(hv_json_get_str(proxy, "dst"), "10.20.0.7");
  EXPECT_EQ(hv_json_get_int(proxy, "port"), 22);
  // 5 is the second value passed to SetOnlineUserInfo in SetUp.
  EXPECT_EQ(hv_json_get_int(proxy, "eid"), 5);
  EXPECT_TRUE(gateway_->Records("frame").empty());  // nothing went to the gateway itself
}

TEST_F(ProxyGatewayIntegration, AMappingCarriesAPlainClientToItsService) {
  Script(R"("0x01000001": )" + Relay());
  // Asks the dock for a local listener mapped to svc.corp.test port 993. A client connecting there
  // needs no proxy handshake.
  const uint16_t port = HVTapDock::GetLocalPort("svc.corp.test", 993, 0);
  ASSERT_NE(port, 0);
  LocalClient client(port);
  ASSERT_TRUE(client.Send("plain"));
  EXPECT_EQ(client.Read(5), "plain");
  const auto frames = Frames("0x01000001");
  ASSERT_EQ(frames.size(), 1u);
  const HVJSON& proxy = hv_json_get_obj(frames[0], "proxy");
  EXPECT_EQ(hv_json_get_str(proxy, "host"), "svc.corp.test");
  EXPECT_EQ(hv_json_get_int(proxy, "port"), 993);
}

// A request frame of a JSON message: tag, length, one text item.
std::string JsonFrame(uint32_t tag, const std::string& json) {
  std::string body(4, '\0');
  // The item's length comes first, then the text, zero-padded to a multiple of 4.
  hv_be32_put(reinterpret_cast<uint8_t*>(body.data()), uint32_t(json.size()));
  body += json;
  // A 7-byte JSON gets 1 pad byte, an 8-byte one none.
  body.append((4 - json.size() % 4) % 4, '\0');
  std::string head(8, '\0');
  hv_be32_put(reinterpret_cast<uint8_t*>(head.data()), tag);
  // The head is the tag and the body length. "{\"n\": 2}" yields 8 + 4 + 8 = 20 bytes.
  hv_be32_put(reinterpret_cast<uint8_t*>(head.data()) + 4, uint32_t(body.size()));
  return head + body;
}

// One reply frame (12-byte head and body) from a relay client.
std::string ReadReply(LocalClient& client) {
  const std::string head = client.Read(8);
  // A short head yields "", which callers reject with their size check.
  if (head.size() != 8) return "";
  const uint32_t len = hv_be32_get(reinterpret_cast<const uint8_t*>(head.data()) + 4);
  return head + client.Read(len);
}

TEST_F(ProxyGatewayIntegration, RelayedFramesGoWholeToTheGatewayAndBack) {
  Script("");
  // 8 + 100 bytes in two reads, and a second request right behind them.
  const std::string prefix = R"({"lang": "en", "pad": ")";
  // The JSON is 96 bytes, so the body is 4 + 96 = 100 and the frame 108.
  const std::string json = prefix + std::string(96 - prefix.size() - 2, 'x') + "\"}";
  const std::string first = JsonFrame(0x02000202, json);
  ASSERT_EQ(first.size(), 108u);
  const std::string second = JsonFrame(0x02000202, "{\"n\": 2}");
  LocalClient client(port_);
  // The first 40 bytes hold the whole 8-byte head but only part of the body.
  ASSERT_TRUE(client.Send(first.substr(0, 40)));
  // Waiting until the core has recognised the request makes it hold a partial body before the rest
  // arrives.
  ASSERT_TRUE(
      WaitFor([&] { return log_->Contains("receive a request message: msg-tag=0x02000202"); }));
  // The rest of the first frame and all of the second arrive in one write. Both must still reach
  // the gateway as separate whole frames.
  ASSERT_TRUE(client.Send(first.substr(40) + second));
  for (int i = 0; i < 2; ++i) {
    const std::string reply = ReadReply(client);
    ASSERT_GE(reply.size(), 12u);
    // The top bit of the reply's tag is masked off, so only the request's tag is compared.
    EXPECT_EQ(hv_be32_get(reinterpret_cast<const uint8_t*>(reply.data())) & 0x7FFFFFFF,
              0x02000202u);
  }
  const auto frames = Frames("0x02000202");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(hv_json_get_int(frames[0], "body_len"), 100);
  EXPECT_EQ(hv_json_get_str(hv_json_get_obj(frames[0], "json"), "lang"), "en");
  EXPECT_EQ(hv_json_get_int(hv_json_get_obj(frames[1], "json"), "n"), 2);
}

TEST_F(ProxyGatewayIntegration, ARelayedTunnelHandshakeMakesAFullTunnelContext) {
  Script("");
  // The handshake's request: ticket bytes only, as far as the relay cares.
  std::string frame(8 + 32, '\0');
  hv_be32_put(reinterpret_cast<uint8_t*>(frame.data()), 0x01000002);
  hv_be32_put(reinterpret_cast<uint8_t*>(frame.data()) + 4, 32);
  LocalClient client(port_);
  ASSERT_TRUE(client.Send(frame));
  const std::string reply = ReadReply(client);
  ASSERT_GE(reply.size(), 12u);
  EXPECT_EQ(hv_be32_get(reinterpret_cast<const uint8_t*>(reply.data())) & 0x7FFFFFFF, 0x01000002u);
  uint8_t mode = 0;
  uint16_t proto = 0;
  uint16_t flags = 0;
  // The context manager is read on the core's thread through OnCore, and only the values are
  // copied out.
  OnCore([&] {
    HV_TAP_CTX* ctx = HVTapDock::Instance()->CtxMgr().FindByMode(HV_TAP_MODE_NC);
    if (ctx == nullptr) return;
    mode = ctx->mode;
    proto = ctx->proto;
    flags = ctx->flags;
  });
  EXPECT_EQ(mode, HV_TAP_MODE_NC);
  EXPECT_EQ(proto, 10);
  EXPECT_NE(flags & HV_TAP_FLAG_KEEPALIVE, 0);
  EXPECT_EQ(Frames("0x01000002").size(), 1u);
}

TEST_F(ProxyGatewayIntegration, ARelayToAnUnpinnedGatewayAnswersWithTheFingerprintError) {
  Script("");
  hv_ssl_fingerprint_put("", 0, nullptr, nullptr);
  // Every pin is cleared, then the gateway is pinned to a fingerprint that will not match its
  // certificate.
  ASSERT_NE(
      hv_ssl_fingerprint_put("127.0.0.1", gateway_->Port(),
                             "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33", "sha1"),
      nullptr);
  LocalClient client(port_);
  ASSERT_TRUE(client.Send(JsonFrame(0x02000202, "{}")));
  std::string answer;
  EXPECT_TRUE(client.WaitClosed(10000, &answer));
  hv_ssl_fingerprint_put("", 0, nullptr, nullptr);
  // Pins are restored before the expectations, so later tests see the fixture's own pin.
  Pin();
  EXPECT_EQ(answer, Bytes({2, 0, 2, 2, 0, 0, 0, 4, 0x0F, 0, 0, 0xF0}));
  EXPECT_TRUE(Frames("0x02000202").empty());
}

TEST_F(ProxyGatewayIntegration, ALogoutRelayedToTheGatewayLetsItsCachedAddressExpire) {
  Script("");
  // The gateway by a name the cache holds for good.
  constexpr const char* kName = "gw.relay.test";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The gateway is reached by a name held in the DNS cache with TTL 0 rather than by its address.
  HVNetDNS::PutCache(kName, reinterpret_cast<sockaddr*>(&sa));
  HVNetDNS::UpdateCacheTTL(kName, 0);
  session_->SetVpnServer(kName, gateway_->Port(), "gateway.test");
  LocalClient client(port_);
  ASSERT_TRUE(client.Send(JsonFrame(0x02000207, "{\"ticket\": \"t\"}")));
  EXPECT_GE(ReadReply(client).size(), 12u);
  sockaddr_in6 out{};
  const uint64_t now = HVSystem::NowMills();
  // Found 290 s after the logout but not 310 s after: the logout gave the cached name a lifetime
  // between those two.
  EXPECT_GT(HVNetDNS::LookupCache(kName, 443, reinterpret_cast<sockaddr*>(&out), now + 290000), 0);
  EXPECT_EQ(HVNetDNS::LookupCache(kName, 443, reinterpret_cast<sockaddr*>(&out), now + 310000), 0);
  // Leaves the name with a TTL in the past when the test ends.
  HVNetDNS::UpdateCacheTTL(kName, -1000);
}

}  // namespace
