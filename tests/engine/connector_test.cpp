// The connectors against real peers: openssl s_server (server name indication, trust, pins,
// IPv6), the test gateway (two-way TLS with the marker byte and a client certificate), plain
// TCP bypass, names through the resolver thread, and the connect time-out.

#include <arpa/inet.h>
#include <fcntl.h>
#include <event2/bufferevent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/engine/ctx/hv_event_handler.h"
#include "core/engine/ctx/hv_tap_connector.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/runtime/hv_settings.h"
#include "core/security/hv_ssl_context.h"
#include "tests/engine/engine_test_util.h"
#include "tests/engine/fake_dns.h"
#include "tests/gateway/hv_test_gateway.h"
#include "tests/net/socket_tcp_test_util.h"
#include "tests/security/tls_test_pki.h"

namespace {

using hvtest::CoreLoop;
using hvtest::FakeDns;
using hvtest::LogCapture;
using hvtest::RecordingTunnel;
using hvtest::SServer;
using hvtest::TestPki;

// The host name a ClientHello carries in its server_name extension ("" when it has none),
// read from the hex dump that s_server -msg prints for the last ClientHello it received.
std::string LastClientHelloSni(const std::string& output) {
  // Uses the last ClientHello, because s_server's output builds up across connections. The marker
  // text returned when none is found never equals an expected name.
  const size_t at = output.rfind("ClientHello");
  if (at == std::string::npos) return "<no ClientHello>";
  std::vector<uint8_t> bytes;
  // The hex dump starts on the line after the header, and every dump line is indented by four
  // spaces; the first line without that indent ends the dump.
  std::istringstream lines(output.substr(output.find('\n', at) + 1));
  std::string line;
  while (std::getline(lines, line) && line.rfind("    ", 0) == 0) {
    std::istringstream hex(line);
    std::string byte;
    while (hex >> byte) bytes.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  }
  size_t p = 4 + 2 + 32;  // handshake header, version, random
  // Reads past the end give 0, so a short dump yields small lengths instead of out-of-range reads.
  auto u8 = [&](size_t i) -> size_t { return i < bytes.size() ? bytes[i] : 0; };
  auto u16 = [&](size_t i) -> size_t { return u8(i) << 8 | u8(i + 1); };
  // Each variable field is skipped as its length prefix plus the length read from it: 1 byte for
  // the session id and compression, 2 bytes for the suites.
  p += 1 + u8(p);   // session id
  p += 2 + u16(p);  // cipher suites
  p += 1 + u8(p);   // compression methods
  // end is one past the extension block, which is a 2-byte length followed by that many bytes.
  const size_t end = p + 2 + u16(p);
  // Each extension is a 2-byte type and a 2-byte length followed by its body, so the step is 4
  // plus that length. Only type 0, server_name, is looked at.
  for (p += 2; p + 4 <= end && p + 4 <= bytes.size(); p += 4 + u16(p + 2)) {
    if (u16(p) != 0) continue;
    // The body starts at p+4 with a 2-byte list length; the 1-byte name type is at p+6, the 2-byte
    // name length at p+7, and the name itself from p+9. For "localhost", len is 9, covering p+9 to
    // p+17.
    const size_t len = u16(p + 7);  // list length, name type, name length
    if (p + 9 + len > bytes.size()) return "<short>";
    return std::string(bytes.begin() + long(p + 9), bytes.begin() + long(p + 9 + len));
  }
  // With no server_name extension the result is empty, which is what the address cases expect.
  return "";
}

// Takes the text after '=' in openssl's fingerprint line and strips trailing CR and LF. Twenty
// bytes make 40 hex digits plus 19 colons, 59 characters, which the untrusted-server test asserts.
std::string OpensslSha1(const std::string& pem) {
  std::string out =
      hvtest::RunOutput({"openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in", pem});
  const size_t eq = out.find('=');
  if (eq == std::string::npos) return "";
  out = out.substr(eq + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class ConnectorIntegration : public hvtest::PkiSuiteTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PkiSuiteTest::SetUp());
    // The test CA is the only trusted root of the client contexts built from now on.
    setenv("SSL_CERT_FILE", pki_->ca().c_str(), 1);
    hv_ssl_cleanup();
    loop_ = std::make_unique<CoreLoop>();
    owner_ptr_ = std::make_unique<RecordingTunnel>();
    // The owner reaches contexts through the manager of this test's own dock.
    owner().ctxmgr = &loop_->dock()->CtxMgr();
  }
  void TearDown() override {
    // The test's context is dropped before the loop is destroyed. After that, the trust file, the
    // verify setting, all pins (the empty put) and the SSL contexts are cleared, so none of them
    // leak into the next test.
    if (ctx_ != nullptr) owner().ctxmgr->DropTap(ctx_, "test end");
    loop_.reset();
    unsetenv("SSL_CERT_FILE");
    HVSettings::Remove(kHVSettingSSLVerifyPeer);
    hv_ssl_fingerprint_put("", 0, nullptr, nullptr);
    hv_ssl_cleanup();
  }
  // Drops the previous context and starts a fresh owner so that recorded events begin empty. It
  // then takes a new slot and puts it in message mode with that owner and the given flags.
  HV_TAP_CTX* NewCtx(uint16_t flags = 0) {
    if (ctx_ != nullptr) owner().ctxmgr->DropTap(ctx_, "next");
    ctx_ = nullptr;
    owner_ptr_ = std::make_unique<RecordingTunnel>();
    owner().ctxmgr = &loop_->dock()->CtxMgr();
    ctx_ = owner().ctxmgr->GetTap(0, 0, true);
    ctx_->mode = HV_TAP_MODE_MSG;
    ctx_->owner = &owner();
    ctx_->flags = flags;
    return ctx_;
  }
  // Waits for the first remote-side event or for the context to be freed (mode 0). It is true only
  // when that first event has the connected bit set.
  bool Connected() {
    return loop_->RunUntil([&] { return !owner().vpn_events.empty() || ctx_->mode == 0; }) &&
           !owner().vpn_events.empty() && (owner().vpn_events[0] & BEV_EVENT_CONNECTED) != 0;
  }
  // Sends a line to an s_server -rev peer and waits for it reversed.
  bool Echoes(const std::string& line) {
    // s_server -rev answers each line reversed, so the newline is sent too, and the test waits
    // until the reversed text appears in what the owner received.
    bufferevent_write(ctx_->vpn_bev, (line + "\n").data(), line.size() + 1);
    const std::string want(line.rbegin(), line.rend());
    return loop_->RunUntil([&] { return owner().vpn_data.find(want) != std::string::npos; });
  }

