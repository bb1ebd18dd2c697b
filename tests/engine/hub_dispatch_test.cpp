// The core port's first-bytes dispatch with the core on its own thread: every magic reaches its
// handler without its magic (relay frames whole), short and split beginnings, "TPCONN", the
// SOCKS and HTTP fronts with curl, the TLS unwrap with openssl and curl, unknown bytes.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/session/hv_session.h"
#include "core/net/hv_http_msg.h"
#include "tests/engine/core_fixture.h"
#include "tests/engine/engine_test_util.h"
#include "tests/support/hv_test_process.h"

namespace {

using hvtest::Catcher;
using hvtest::Caught;
using hvtest::Framed;
using hvtest::HttpdCatcher;
using hvtest::LocalClient;
using hvtest::ProxyCatcher;
using hvtest::WaitFor;

class HubDispatchIntegration : public hvtest::CoreThread {
 protected:
  // The proxy and httpd slots get catchers that record what the hub hands them; the other slots
  // keep the defaults from CatcherSlots.
  hvtest::SlotFactories Handlers() override {
    hvtest::SlotFactories slots = hvtest::CatcherSlots();
    slots[HVDockSlot::kProxy] = [] { return std::unique_ptr<HVTapDelegate>(new ProxyCatcher()); };
    slots[HVDockSlot::kHttpd] = [] { return std::unique_ptr<HVTapDelegate>(new HttpdCatcher()); };
    return slots;
  }
  void SetUp() override {
    CoreThread::SetUp();
    session_ = g_hv_session;
    ASSERT_NE(session_, nullptr);
  }
  void TearDown() override {
    // Resets the session fields that the tests here change: uid, proxy options and proxy
    // credentials.
    session_->SetUid(0);
    session_->SetProxyOptions(0);
    session_->SetProxyCredentials("", "", "");
    CoreThread::TearDown();
  }
  // The first connection a catcher saw, once it holds `bytes` (or after 5 s).
  static Caught SeenWith(Catcher* catcher, const std::string& bytes) {
    // Polls until the newest connection the catcher saw holds exactly the expected bytes. On
    // timeout it returns whatever was last seen, or an empty Caught, so the caller's comparisons
    // report the mismatch.
    Caught out;
    WaitFor([&] {
      auto seen = catcher->Seen();
      if (seen.empty()) return false;
      out = seen.back();
      return out.bytes == bytes;
    });
    return out;
  }

  HVSession* session_ = nullptr;
};

// Each magic is sent in the same write as a framed payload. The handler must receive the payload
// without the magic, in its own mode, and its first offer must equal the payload size, which shows
// the bytes came from that one read.
TEST_F(HubDispatchIntegration, EachMagicReachesItsHandlerWithTheRestOfTheFirstRead) {
  // The explicit length keeps the embedded zero bytes, which a plain C string would end at.
  const std::string frame = Framed(std::string("\x00\x00\x00\x00packet-bytes", 16));
  // Given with its length for the same reason.
  const std::string relay_frame("\x82\x00\x02\x03\x00\x00\x00\x04\x00\x00\x00\x00", 12);
  struct Case {
    const char* magic;
    HVDockSlot slot;
    uint8_t mode;
  } cases[] = {{"PTUN", HVDockSlot::kNC, HV_TAP_MODE_NC},
               {"PMSG", HVDockSlot::kMsg, HV_TAP_MODE_MSG},
               {"PAIR", HVDockSlot::kLinkPair, HV_TAP_MODE_PAIR},
               {"QDNS", HVDockSlot::kUDPGateway, HV_TAP_MODE_QDNS},
               {"JRPC", HVDockSlot::kJRPC, HV_TAP_MODE_JRPC}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.magic);
    LocalClient client(port_);
    ASSERT_TRUE(client.Send(c.magic + frame));
    const Caught caught = SeenWith(Get<Catcher>(c.slot), frame);
    EXPECT_EQ(caught.bytes, frame);
    EXPECT_EQ(caught.mode, c.mode);
    ASSERT_FALSE(caught.offers.empty());
    EXPECT_EQ(caught.offers[0], frame.size());  // the same read, less the magic
  }
  // Raw gateway frames reach the relay whole; bit 7 of the first byte does not count.
  LocalClient client(port_);
  ASSERT_TRUE(client.Send(relay_frame));
  const Caught relay = SeenWith(Get<Catcher>(HVDockSlot::kRelay), relay_frame);
  EXPECT_EQ(relay.bytes, relay_frame);
  EXPECT_EQ(relay.mode, HV_TAP_MODE_RELAY);
  EXPECT_EQ(relay.msgtag, 0x02000000u);
}

