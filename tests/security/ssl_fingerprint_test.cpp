#include "core/security/hv_ssl_fingerprint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/runtime/hv_settings.h"
#include "core/security/hv_ssl_context.h"
#include "tests/security/tls_test_pki.h"

namespace {

std::string Sha1Of(const std::string& pem_path, bool colons, bool lower) {
  FILE* f = fopen(pem_path.c_str(), "r");
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  uint8_t md[20];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha1(), md, &n);
  X509_free(cert);
  std::string s;
  char buf[4];
  for (int i = 0; i < 20; ++i) {
    if (colons && i > 0) s += ':';
    snprintf(buf, sizeof(buf), lower ? "%02x" : "%02X", md[i]);
    s += buf;
  }
  return s;
}

// A TLS connection over loopback TCP inside the test: the server side serves cert/key, the
// client side sends sni (when not empty). Both ends are driven without blocking.
class LoopbackTls {
 public:
  LoopbackTls(const std::string& cert, const std::string& key, const std::string& sni) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    listen(lfd, 1);
    socklen_t len = sizeof(sa);
    getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    cfd = socket(AF_INET, SOCK_STREAM, 0);
    connect(cfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    sfd = accept(lfd, nullptr, nullptr);
    close(lfd);

    sctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(sctx, cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(sctx, key.c_str(), SSL_FILETYPE_PEM);
    cctx = SSL_CTX_new(TLS_client_method());
    server = SSL_new(sctx);
    client = SSL_new(cctx);
    SSL_set_fd(server, sfd);
    SSL_set_fd(client, cfd);
    if (!sni.empty()) SSL_set_tlsext_host_name(client, sni.c_str());
    HVNetSocketNonBlock(sfd);
    HVNetSocketNonBlock(cfd);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    for (int i = 0; i < 1000; ++i) {
      int c = SSL_do_handshake(client);
      int s = SSL_do_handshake(server);
      if (c == 1 && s == 1) {
        ok = true;
        break;
      }
      pollfd p[2] = {{cfd, POLLIN, 0}, {sfd, POLLIN, 0}};
      poll(p, 2, 20);
    }
  }
  ~LoopbackTls() {
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
    close(cfd);
    close(sfd);
  }
  static void HVNetSocketNonBlock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

  bool ok = false;
  uint16_t port = 0;
  int cfd = -1, sfd = -1;
  SSL_CTX* sctx = nullptr;
  SSL_CTX* cctx = nullptr;
  SSL* server = nullptr;
  SSL* client = nullptr;
};

class SSLFingerprint : public hvtest::PkiSuiteTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PkiSuiteTest::SetUp());
    store_ = HVSSLFingerprint::Instance();
    store_->Put(nullptr, 0, nullptr);
  }
  void TearDown() override {
    store_->Put("", 0, nullptr);
    HVSettings::Remove(kHVSettingSSLVerifyPeer);
  }
  HVSSLFingerprint* store_ = nullptr;
};

TEST_F(SSLFingerprint, PutParsesTextsAndLimitsPins) {
  std::string upper = Sha1Of(pki_->P("self.pem"), true, false);
  std::string lower = Sha1Of(pki_->P("self.pem"), false, true);
  const HV_PEER_ADDR* ep = store_->Put("127.0.0.1", 443, upper.c_str());
  ASSERT_NE(nullptr, ep);
  EXPECT_EQ(443, ep->port);
  EXPECT_EQ(AF_INET, ep->ip.family);
  EXPECT_EQ(0x7F000001u, ep->ip.addr.ipv4);
  // Too few digits, or nothing.
  EXPECT_EQ(nullptr, store_->Put("127.0.0.1", 443, "AB:CD"));
  EXPECT_EQ(nullptr, store_->Put("127.0.0.1", 443, nullptr));
  // Over-long hosts are refused rather than cut.
  EXPECT_EQ(nullptr, store_->Put(std::string(128, 'a').c_str(), 443, lower.c_str()));
  for (int i = 1; i < 8; ++i) EXPECT_NE(nullptr, store_->Put("127.0.0.1", 443, lower.c_str()));
  EXPECT_EQ(nullptr, store_->Put("127.0.0.1", 443, lower.c_str())) << "a ninth pin";
  EXPECT_EQ(1u, store_->Count());
}

