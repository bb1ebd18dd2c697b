/*
 * Runs the TLS client socket against real s_server peers that the PKI fixture starts. It checks
 * that self-signed certificates are refused until a matching SHA-1 pin is stored, CA trust with
 * host-name checks, that the server name is sent only for names, PKCS#12 client certificates,
 * handshake time-outs and a closed port. Reset runs before and after every test, so the trust-file
 * variable, the verify-peer setting, the pins and the cached client contexts start each test the
 * same way. TrustTestCa has to run before the next client context is built, because it changes
 * what that context trusts.
 */
#include "core/net/ssl/hv_net_socket_ssl.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/runtime/hv_settings.h"
#include "core/security/hv_ssl_context.h"
#include "core/security/hv_ssl_fingerprint.h"
#include "tests/net/socket_tcp_test_util.h"
#include "tests/security/tls_test_pki.h"

namespace {

// Reads the first certificate in a PEM file and returns its SHA-1 digest in the same text form
// hv_ssl_format_sha1 gives. That is the form PeerRefusal reports and hv_ssl_fingerprint_put takes.
std::string PemSha1(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  uint8_t md[20];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha1(), md, &n);
  X509_free(cert);
  char text[60];
  hv_ssl_format_sha1(md, text);
  return text;
}

// Returns an empty string when hv_ssl_peer_sha1 yields no digest for the connection, so a failed
// open compares unequal to every expected fingerprint.
std::string PeerSha1(const HVNetSocketSSL& s) {
  uint8_t md[20];
  if (!hv_ssl_peer_sha1(s.Ssl(), md)) return "";
  char text[60];
  hv_ssl_format_sha1(md, text);
  return text;
}

// s_server -rev answers each line reversed.
void ExpectRoundTrip(HVNetSocketSSL& s) {
  ASSERT_EQ(6, s.WriteAll("hello\n", 6));
  char buf[7] = {0};
  // ReadAll waits for all six reversed bytes, and the seventh zero byte of buf keeps the text
  // terminated for EXPECT_STREQ.
  ASSERT_EQ(6, s.ReadAll(buf, 6));
  EXPECT_STREQ("olleh\n", buf);
}

class SocketSSLIntegration : public hvtest::PkiSuiteTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PkiSuiteTest::SetUp());
    Reset();
  }
  void TearDown() override { Reset(); }
  // hv_ssl_cleanup comes last so that the next context is built without the variable, the setting
  // or the pins that were just cleared.
  void Reset() {
    unsetenv("SSL_CERT_FILE");
    HVSettings::Remove(kHVSettingSSLVerifyPeer);
    hv_ssl_fingerprint_put("", 0, nullptr, "sha1");
    hv_ssl_cleanup();  // client certificates and trust anchors start afresh
  }
  // The test CA as the only trusted root of the next client context.
  void TrustTestCa() {
    // The final argument 1 overwrites any SSL_CERT_FILE inherited from the environment.
    setenv("SSL_CERT_FILE", pki_->ca().c_str(), 1);
    hv_ssl_cleanup();
  }
};

TEST_F(SocketSSLIntegration, SelfSignedRefusedUntilPinned) {
  // Every step runs once over IPv4 and once over IPv6, and the pin is dropped at the end of the
  // loop so it does not carry into the other address family.
  for (const char* host : {"127.0.0.1", "::1"}) {
    hvtest::SServer server(host, pki_->P("self.pem"), pki_->P("self.key"));
    ASSERT_NE(0, server.port());
    std::string fp = PemSha1(pki_->P("self.pem"));

    HVNetSocketSSL s;
    // Without a trusted issuer or a pin the handshake is refused, and PeerRefusal names the
    // certificate's fingerprint so that a caller can pin it.
    EXPECT_FALSE(s.Open(host, server.port(), 0)) << host;
    EXPECT_FALSE(s.IsValid());
    EXPECT_NE(std::string::npos, s.PeerRefusal().find(fp)) << s.PeerRefusal();
    // 28 is the length of the prefix "Check SSL fingerprint failed", so any detail after it is
    // allowed.
    EXPECT_EQ(0, strncmp(s.LastError(), "Check SSL fingerprint failed", 28)) << s.LastError();

    // Another certificate's pin refuses too.
    ASSERT_NE(nullptr, hv_ssl_fingerprint_put(host, server.port(),
                                              PemSha1(pki_->P("sni.pem")).c_str(), "sha1"));
    // Pins are keyed by host and port, and a pin for a different certificate is not accepted in
    // place of the real one.
    EXPECT_FALSE(s.Open(host, server.port(), 0));
    ASSERT_NE(nullptr, hv_ssl_fingerprint_put(host, server.port(), fp.c_str(), "sha1"));
    ASSERT_TRUE(s.Open(host, server.port(), 0)) << s.LastError();
    // A successful Open leaves no refusal from the earlier failed attempts on the same object.
    EXPECT_TRUE(s.PeerRefusal().empty());
    ExpectRoundTrip(s);
    s.Close();
    EXPECT_FALSE(s.IsValid());
    hv_ssl_fingerprint_put("", 0, nullptr, "sha1");
  }
}