// In each case the first write either decides the handler or does not: "PAIRx" decides at five
// bytes, "PTUNx" waits for eight, and a bare "QDNS" waits for a fifth byte. When it does not
// decide, the test waits for the hub's log line, checks the handler saw nothing, and then sends
// the rest.
TEST_F(HubDispatchIntegration, ShortBeginningsWaitForTheBytesThatDecide) {
  hvtest::LogCapture log;
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    HVDockSlot slot;
    std::string expected;  // what the handler gets
    bool first_decides;
  } cases[] = {
      {"PAIR and one byte decide at five", "PAIRx", "", HVDockSlot::kLinkPair, "x", true},
      {"PTUN needs eight", "PTUNx", "yzw", HVDockSlot::kNC, "xyzw", false},
      {"four bytes, then a fifth", "QDNS", "q", HVDockSlot::kUDPGateway, "q", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Catcher* catcher = Get<Catcher>(c.slot);
    // Counts taken before each case, so records and log lines from earlier cases cannot satisfy
    // this case's checks.
    const size_t before = catcher->Seen().size();
    const size_t undecided = log.Lines("Detected the incoming message type failed").size();
    LocalClient client(port_);
    ASSERT_TRUE(client.Send(c.first));
    if (!c.first_decides) {
      // The hub looked and armed its drop timer; the handler has seen nothing.
      ASSERT_TRUE(WaitFor([&] {
        return log.Lines("Detected the incoming message type failed").size() > undecided;
      }));
      EXPECT_EQ(catcher->Seen().size(), before);
      ASSERT_TRUE(client.Send(c.second));
    }
    const Caught caught = SeenWith(catcher, c.expected);
    EXPECT_EQ(caught.bytes, c.expected);
  }
}

// A second PTUN connection closes the first: the first record is marked dropped and the second is
// not.
TEST_F(HubDispatchIntegration, ANewPacketStreamReplacesTheOldOne) {
  Catcher* nc = Get<Catcher>(HVDockSlot::kNC);
  LocalClient first(port_);
  ASSERT_TRUE(first.Send("PTUN" + Framed("one")));
  ASSERT_TRUE(WaitFor([&] { return nc->Seen().size() == 1; }));
  LocalClient second(port_);
  ASSERT_TRUE(second.Send("PTUN" + Framed("two")));
  EXPECT_TRUE(first.WaitClosed());
  ASSERT_TRUE(WaitFor([&] { return nc->Seen().size() == 2; }));
  const auto seen = nc->Seen();
  EXPECT_TRUE(seen[0].dropped);
  EXPECT_FALSE(seen[1].dropped);
}