  std::unique_ptr<CoreLoop> loop_;
  std::unique_ptr<RecordingTunnel> owner_ptr_;
  RecordingTunnel& owner() { return *owner_ptr_; }

  HV_TAP_CTX* ctx_ = nullptr;
  FakeDns dns_;
};

TEST_F(ConnectorIntegration, ServerNameIndicationCarriesNamesAndNeverAddresses) {
  SServer server("127.0.0.1", pki_->P("server.pem"), pki_->P("server.key"), {"-msg"});
  ASSERT_NE(0, server.port());
  // The fake resolver answers this name; the address hosts need no lookup.
  dns_.Answer("localhost", "127.0.0.1");
  struct Case {
    const char* host;
    const char* sni;
    const char* sent;
  };
  // A host name is sent as SNI, and an explicit sni name overrides an address host. An address,
  // whether given as the host or as the sni, is never sent.
  const Case cases[] = {
      {"localhost", nullptr, "localhost"},
      {"127.0.0.1", nullptr, ""},
      {"127.0.0.1", "localhost", "localhost"},
      {"localhost", "127.0.0.1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + (c.sni != nullptr ? c.sni : "-"));
    HV_TAP_CTX* ctx = NewCtx();
    ASSERT_TRUE(hv_tap_connect_vpn(ctx, c.host, server.port(), c.sni));
    ASSERT_TRUE(Connected());
    EXPECT_EQ(HV_TAP_STAGE_VPN_READY, ctx->stage);
    EXPECT_EQ(AF_INET, ctx->vpn_peer.sa.sa_family);
    ASSERT_TRUE(Echoes("hello core"));
    EXPECT_EQ(c.sent, LastClientHelloSni(server.Output()));
    owner().ctxmgr->DropTap(ctx, "case done");
    ctx_ = nullptr;
    // Waits for the server to close the finished connection so that the next case's ClientHello is
    // the last one in its output.
    ASSERT_TRUE(loop_->RunUntil([&] {
      return server.Output().find("CONNECTION CLOSED") != std::string::npos ||
             server.Output().find("DONE") != std::string::npos;
    }));
  }
}

TEST_F(ConnectorIntegration, AnUntrustedServerIsRefusedWithItsFingerprintBeforeTheOwnerHearsOfIt) {
  // The self-signed certificate does not chain to the test CA, the only trusted root.
  SServer server("127.0.0.1", pki_->P("self.pem"), pki_->P("self.key"));
  const std::string sha1 = OpensslSha1(pki_->P("self.pem"));
  ASSERT_EQ(59u, sha1.size());

  // The owner lets the context go: it is dropped at once.
  LogCapture log;
  HV_TAP_CTX* ctx = NewCtx();
  ASSERT_TRUE(hv_tap_connect_vpn(ctx, "127.0.0.1", server.port(), nullptr));
  // This owner does not take the failure over, so the context goes to free mode without any
  // further step.
  ASSERT_TRUE(loop_->RunUntil([&] { return ctx->mode == HV_TAP_MODE_FREE; }));
  // Exactly one failure code is reported, no remote event reaches the owner, and the context was
  // in message mode when it was dropped.
  EXPECT_EQ(std::vector<int>{0x0F0000F0}, owner().failed_codes);
  EXPECT_TRUE(owner().vpn_events.empty());
  EXPECT_EQ(std::vector<uint8_t>{HV_TAP_MODE_MSG}, owner().dropped_modes);
  // The log shows the refused certificate's fingerprint, which is what a pin is written from.
  EXPECT_TRUE(log.Contains("SHA-1 fingerprint " + sha1));
  EXPECT_TRUE(log.Contains("reason=error ssl fingerprint"));
  ctx_ = nullptr;

  // The owner handles it: only the remote side goes, and the local side is written to the
  // end before the context is released.
  hvtest::SocketPair local;
  ctx = NewCtx();
  // Here the owner takes the failure over, and the answer text is what gets written to the local
  // side.
  owner().vpn_failed_result = true;
  owner().failed_answer = "refused by pin";
  ctx->app_bev = bufferevent_socket_new(loop_->base(), local.release_first(),
                                        BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
  HVEventHandler::EnableAppSide(ctx);
  ASSERT_TRUE(hv_tap_connect_vpn(ctx, "127.0.0.1", server.port(), nullptr));
  std::string got;
  // Reads on every pass, because data can arrive before the context is freed, and once more
  // afterwards for what arrived last.
  ASSERT_TRUE(loop_->RunUntil([&] {
    got += local.ReadSome(64);
    return ctx->mode == HV_TAP_MODE_FREE;
  }));
  got += local.ReadSome(64);
  EXPECT_EQ("refused by pin", got);
  EXPECT_EQ(std::vector<int>{0x0F0000F0}, owner().failed_codes);
  EXPECT_TRUE(owner().vpn_events.empty());
  ctx_ = nullptr;
}

TEST_F(ConnectorIntegration, APinDecidesOverTheChainAndTheSwitchLetsUntrustedServersIn) {
  SServer trusted("127.0.0.1", pki_->P("server.pem"), pki_->P("server.key"));
  SServer self("127.0.0.1", pki_->P("self.pem"), pki_->P("self.key"));
  // The self-signed server pinned: accepted although no CA vouches for it.
  ASSERT_NE(nullptr, hv_ssl_fingerprint_put("127.0.0.1", self.port(),
                                            OpensslSha1(pki_->P("self.pem")).c_str(), "sha1"));
  NewCtx();
  ASSERT_TRUE(hv_tap_connect_vpn(ctx_, "127.0.0.1", self.port(), nullptr));
  ASSERT_TRUE(Connected());
  ASSERT_TRUE(Echoes("pinned"));

  // A trusted chain with another certificate pinned: refused, the owner never sees a connect.
  ASSERT_NE(nullptr, hv_ssl_fingerprint_put("127.0.0.1", trusted.port(),
                                            OpensslSha1(pki_->P("self.pem")).c_str(), "sha1"));
  NewCtx();
  ASSERT_TRUE(hv_tap_connect_vpn(ctx_, "127.0.0.1", trusted.port(), nullptr));
  ASSERT_TRUE(loop_->RunUntil([&] { return ctx_->mode == HV_TAP_MODE_FREE; }));
  EXPECT_EQ(std::vector<int>{0x0F0000F0}, owner().failed_codes);
  EXPECT_TRUE(owner().vpn_events.empty());
  ctx_ = nullptr;
  // Clears every pin before verification is switched off.
  hv_ssl_fingerprint_put("", 0, nullptr, nullptr);

  // Verification switched off on purpose: an unpinned self-signed server is taken.
  SServer other("127.0.0.1", pki_->P("sni.pem"), pki_->P("sni.key"));
  // TearDown removes this setting again.
  HVSettings::SetBool(kHVSettingSSLVerifyPeer, false);
  NewCtx();
  ASSERT_TRUE(hv_tap_connect_vpn(ctx_, "127.0.0.1", other.port(), nullptr));
  ASSERT_TRUE(Connected());
  EXPECT_TRUE(owner().failed_codes.empty());
}

TEST_F(ConnectorIntegration, TwoWaySendsTheMarkerThenTlsWithTheClientCertificate) {
  HVTestGateway gateway("required");
  ASSERT_TRUE(gateway.Start()) << gateway.Error();
  ASSERT_NE(nullptr,
            hv_ssl_fingerprint_put(
                "127.0.0.1", gateway.Port(),
                HVTestGateway::OpensslFingerprint(gateway.CertPath("server.pem")).c_str(), "sha1"));
  HVSSLCtxPtr client = hv_ssl_client_ctx(0);
  // The client certificate is loaded into the context returned by hv_ssl_client_ctx(0), and the
  // gateway's record shows it was presented.
  ASSERT_EQ(HV_PKCS12_OK, hv_ssl_ctx_use_pkcs12_file(
                              client.get(), gateway.CertPath("client.p12").c_str(), "test"));
  HV_TAP_CTX* ctx = NewCtx(HV_TAP_FLAG_TWOWAY | HV_TAP_FLAG_KEEPALIVE);
  ASSERT_TRUE(hv_tap_connect_vpn(ctx, "127.0.0.1", gateway.Port(), "gateway.test"));
  // Right after the call the connection is still in TCP connect, since connecting is asynchronous.
  EXPECT_EQ(HV_TAP_STAGE_TCP_CONNECTING, ctx->stage);
  ASSERT_TRUE(Connected());
  EXPECT_EQ(HV_TAP_STAGE_VPN_READY, ctx->stage);
  // Polls until the gateway has recorded the TLS session it accepted.
  ASSERT_TRUE(hvtest::WaitFor([&] { return !gateway.Records("tls").empty(); }));
  const HVJSON tls = gateway.Records("tls").front();
  // The gateway must have seen the marker byte, a client certificate, the given server name and
  // TLS 1.2.
  EXPECT_TRUE(hv_json_get_bool(tls, "marker"));
  EXPECT_FALSE(hv_json_get_str(tls, "client_cert").empty());
  EXPECT_EQ("gateway.test", hv_json_get_str(tls, "sni"));
  EXPECT_EQ("TLSv1.2", hv_json_get_str(tls, "version"));
}

TEST_F(ConnectorIntegration, IPv6LiteralsConnectWithoutTheResolver) {
  SServer server("::1", pki_->P("server.pem"), pki_->P("server.key"));
  ASSERT_NE(0, server.port());
  HV_TAP_CTX* ctx = NewCtx();
  ASSERT_TRUE(hv_tap_connect_vpn(ctx, "::1", server.port(), nullptr));
  // Right after the call there is no lookup request and nothing is queued, so the literal was used
  // without the resolver.
  EXPECT_EQ(nullptr, ctx->ns_request);
  EXPECT_EQ(0u, loop_->dock()->Resolver().QueuedForTesting());
  ASSERT_TRUE(Connected());
  EXPECT_EQ(AF_INET6, ctx->vpn_peer.sa.sa_family);
  ASSERT_TRUE(Echoes("over six"));
}

TEST_F(ConnectorIntegration, NamesResolveOnTheResolverThreadAndADropDiscardsALateAnswer) {
  SServer server("127.0.0.1", pki_->P("server.pem"), pki_->P("server.key"));
  dns_.Answer("gw.test", "127.0.0.1");
  // The answer is held, so the lookup stays pending; WaitInFlight confirms the query reached the
  // resolver before it is released.
  dns_.Hold("gw.test");
  HV_TAP_CTX* ctx = NewCtx();
  ASSERT_TRUE(hv_tap_connect_vpn(ctx, "gw.test", server.port(), "localhost"));
  EXPECT_NE(nullptr, ctx->ns_request);
  ASSERT_TRUE(dns_.WaitInFlight("gw.test"));
  dns_.Release("gw.test");
  ASSERT_TRUE(Connected());
  // Once connected, the lookup request is cleared from the context.
  EXPECT_EQ(nullptr, ctx->ns_request);
  ASSERT_TRUE(Echoes("by name"));

  // Dropped while its name is being looked up: the answer finds no one, not even the context
  // that takes the freed slot next.
  HVNetDNS::ClearCache();
  dns_.Hold("gw.test");
  ctx = NewCtx();
  ASSERT_TRUE(hv_tap_connect_vpn(ctx, "gw.test", server.port(), "localhost"));
  ASSERT_TRUE(dns_.WaitInFlight("gw.test"));
  owner().ctxmgr->DropTap(ctx, "gone");
  ctx_ = nullptr;
  RecordingTunnel next_owner;
  HV_TAP_CTX* next = owner().ctxmgr->GetTap(0, 0, true);
  // The freed slot is handed out again as the same pointer. This checks that the late answer is
  // not delivered to the context now in that slot.
  EXPECT_EQ(ctx, next);
  next->owner = &next_owner;
  next->mode = HV_TAP_MODE_MSG;
  dns_.Release("gw.test");
  // Waits until the resolver queue is empty, then runs the loop for a while with a predicate that
  // is never true, so any delivered answer would be processed.
  ASSERT_TRUE(hvtest::WaitFor([&] { return loop_->dock()->Resolver().QueuedForTesting() == 0; }));
  loop_->RunUntil([] { return false; }, 100);
  EXPECT_TRUE(next_owner.vpn_events.empty());
  // The new occupant never got a remote bufferevent.
  EXPECT_EQ(nullptr, next->vpn_bev);
  owner().ctxmgr->DropTap(next, "done");

  // A name that does not resolve: the owner hears an error on the remote side.
  ctx = NewCtx();
  ASSERT_TRUE(hv_tap_connect_vpn(ctx, "nowhere.test", server.port(), nullptr));
  ASSERT_TRUE(loop_->RunUntil([&] { return !owner().vpn_events.empty(); }));
  // A failed lookup shows up as a single error event on the remote side.
  EXPECT_EQ(BEV_EVENT_ERROR, owner().vpn_events[0]);

  // A name too long for the resolver is refused, never cut into another name.
  ctx = NewCtx();
  // A 200-character name is refused at once, so the call returns false without queueing a lookup.
  EXPECT_FALSE(hv_tap_connect_vpn(ctx, std::string(200, 'a').c_str(), server.port(), nullptr));
}

TEST_F(ConnectorIntegration, ATcpBypassConnectsWithoutTls) {
  hvtest::Listener peer;
  // A non-blocking listener lets accept4 in the predicate return at once while no connection is
  // pending.
  fcntl(peer.fd, F_SETFL, O_NONBLOCK);
  // The bypass kind is stored two bits up in the flags.
  HV_TAP_CTX* ctx = NewCtx(uint16_t(HV_TAP_BYPASS_TCP << 2));
  ASSERT_TRUE(hv_tap_connect_vpn(ctx, "127.0.0.1", peer.port, nullptr));
  ASSERT_TRUE(Connected());
  EXPECT_EQ(HV_TAP_STAGE_VPN_READY, ctx->stage);
  bufferevent_write(ctx->vpn_bev, "plain", 5);
  int conn = -1;
  std::string got;
  ASSERT_TRUE(loop_->RunUntil([&] {
    // Accepts only once, then reads whatever has arrived on each pass until the full text is in.
    if (conn < 0) conn = accept4(peer.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    char buf[16];
    const ssize_t n = conn >= 0 ? read(conn, buf, sizeof(buf)) : -1;
    if (n > 0) got.append(buf, size_t(n));
    return got == "plain";
  }));
  close(conn);
}

TEST_F(ConnectorIntegration, TheConnectTimeOutDropsAServerThatNeverAnswers) {
  // The connection completes in the listen backlog, so only the TLS stage can time out.
  hvtest::Listener silent;  // completes TCP in the kernel, never speaks TLS
  LogCapture log;
  HV_TAP_CTX* ctx = NewCtx();
  // The time-out is set before connecting, so the connector uses it for this attempt.
  ctx->timeout_conn = 1;
  ASSERT_TRUE(hv_tap_connect_vpn(ctx, "127.0.0.1", silent.port, nullptr));
  ASSERT_TRUE(loop_->RunUntil([&] { return ctx->mode == HV_TAP_MODE_FREE; }, 5000));
  EXPECT_TRUE(owner().vpn_events.empty());
  // Freed by the timer, with no event ever passed to the owner.
  EXPECT_TRUE(log.Contains("reason=ontimer"));
  ctx_ = nullptr;
}

}  // namespace
