// The TLS commands: client certificates and pinned fingerprints as a real TLS server sees them,
// the core thread never waiting for a name, and the prepared context of a local connection.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/net/hv_net_dns.h"
#include "core/net/ssl/hv_net_socket_ssl.h"
#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"
#include "core/security/hv_ssl_context.h"
#include "core/security/hv_ssl_fingerprint.h"
#include "tests/engine/cmd_test_util.h"
#include "tests/engine/engine_test_util.h"
#include "tests/engine/fake_dns.h"
#include "tests/gateway/hv_test_gateway.h"
#include "tests/security/tls_test_pki.h"
#include "tests/support/hv_test_process.h"

namespace {

using hvtest::CmdReply;
using hvtest::RunCmd;

class CmdSsl : public hvtest::PkiSuiteTest {
 protected:
  void SetUp() override {
    // Drops any TLS state a previous test left behind. TearDown clears the fingerprint store and
    // the TLS state again.
    ASSERT_NO_FATAL_FAILURE(PkiSuiteTest::SetUp());
    hv_ssl_cleanup();
  }
  void TearDown() override {
    hv_ssl_fingerprint_put("", 0, nullptr, nullptr);  // an empty host clears the store
    hv_ssl_cleanup();
  }
  static HVJSON Pin(const std::string& host, int port, const std::string& fingerprint) {
    // Builds the ssl_fingerprint_put parameters, with the port sent as text.
    return HVJSON{{"host", host}, {"port", std::to_string(port)}, {"fingerprint", fingerprint}};
  }
};
using CmdSslIntegration = CmdSsl;

TEST_F(CmdSsl, CertificateSources) {
  // The client bundle is sent in two forms, as a file path and as base64 text.
  const std::vector<uint8_t> p12 = hvtest::ReadBytes(pki_->P("client.p12"));
  HVByteBuffer b64;
  hv_base64_encode(b64, p12.data(), p12.size());
  struct Case {
    HVJSON params;
    int code;
  };
  // Expected codes: 100 with no source or with a missing file; the PKCS12 parse code for a wrong
  // password; the not-PKCS12 code for base64 text that is not a bundle; 0 for either valid form.
  const Case cases[] = {
      {HVJSON::object(), 100},
      {{{"pfx_filepath", pki_->P("no-such.p12")}, {"password", "secret"}}, 100},
      {{{"pfx_filepath", pki_->P("client.p12")}, {"password", "wrong"}}, HV_PKCS12_PARSE},
      {{{"pfx_base64", "bm29GQIiwPvcrmPy"}, {"password", "secret"}}, HV_PKCS12_NOT_PKCS12},
      {{{"pfx_filepath", pki_->P("client.p12")}, {"password", "secret"}}, 0},
      {{{"pfx_base64", b64.CStr()}, {"password", "secret"}, {"sslsmx_version", 2}}, 0},
  };
  for (const Case& c : cases) {
    const CmdReply r = RunCmd("ssl_certificate_set", c.params);
    EXPECT_EQ(r.code, c.code) << hv_json_dump(c.params);
    // No reply has keys beyond the codes, whether it succeeds or fails.
    EXPECT_EQ(r.OwnKeys(), 0u);
  }
}

TEST_F(CmdSsl, FingerprintTextsAndTheLimitPerEndpoint) {
  const std::string colons = HVTestGateway::OpensslFingerprint(pki_->P("server.pem"));
  // The command-line form is 59 characters: 40 hex digits joined by 19 colons.
  ASSERT_EQ(colons.size(), 59u);
  std::string bare;
  // Removes the colons and lowercases the digits to get the bare form.
  for (char c : colons) {
    if (c != ':') bare += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  struct Case {
    std::string host;
    std::string fingerprint;
    int code;
  };
  // Both forms are accepted. 39 hex digits, non-hex text, an empty host and a 200-character host
  // are each refused with 1. Only accepted pins answer the resolved ip.
  const Case cases[] = {
      {"127.0.0.1", colons, 0},
      {"127.0.0.1", bare, 0},
      {"127.0.0.1", bare.substr(0, 39), 1},
      {"127.0.0.1", "not hex at all", 1},
      {"", colons, 1},
      {std::string(200, 'h'), colons, 1},
  };
  for (const Case& c : cases) {
    const CmdReply r = RunCmd("ssl_fingerprint_put", Pin(c.host, 443, c.fingerprint));
    EXPECT_EQ(r.code, c.code) << c.host.size() << " " << c.fingerprint;
    EXPECT_EQ(r.Has("ip"), c.code == 0);
    if (c.code == 0) {
      EXPECT_EQ(r.Str("ip"), "127.0.0.1");
    }
  }
  // Clears the store so the per-endpoint count starts from zero.
  hv_ssl_fingerprint_put("", 0, nullptr, nullptr);
  // Eight pins per host and port; a ninth is refused, another port has room of its own.
  for (int i = 0; i < 8; ++i) {
    // 39 zeros followed by the digit i, giving eight distinct fingerprints.
    const std::string fp = std::string(39, '0') + std::to_string(i);
    EXPECT_EQ(RunCmd("ssl_fingerprint_put", Pin("::1", 8443, fp)).Str("ip"), "::1");
  }
  EXPECT_EQ(RunCmd("ssl_fingerprint_put", Pin("::1", 8443, std::string(40, 'f'))).code, 1);
  EXPECT_EQ(RunCmd("ssl_fingerprint_put", Pin("::1", 8444, std::string(40, 'f'))).code, 0);
}

TEST_F(CmdSsl, TheCoreThreadPinsAfterTheResolverAnswers) {
  hvtest::FakeDns dns;
  dns.Answer("cached.test", "127.0.0.7");
  dns.Answer("slow.test", "127.0.0.8");
  hvtest::CoreLoop loop;
  // A name the cache holds is pinned at once.
  sockaddr_in6 sa{};
  // Resolving the name first puts it in the cache, so the pin below needs no lookup.
  ASSERT_GT(HVNetDNS::GetAddressByName(reinterpret_cast<sockaddr*>(&sa), "cached.test", 443,
                                       SOCK_STREAM, AF_UNSPEC),
            0);
  const std::string fp(40, 'a');
  const CmdReply cached = RunCmd("ssl_fingerprint_put", Pin("cached.test", 443, fp));
  EXPECT_EQ(cached.code, 0);
  EXPECT_EQ(cached.Str("ip"), "127.0.0.7");
  // Pins are counted before the held name, to show that the pending pin is stored only later.
  const uint64_t entries = HVSSLFingerprint::Instance()->Count();

  // Another name is held by the resolver: the command must not wait for it.
  dns.Hold("slow.test");
  std::atomic<bool> returned{false};
  std::atomic<bool> forced{false};
  // Releases slow.test once the command returns, or after 5000 ms if it never does, in which case
  // forced records the failure.
  std::thread backstop([&] {
    if (!hvtest::WaitFor([&] { return returned.load(); }, 5000)) forced.store(true);
    dns.Release("slow.test");
  });
  const CmdReply pending = RunCmd("ssl_fingerprint_put", Pin("slow.test", 443, fp));
  returned.store(true);
  EXPECT_FALSE(forced.load());
  EXPECT_EQ(pending.code, 0);
  // The pending reply has code 0 but no ip, and the store stays unchanged until the loop has
  // handled the resolver's answer.
  EXPECT_FALSE(pending.Has("ip"));
  EXPECT_EQ(HVSSLFingerprint::Instance()->Count(), entries);
  EXPECT_TRUE(loop.RunUntil([&] { return HVSSLFingerprint::Instance()->Count() == entries + 1; }));
  backstop.join();
  // The pin now stands: a second one for the same name is taken at once.
  EXPECT_EQ(RunCmd("ssl_fingerprint_put", Pin("slow.test", 443, std::string(40, 'b'))).Str("ip"),
            "127.0.0.8");
}

TEST_F(CmdSslIntegration, CertificateAndPinAsTheServerSeesThem) {
  // The server asks for a client certificate and verifies it against the test CA.
  hvtest::SServer server("127.0.0.1", pki_->P("server.pem"), pki_->P("server.key"),
                         {"-Verify", "1", "-CAfile", pki_->ca()});
  ASSERT_NE(server.port(), 0);
  // The server's certificate is pinned in the form the command line prints it.
  const CmdReply pin = RunCmd(
      "ssl_fingerprint_put",
      Pin("127.0.0.1", server.port(), HVTestGateway::OpensslFingerprint(pki_->P("server.pem"))));
  ASSERT_EQ(pin.code, 0);
  ASSERT_EQ(RunCmd("ssl_certificate_set",
                   HVJSON{{"pfx_filepath", pki_->P("client.p12")}, {"password", "secret"}})
                .code,
            0);
  HVNetSocketSSL socket;
  ASSERT_TRUE(socket.Open("127.0.0.1", server.port(), 5)) << socket.PeerRefusal();
  ASSERT_EQ(socket.Write("certificate\n", 12), 12);
  char buf[64] = {};
  int got = 0;
  // Reads until 12 bytes have arrived or a read fails. The size passed always leaves the last byte
  // of the zeroed buf untouched.
  while (got < 12) {
    const int n = socket.Read(buf + got, static_cast<int>(sizeof(buf)) - 1 - got);
    if (n <= 0) break;
    got += n;
  }
  // The first 11 bytes must be the letters of the request in reverse order.
  EXPECT_EQ(std::string(buf, 11), "etacifitrec");
  EXPECT_NE(server.Output("hv client").find("hv client"), std::string::npos);
  socket.Close();

  // A pin that does not match refuses the same server.
  hv_ssl_fingerprint_put("", 0, nullptr, nullptr);
  // Pinning a different certificate's fingerprint for the same port must make the same server
  // refused.
  ASSERT_EQ(
      RunCmd("ssl_fingerprint_put", Pin("127.0.0.1", server.port(),
                                        HVTestGateway::OpensslFingerprint(pki_->P("self.pem"))))
          .code,
      0);
  HVNetSocketSSL refused;
  EXPECT_FALSE(refused.Open("127.0.0.1", server.port(), 5));
}

TEST_F(CmdSsl, TunnelOptionPreparesTheContext) {
  hvtest::CoreLoop loop;
  HVTapCtxManager& table = loop.dock()->CtxMgr();
  // Live contexts are counted first, so the call with port 0 can be shown to create none.
  const size_t live = table.LiveCount();
  EXPECT_EQ(RunCmd("tunnel_set_option", "{\"app_port\": 0, \"two_way\": 1}").code, 0);
  EXPECT_EQ(table.LiveCount(), live);

  EXPECT_EQ(
      RunCmd("tunnel_set_option", "{\"app_port\": 40201, \"two_way\": 1, \"ssl_smx\": 1}").code, 0);
  // After the call, the context for this app port on loopback must exist with the two-way flag,
  // the SMX kind and a timer.
  HV_TAP_CTX* ctx = table.GetTap(0x7F000001, 40201, false);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->flags & HV_TAP_FLAG_TWOWAY, HV_TAP_FLAG_TWOWAY);
  EXPECT_EQ(hv_tap_ctx_ssl_kind(ctx), HV_TAP_SSL_KIND_SMX);
  EXPECT_NE(ctx->timer, nullptr);

  // From another thread the preparation is posted to the core thread; 0x10000 is 0 in 16 bits.
  std::thread([] {
    // The port given as text also works. two_way 0 clears the flag, and ssl_smx 65536 clears the
    // kind.
    RunCmd("tunnel_set_option", "{\"app_port\": \"40201\", \"two_way\": 0, \"ssl_smx\": 65536}");
  }).join();
  // The posted change lands only when the loop runs, so RunUntil drives the loop until the flag is
  // cleared.
  EXPECT_TRUE(loop.RunUntil([&] { return (ctx->flags & HV_TAP_FLAG_TWOWAY) == 0; }));
  EXPECT_EQ(hv_tap_ctx_ssl_kind(ctx), 0);
}

}  // namespace