TEST_F(HubDispatchIntegration, TpconnMakesAProxyClientTrustedAndItsNextBytesAreClassified) {
  // uid 7 with the authentication option: a plain SOCKS5 greeting gets a different answer from one
  // sent after the TPCONN preface.
  session_->SetUid(7);
  session_->SetProxyOptions(HV_PROXY_OPT_AUTH);
  const std::string greeting("\x05\x01\x00", 3);
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string answer;
  } cases[] = {
      {"untrusted client is asked to authenticate", {greeting}, std::string("\x05\x02", 2)},
      {"preface, then greeting",
       {"TPCONN\r\n\r\n", greeting},
       "TPCONN/1.0 200" + std::string("\x05\x00", 2)},
      {"preface and greeting in one write",
       {"TPCONN\r\n\r\n" + greeting},
       "TPCONN/1.0 200" + std::string("\x05\x00", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalClient client(port_);
    std::string got;
    for (const std::string& write : c.writes) {
      ASSERT_TRUE(client.Send(write));
      // When the preface and the greeting are separate writes, the 14-byte "TPCONN/1.0 200" is
      // read right after the first write, so the preface is answered before the greeting is sent.
      if (c.writes.size() > 1 && got.empty()) got = client.Read(14);
    }
    // Reads the remainder, so got ends up as long as the expected answer.
    got += client.Read(c.answer.size() - got.size());
    EXPECT_EQ(got, c.answer);
  }
}

TEST_F(HubDispatchIntegration, TheSessionsProxyOptionsForbidOrAuthenticate) {
  // Each case sets the uid and options and then sends one request. An empty answer means the
  // connection must close with nothing written. A bypass of -1 means the proxy catcher gets no new
  // target; otherwise the new target must carry that bypass value. With uid 0, even options of
  // 0xFF impose nothing.
  auto* proxy = Get<ProxyCatcher>(HVDockSlot::kProxy);
  session_->SetProxyCredentials("user", "pass", "Basic dXNlcjpwYXNz");
  const std::string greeting("\x05\x01\x00", 3);
  // The trailing '\0' is appended separately so the string keeps it after the 8 explicit bytes.
  const std::string socks4 = std::string("\x04\x01\x00\x50\x0A\x01\x02\x03", 8) + '\0';
  const std::string get = "GET http://far.example/ HTTP/1.1\r\nHost: far.example\r\n";
  struct Case {
    const char* name;
    uint32_t uid;
    uint8_t options;
    std::string request;
    std::string answer;  // the start of what comes back; empty: closed without a word
    int bypass;          // -1: not handed to the proxy tunnel
  } cases[] = {
      {"offline, nothing is imposed", 0, 0xFF, greeting, std::string("\x05\x00", 2), -1},
      {"no SOCKS5", 7, HV_PROXY_OPT_NO_SOCKS5, greeting, "", -1},
      {"no SOCKS4", 7, HV_PROXY_OPT_NO_SOCKS4, socks4, "", -1},
      {"authentication leaves no room for SOCKS4", 7, HV_PROXY_OPT_AUTH, socks4, "", -1},
      {"no HTTP proxy", 7, HV_PROXY_OPT_NO_HTTP, get + "\r\n", "", -1},
      {"no credentials, no bypass", 7, HV_PROXY_OPT_AUTH | HV_PROXY_OPT_NO_BYPASS, get + "\r\n",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic", -1},
      {"wrong credentials, no bypass", 7, HV_PROXY_OPT_AUTH | HV_PROXY_OPT_NO_BYPASS,
       get + "Proxy-Authorization: Basic eDp5\r\n\r\n", "HTTP/1.1 401 Unauthorized", -1},
      {"wrong credentials go direct", 7, HV_PROXY_OPT_AUTH,
       get + "Proxy-Authorization: Basic eDp5\r\n\r\n", "HTTP/1.0 200 OK", HV_TAP_BYPASS_TCP},
      {"right credentials", 7, HV_PROXY_OPT_AUTH | HV_PROXY_OPT_NO_BYPASS,
       get + "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n", "HTTP/1.0 200 OK",
       HV_TAP_BYPASS_NONE},
      {"a trusted client needs none", 7, HV_PROXY_OPT_AUTH | HV_PROXY_OPT_NO_BYPASS,
       "TPCONN\r\n\r\n" + get + "\r\n", "TPCONN/1.0 200HTTP/1.0 200 OK", HV_TAP_BYPASS_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_->SetUid(c.uid);
    session_->SetProxyOptions(c.options);
    const size_t proxied = proxy->Targets().size();
    LocalClient client(port_);
    ASSERT_TRUE(client.Send(c.request));
    std::string answer;
    if (c.answer.empty()) {
      EXPECT_TRUE(client.WaitClosed(5000, &answer));
    } else {
      answer = client.Read(c.answer.size());
    }
    EXPECT_EQ(answer, c.answer);
    if (c.bypass < 0) {
      EXPECT_EQ(proxy->Targets().size(), proxied);
    } else {
      ASSERT_EQ(proxy->Targets().size(), proxied + 1);
      EXPECT_EQ(proxy->Targets().back().bypass, c.bypass);
    }
  }
}

TEST_F(HubDispatchIntegration, HttpRequestsToTheCoreGoToItsHttpHandlerAndOthersToTheProxy) {
  auto* httpd = Get<HttpdCatcher>(HVDockSlot::kHttpd);
  auto* proxy = Get<ProxyCatcher>(HVDockSlot::kProxy);
  const std::string self = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    const char* name;
    std::string request;
    bool local;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"origin form naming the core", "GET /pac HTTP/1.1\r\nHost: " + self + "\r\n\r\n", true,
       "127.0.0.1", port_},
      {"origin form without Host", "GET /get_pac HTTP/1.0\r\n\r\n", true, "", 0},
      {"inner path keeps no host whatever Host says",
       "POST /_inner/cache/ HTTP/1.1\r\nHost: far.example\r\nContent-Length: 0\r\n\r\n", true, "",
       0},
      {"localhost in any case", "GET /pac HTTP/1.1\r\nHost: LocalHost:9\r\n\r\n", true, "LocalHost",
       9},
      {"origin form naming another host", "GET /x HTTP/1.1\r\nHost: far.example:8080\r\n\r\n",
       false, "far.example", 8080},
      {"bracketed IPv6 host", "GET /x HTTP/1.1\r\nHost: [2001:db8::1]\r\n\r\n", false,
       "2001:db8::1", 80},
      {"absolute URI", "GET http://far.example:81/a HTTP/1.1\r\nAccept: */*\r\n\r\n", false,
       "far.example", 81},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t local_before = httpd->Requests().size();
    const size_t proxied_before = proxy->Targets().size();
    LocalClient client(port_);
    ASSERT_TRUE(client.Send(c.request));
    std::string answer;
    EXPECT_TRUE(client.WaitClosed(5000, &answer));
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
    if (c.local) {
      ASSERT_EQ(httpd->Requests().size(), local_before + 1);
      const auto request = httpd->Requests().back();
      EXPECT_EQ(request.host, c.host);
      EXPECT_EQ(request.port, c.port);
      EXPECT_EQ(request.mode, HV_TAP_MODE_JRPC);
    } else {
      ASSERT_EQ(proxy->Targets().size(), proxied_before + 1);
      EXPECT_EQ(proxy->Targets().back().host, c.host);
      EXPECT_EQ(proxy->Targets().back().port, c.port);
    }
  }
}

TEST_F(HubDispatchIntegration, AnHttpHeadWaitsForItsEnd) {
  auto* httpd = Get<HttpdCatcher>(HVDockSlot::kHttpd);
  LocalClient client(port_);
  ASSERT_TRUE(client.Send("GET /pac HTTP/1.1\r\n"));
  ASSERT_TRUE(client.Send("Host: 127.0.0.1\r\n"));
  // Checked right after the second write, while the head still lacks its blank line.
  EXPECT_TRUE(httpd->Requests().empty());
  ASSERT_TRUE(client.Send("\r\n"));
  std::string answer;
  EXPECT_TRUE(client.WaitClosed(5000, &answer));
  ASSERT_EQ(httpd->Requests().size(), 1u);
  EXPECT_EQ(httpd->Requests()[0].path, "/pac");
}

// curl goes through each proxy front on the core port, where the proxy catcher answers "stub". The
// method, host and port it recorded must match the case, and SOCKS5 detection must appear in the
// log at least once.
TEST_F(HubDispatchIntegration, CurlReachesTheProxyFrontsOnTheCorePort) {
  HV_ASSERT_PROGRAMS("curl");
  hvtest::LogCapture log;
  auto* proxy = Get<ProxyCatcher>(HVDockSlot::kProxy);
  const std::string core = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string url;
    int method;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"SOCKS4a",
       {"--socks4a", core},
       "http://far.example:81/",
       HV_HTTP_METHOD_SOCKS4,
       "far.example",
       81},
      {"SOCKS4 to an address",
       {"--socks4", core},
       "http://10.1.2.3:82/",
       HV_HTTP_METHOD_SOCKS4,
       "10.1.2.3",
       82},
      {"HTTP proxy",
       {"-x", "http://" + core},
       "http://far.example:8080/path",
       HV_HTTP_METHOD_GET,
       "far.example",
       8080},
      {"HTTP CONNECT",
       {"-p", "-x", "http://" + core},
       "http://far.example:8443/",
       HV_HTTP_METHOD_CONNECT,
       "far.example",
       8443},
      {"SOCKS5 with a name",
       {"--socks5-hostname", core},
       "http://far.example:83/",
       HV_HTTP_METHOD_SOCKS5,
       "far.example",
       83},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"curl", "-sS", "--max-time", "10"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.url);
    const hvtest::ProcessResult run = hvtest::RunProcess(args, {}, hvtest::Stderr::kCapture);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "stub");
    ASSERT_FALSE(proxy->Targets().empty());
    EXPECT_EQ(proxy->Targets().back().method, c.method);
    EXPECT_EQ(proxy->Targets().back().host, c.host);
    EXPECT_EQ(proxy->Targets().back().port, c.port);
  }
  EXPECT_TRUE(log.Contains("detect socks5"));
}

