#pragma once
// Test-time TLS material and peers: runs the openssl command line (argv, no shell) to make a
// small PKI in a temp directory, and runs `openssl s_server` as a child process on port 0.

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/hv_test_process.h"

namespace hvtest {

inline std::vector<uint8_t> ReadBytes(const std::filesystem::path& p) {
  std::string s = ReadFile(p);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// A temp directory removed with the object.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/hv_tls_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// A CA, a server certificate it signs (localhost, 127.0.0.1, ::1), a self-signed server
// certificate, a second self-signed one for SNI, and a client certificate with PKCS#12 forms.
struct TestPki {
  TempDir dir;
  bool ok = true;

  std::string ca() const { return dir / "ca.pem"; }
  std::string ca_key() const { return dir / "ca.key"; }
  std::string P(const std::string& n) const { return dir / n; }

  void Cmd(std::vector<std::string> args) {
    std::string out;
    if (Run(args, &out, Stderr::kMerge) != 0) {
      ok = false;
      fprintf(stderr, "command failed: %s\n%s\n", args[1].c_str(), out.c_str());
    }
  }
  void Key(const std::string& name) {
    Cmd({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
         P(name)});
  }
  void SelfSigned(const std::string& stem, const std::string& cn) {
    Key(stem + ".key");
    Cmd({"openssl", "req", "-x509", "-new", "-key", P(stem + ".key"), "-out", P(stem + ".pem"),
         "-subj", "/CN=" + cn, "-days", "2"});
  }
  void Signed(const std::string& stem, const std::string& cn, const std::string& san) {
    Key(stem + ".key");
    std::vector<std::string> args = {"openssl", "req",
                                     "-x509",   "-new",
                                     "-key",    P(stem + ".key"),
                                     "-out",    P(stem + ".pem"),
                                     "-subj",   "/CN=" + cn,
                                     "-days",   "2",
                                     "-CA",     ca(),
                                     "-CAkey",  ca_key()};
    if (!san.empty()) {
      args.push_back("-addext");
      args.push_back("subjectAltName=" + san);
    }
    Cmd(args);
  }
  void P12(const std::string& out, const std::string& key, const std::string& cert,
           const std::string& pass, bool legacy) {
    std::vector<std::string> args = {"openssl", "pkcs12",   "-export",      "-inkey", P(key), "-in",
                                     P(cert),   "-passout", "pass:" + pass, "-out",   P(out)};
    if (legacy) args.push_back("-legacy");
    Cmd(args);
  }

  TestPki() {
    Key("ca.key");
    Cmd({"openssl", "req", "-x509", "-new", "-key", ca_key(), "-out", ca(), "-subj",
         "/CN=HV Test CA", "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE"});
    Signed("server", "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1");
    Signed("nameonly", "localhost", "DNS:localhost");
    SelfSigned("self", "selfsigned");
    SelfSigned("sni", "sni.test");
    Signed("client", "hv client", "");
    P12("client.p12", "client.key", "client.pem", "secret", false);
    P12("client_legacy.p12", "client.key", "client.pem", "secret", true);
  }
};

// A PKCS#12 image whose key and certificate do not belong together (the command line refuses
// to write one).
inline std::vector<uint8_t> MismatchedP12(const std::string& key_pem, const std::string& cert_pem,
                                          const char* pass) {
  FILE* kf = fopen(key_pem.c_str(), "r");
  EVP_PKEY* key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
  fclose(kf);
  FILE* cf = fopen(cert_pem.c_str(), "r");
  X509* cert = PEM_read_X509(cf, nullptr, nullptr, nullptr);
  fclose(cf);
  STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
  STACK_OF(PKCS7)* safes = nullptr;
  PKCS12_add_cert(&bags, cert);
  PKCS12_add_safe(&safes, bags, -1, 0, pass);
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  bags = nullptr;
  PKCS12_add_key(&bags, key, 0, PKCS12_DEFAULT_ITER, NID_aes_256_cbc, pass);
  PKCS12_add_safe(&safes, bags, -1, 0, pass);
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  PKCS12_set_mac(p12, pass, -1, nullptr, 0, 0, nullptr);
  unsigned char* der = nullptr;
  int len = i2d_PKCS12(p12, &der);
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  PKCS12_free(p12);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// `openssl s_server` on a loopback address and port 0; the port is read from its first lines.
class SServer {
 public:
  // host "127.0.0.1" or "::1"; extra arguments follow the certificate and key.
  SServer(const std::string& host, const std::string& cert, const std::string& key,
          std::vector<std::string> extra = {}) {
    std::string accept = host.find(':') != std::string::npos ? "[" + host + "]:0" : host + ":0";
    std::vector<std::string> args = {"openssl", "s_server", "-accept", accept, "-cert",
                                     cert,      "-key",     key,       "-rev", "-ign_eof"};
    args.insert(args.end(), extra.begin(), extra.end());
    // Its input is kept open: s_server ends when its input closes.
    pid_ = Spawn(args, &out_, Stderr::kMerge, &in_);
    port_ = ReadPort();
  }
  ~SServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
  }
  uint16_t port() const { return port_; }
  // Everything the server printed so far (waits up to timeout_ms for more output to contain
  // needle when one is given).
  std::string Output(const std::string& needle = "", int timeout_ms = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      Drain(needle.empty() ? 0 : 50);
      if (needle.empty() || text_.find(needle) != std::string::npos) return text_;
      if (std::chrono::steady_clock::now() > end) return text_;
    }
  }

 private:
  void Drain(int wait_ms) {
    pollfd p{out_, POLLIN, 0};
    char buf[4096];
    while (poll(&p, 1, wait_ms) > 0) {
      ssize_t n = read(out_, buf, sizeof(buf));
      if (n <= 0) break;
      text_.append(buf, n);
      wait_ms = 0;
    }
  }
  uint16_t ReadPort() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      Drain(50);
      size_t pos = text_.find("ACCEPT ");
      if (pos != std::string::npos) {
        size_t eol = text_.find('\n', pos);
        if (eol == std::string::npos) continue;
        size_t colon = text_.rfind(':', eol);
        return static_cast<uint16_t>(atoi(text_.c_str() + colon + 1));
      }
    }
    return 0;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  uint16_t port_ = 0;
  std::string text_;
};

// A suite whose tests share one test PKI, made once for the suite since its keys are slow to
// make; each test stops at once when it could not be made.
class PkiSuiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(pki_->ok); }

  static inline TestPki* pki_ = nullptr;
};

}  // namespace hvtest