TEST_F(SSLFingerprint, StoreGrowsAndClears) {
  std::string fp = Sha1Of(pki_->P("self.pem"), false, false);
  for (uint16_t port = 1; port <= 40; ++port) {
    ASSERT_NE(nullptr, store_->Put("127.0.0.1", port, fp.c_str())) << port;
  }
  EXPECT_EQ(40u, store_->Count());
  store_->Put("", 0, nullptr);
  EXPECT_EQ(0u, store_->Count());
}

TEST_F(SSLFingerprint, EvaluateByNameSniAndPeerAddress) {
  LoopbackTls tls(pki_->P("self.pem"), pki_->P("self.key"), "sni.example");
  ASSERT_TRUE(tls.ok);
  std::string good = Sha1Of(pki_->P("self.pem"), true, false);
  std::string other = Sha1Of(pki_->P("sni.pem"), true, false);

  EXPECT_EQ(HVSSLFingerprint::kNoPin, store_->Evaluate(tls.cfd, tls.client, "x", tls.port));
  EXPECT_TRUE(store_->Check(tls.cfd, tls.client, "x", tls.port));

  // Pinned by another port, or another host: no effect.
  store_->Put("localhost", static_cast<uint16_t>(tls.port + 1), other.c_str());
  EXPECT_EQ(HVSSLFingerprint::kNoPin, store_->Evaluate(-1, tls.client, "localhost", tls.port));

  // By the SNI name sent (the given name has no entry); "sni.example" cannot resolve, so the
  // pin is made under the address-based lookup below instead.
  store_->Put("127.0.0.1", tls.port, other.c_str());
  // By the given name.
  EXPECT_EQ(HVSSLFingerprint::kPinMismatch,
            store_->Evaluate(-1, tls.client, "127.0.0.1", tls.port));
  EXPECT_FALSE(store_->Check(-1, tls.client, "127.0.0.1", tls.port));
  // By the peer address: an unknown name, but the socket reaches the pinned address and port.
  EXPECT_EQ(HVSSLFingerprint::kPinMismatch, store_->Evaluate(tls.cfd, tls.client, "gw", tls.port));
  store_->Put("127.0.0.1", tls.port, good.c_str());
  EXPECT_EQ(HVSSLFingerprint::kPinMatch, store_->Evaluate(tls.cfd, tls.client, "gw", tls.port));

  // Match compares one text; the server side never matches.
  EXPECT_TRUE(HVSSLFingerprint::Match(tls.client, good.c_str()));
  EXPECT_FALSE(HVSSLFingerprint::Match(tls.client, other.c_str()));
  EXPECT_FALSE(HVSSLFingerprint::Match(tls.server, good.c_str()));
  EXPECT_FALSE(HVSSLFingerprint::Match(nullptr, good.c_str()));
}

TEST_F(SSLFingerprint, EvaluateBySniName) {
  LoopbackTls tls(pki_->P("self.pem"), pki_->P("self.key"), "localhost");
  ASSERT_TRUE(tls.ok);
  std::string other = Sha1Of(pki_->P("sni.pem"), true, false);
  store_->Put("localhost", tls.port, other.c_str());
  // The name given is unknown and no descriptor is offered: the SNI name finds the entry.
  EXPECT_EQ(HVSSLFingerprint::kPinMismatch, store_->Evaluate(-1, tls.client, "gw", tls.port));
}

TEST_F(SSLFingerprint, VerifyRefusesUntrustedAndReportsFingerprint) {
  LoopbackTls tls(pki_->P("self.pem"), pki_->P("self.key"), "");
  ASSERT_TRUE(tls.ok);
  std::string error;
  // Nothing pinned: the self-signed chain is not trusted, and the refusal names the
  // fingerprint that would pin it.
  EXPECT_FALSE(hv_ssl_verify_fingerprint(tls.cfd, tls.client, "127.0.0.1", tls.port, &error));
  EXPECT_NE(std::string::npos, error.find(Sha1Of(pki_->P("self.pem"), true, false))) << error;
  HVSettings::SetBool(kHVSettingSSLVerifyPeer, false);
  EXPECT_TRUE(hv_ssl_verify_fingerprint(tls.cfd, tls.client, "127.0.0.1", tls.port));
  // A pin decides even with verification off.
  store_->Put("127.0.0.1", tls.port, Sha1Of(pki_->P("sni.pem"), true, false).c_str());
  EXPECT_FALSE(hv_ssl_verify_fingerprint(tls.cfd, tls.client, "127.0.0.1", tls.port));
  EXPECT_FALSE(hv_ssl_verify_fingerprint(-1, nullptr, "127.0.0.1", tls.port));
}

}  // namespace