// A ClientHello made by OpenSSL itself, for a client that then goes on over the socket.
class RawTlsClient {
 public:
  // Memory BIOs make the handshake write into out_ instead of a socket. SSL_set_bio hands both
  // BIOs to ssl_, so SSL_free in the destructor frees them too.
  RawTlsClient() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
  }
  ~RawTlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  std::string Pending() {
    // No server answer ever arrives, so the handshake stops after writing the ClientHello; its
    // error is cleared and the written bytes are returned.
    SSL_do_handshake(ssl_);
    ERR_clear_error();
    std::string bytes(size_t(BIO_ctrl_pending(out_)), '\0');
    BIO_read(out_, bytes.data(), int(bytes.size()));
    return bytes;
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
};

TEST_F(HubDispatchIntegration, AClientHelloInTwoPiecesIsUnwrappedOnceWhole) {
  hvtest::LogCapture log;
  RawTlsClient tls;
  const std::string hello = tls.Pending();
  // Over 200 bytes, so the split at 100 leaves both pieces non-empty.
  ASSERT_GT(hello.size(), 200u);
  LocalClient client(port_);
  ASSERT_TRUE(client.Send(hello.substr(0, 100)));
  // After the first piece the hub logs that it cannot yet decide, and it does not unwrap anything.
  ASSERT_TRUE(WaitFor([&] { return log.Contains("Detected the incoming message type failed"); }));
  EXPECT_FALSE(log.Contains("SSL ClientHello"));
  ASSERT_TRUE(client.Send(hello.substr(100)));
  // The server's answer (a TLS handshake record) comes back.
  const std::string answer = client.Read(5);
  ASSERT_EQ(answer.size(), 5u);
  EXPECT_EQ(answer[0], '\x16');
  EXPECT_TRUE(log.Contains("SSL ClientHello"));
}