TEST_F(SocketSSLIntegration, TrustedCaAndHostName) {
  TrustTestCa();
  {
    // Certificate for the name "localhost" only.
    hvtest::SServer server("127.0.0.1", pki_->P("nameonly.pem"), pki_->P("nameonly.key"));
    ASSERT_NE(0, server.port());
    HVNetSocketSSL s;
    ASSERT_TRUE(s.Open("localhost", server.port(), 0)) << s.LastError();
    ExpectRoundTrip(s);
    s.Close();
    // The certificate lists only "localhost", so connecting by address fails the name check even
    // though the CA is trusted.
    EXPECT_FALSE(s.Open("127.0.0.1", server.port(), 0)) << "wrong host name";
    EXPECT_NE(std::string::npos, s.PeerRefusal().find(PemSha1(pki_->P("nameonly.pem"))));
    // The name sent as server name is the one checked.
    HVNetSocketSSL named("localhost");
    // The name given to the constructor is used both as the server name and for the certificate
    // check, so connecting by address succeeds.
    EXPECT_TRUE(named.Open("127.0.0.1", server.port(), 0)) << named.LastError();
    named.Close();  // s_server serves one connection at a time
    // A pin replaces the check.
    hv_ssl_fingerprint_put("127.0.0.1", server.port(), PemSha1(pki_->P("nameonly.pem")).c_str(),
                           "sha1");
    // The pin for this host and port lets the address through where the name check failed.
    EXPECT_TRUE(s.Open("127.0.0.1", server.port(), 0)) << s.LastError();
  }
  {
    // Certificate carrying the IP addresses.
    hvtest::SServer server("::1", pki_->P("server.pem"), pki_->P("server.key"));
    ASSERT_NE(0, server.port());
    HVNetSocketSSL s;
    EXPECT_TRUE(s.Open("::1", server.port(), 0)) << s.LastError();
  }
  // Self-signed servers stay refused while the test CA is trusted; the switch lets them in.
  hvtest::SServer self("127.0.0.1", pki_->P("self.pem"), pki_->P("self.key"));
  HVNetSocketSSL s;
  EXPECT_FALSE(s.Open("127.0.0.1", self.port(), 0));
  // Turning off peer verification admits the self-signed server; Reset removes the setting again
  // after the test.
  HVSettings::SetBool(kHVSettingSSLVerifyPeer, false);
  EXPECT_TRUE(s.Open("127.0.0.1", self.port(), 0)) << s.LastError();
}

TEST_F(SocketSSLIntegration, ServerNameSentForNamesOnly) {
  // With verification off every certificate is accepted, so the certificate served shows whether a
  // server name was sent: s_server answers with sni.pem only for the name given to -servername,
  // else with self.pem.
  HVSettings::SetBool(kHVSettingSSLVerifyPeer, false);
  std::string long_name = "0000000000000000000000000000000000000000000000000000000000000177.0.0.1";
  ASSERT_GT(long_name.size(), 63u);
  hvtest::SServer v4(
      "127.0.0.1", pki_->P("self.pem"), pki_->P("self.key"),
      {"-servername", "localhost", "-cert2", pki_->P("sni.pem"), "-key2", pki_->P("sni.key")});
  hvtest::SServer v4long(
      "127.0.0.1", pki_->P("self.pem"), pki_->P("self.key"),
      {"-servername", long_name, "-cert2", pki_->P("sni.pem"), "-key2", pki_->P("sni.key")});
  hvtest::SServer v6(
      "::1", pki_->P("self.pem"), pki_->P("self.key"),
      {"-servername", "localhost", "-cert2", pki_->P("sni.pem"), "-key2", pki_->P("sni.key")});
  ASSERT_NE(0, v4.port());
  ASSERT_NE(0, v4long.port());
  ASSERT_NE(0, v6.port());
  std::string with_sni = PemSha1(pki_->P("sni.pem"));
  std::string without = PemSha1(pki_->P("self.pem"));
  struct Case {
    const char* sni;
    std::string host;
    uint16_t port;
    std::string expect;
  };
  // A null sni means the socket sends the host itself when the host is a name; the expect field is
  // the fingerprint the server should present.
  const Case cases[] = {
      {nullptr, "localhost", v4.port(), with_sni},
      {nullptr, "127.0.0.1", v4.port(), without},
      {nullptr, "::1", v6.port(), without},
      {"localhost", "127.0.0.1", v4.port(), with_sni},  // the SNI host wins over the address
      {"localhost", "::1", v6.port(), with_sni},
      // A name longer than 63 characters (an IPv4 address in octal with leading zeros) reaches
      // its own host and is sent whole.
      {nullptr, long_name, v4long.port(), with_sni},
  };
  for (const auto& c : cases) {
    HVNetSocketSSL s(c.sni);
    ASSERT_TRUE(s.Open(c.host.c_str(), c.port, 0)) << c.host << ": " << s.LastError();
    EXPECT_EQ(c.expect, PeerSha1(s)) << c.host << " sni " << (c.sni ? c.sni : "-");
    ExpectRoundTrip(s);
  }
}