TEST_F(HubDispatchIntegration, TlsClientsAreUnwrappedAndClassifiedAgain) {
  HV_ASSERT_PROGRAMS("curl", "openssl");
  auto* httpd = Get<HttpdCatcher>(HVDockSlot::kHttpd);
  {
    // curl -k over https: the hub unwraps TLS and classifies the inner HTTP again, and the catcher
    // answers "ok". The recorded request must carry HV_TAP_FLAG_SSL.
    const hvtest::ProcessResult run =
        hvtest::RunProcess({"curl", "-sS", "-k", "--max-time", "10",
                            "https://127.0.0.1:" + std::to_string(port_) + "/pac"},
                           {}, hvtest::Stderr::kCapture);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "ok");
    ASSERT_EQ(httpd->Requests().size(), 1u);
    EXPECT_EQ(httpd->Requests()[0].path, "/pac");
    EXPECT_NE(httpd->Requests()[0].flags & HV_TAP_FLAG_SSL, 0);
  }
  // Over TLS a Host without a port means 443; the connection ends as soon as the answer is
  // out (s_client waits for that end).
  const auto start = std::chrono::steady_clock::now();
  const hvtest::ProcessResult run = hvtest::RunProcess(
      {"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(port_)},
      "GET /get_pac HTTP/1.0\r\nHost: localhost\r\n\r\n", hvtest::Stderr::kDiscard);
  EXPECT_NE(run.out.find("200 OK"), std::string::npos) << run.out;
  // Finishing well within 10 s shows the core closed the connection after answering, instead of
  // leaving s_client to wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(httpd->Requests().empty());
  EXPECT_EQ(httpd->Requests().back().path, "/get_pac");
  EXPECT_EQ(httpd->Requests().back().port, 443);
}

TEST_F(HubDispatchIntegration, UnknownBytesAreClosedAfterFiveSeconds) {
  // Bytes that match no front get no answer; the connection is closed, but not before 4.5 s and
  // within the 9 s wait.
  LocalClient client(port_);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.Send("HELLO, core"));
  std::string answer;
  EXPECT_TRUE(client.WaitClosed(9000, &answer));
  EXPECT_TRUE(answer.empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
}

}  // namespace