TEST_F(SocketSSLIntegration, ClientCertificateFromPkcs12) {
  TrustTestCa();
  // -Verify 1 makes s_server demand a client certificate that chains to the test CA.
  hvtest::SServer server("127.0.0.1", pki_->P("server.pem"), pki_->P("server.key"),
                         {"-Verify", "1", "-CAfile", pki_->ca()});
  ASSERT_NE(0, server.port());
  {
    HVNetSocketSSL s;
    // TLS 1.2: the server ends the handshake when no certificate comes.
    EXPECT_FALSE(s.Open("127.0.0.1", server.port(), 0));
  }
  struct Case {
    const char* file;
    const char* password;
    int code;
  };
  // Each case expects the code that loading should return; only cases that load cleanly should let
  // the handshake succeed.
  const Case cases[] = {{"client.p12", "wrong", HV_PKCS12_PARSE},
                        {"client.p12", "secret", HV_PKCS12_OK},
                        {"client_legacy.p12", "secret", HV_PKCS12_OK},
                        {"mismatch", "secret", HV_PKCS12_KEY_MISMATCH}};
  for (const auto& c : cases) {
    // Drops the shared client context, so a certificate loaded in an earlier case cannot satisfy
    // the server in a failing case.
    hv_ssl_cleanup();
    int code;
    if (strcmp(c.file, "mismatch") == 0) {
      // Builds PKCS#12 bytes that pair client.pem with the unrelated self.key, so the key-mismatch
      // result is checked.
      auto bytes = hvtest::MismatchedP12(pki_->P("self.key"), pki_->P("client.pem"), "secret");
      code =
          hv_ssl_ctx_use_pkcs12(hv_ssl_client_ctx(0).get(), bytes.data(), bytes.size(), c.password);
    } else {
      code = hv_ssl_ctx_use_pkcs12_file(hv_ssl_client_ctx(0).get(), pki_->P(c.file).c_str(),
                                        c.password);
    }
    EXPECT_EQ(c.code, code) << c.file;
    HVNetSocketSSL s;
    bool opened = s.Open("127.0.0.1", server.port(), 0);
    if (c.code == HV_PKCS12_OK) {
      ASSERT_TRUE(opened) << c.file << ": " << s.LastError();
      ExpectRoundTrip(s);
    } else {
      EXPECT_FALSE(opened) << c.file;
    }
  }
}

// A peer that takes the connection and never answers the handshake: Open gives up after the
// caller's data time-out, else the process-wide one.
TEST_F(SocketSSLIntegration, SilentPeerHandshakeTimesOut) {
  hvtest::Listener silent;  // the kernel completes the connection; nobody reads
  // The process-wide data time-out, given as a string in seconds, is used when a socket sets none
  // of its own.
  HVSettings::SetString(kHVSettingNetDataTimeout, "0.5");
  struct {
    float own;
    int at_least_ms;
  } cases[] = {{0, 490}, {0.3f, 290}};
  for (const auto& c : cases) {
    HVNetSocketSSL s;
    s.SetDataTimeout(c.own);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.Open("127.0.0.1", silent.port, 0));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(c.at_least_ms)) << c.own;
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_NE(std::string(s.LastError()).find("timed out"), std::string::npos) << s.LastError();
    EXPECT_FALSE(s.IsValid());
  }
  // Removed here because Reset does not clear this setting.
  HVSettings::Remove(kHVSettingNetDataTimeout);
}

TEST_F(SocketSSLIntegration, NothingListening) {
  uint16_t port;
  {
    // The server lives only in this scope, so its port is closed by the time the loop connects to
    // it.
    hvtest::SServer server("127.0.0.1", pki_->P("self.pem"), pki_->P("self.key"));
    port = server.port();
  }
  for (const char* host : {"127.0.0.1", "::1"}) {
    HVNetSocketSSL s;
    EXPECT_FALSE(s.Open(host, port, 0));
    EXPECT_NE('\0', s.LastError()[0]);
    // A socket that never opened refuses writes with -1 and has no descriptor.
    EXPECT_EQ(-1, s.Write("x", 1));
    EXPECT_EQ(-1, s.Fd());
  }
}

}  // namespace
