/*
 * Checks the SSL context layer: client and server contexts cached per mode, how hv_ssl_set_sm4_ecb
 * causes the smx client context to be rebuilt, the server key file kept in the private folder, and
 * loading PKCS#12 images and key files with their result codes. The fixture calls hv_ssl_cleanup
 * and points the private-folder setting at a fresh temporary directory, so each test builds its
 * contexts and key from nothing. TearDown puts the ECB switch and the server pass phrase back,
 * because some tests change them.
 */
#include "core/security/hv_ssl_context.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/runtime/hv_settings.h"
#include "core/runtime/hv_string_list.h"
#include "core/security/hv_ssl_fingerprint.h"
#include "core/security/hv_x509.h"
#include "tests/security/tls_test_pki.h"

namespace {

class SSLContext : public ::testing::Test {
 protected:
  // Cached contexts from an earlier test are dropped first, so the key file is created in this
  // test's own folder.
  void SetUp() override {
    hv_ssl_cleanup();
    hv_ssl_set_sm4_ecb(true);
    HVSettings::SetString(kHVSettingPrivateDir, dir_ / "private");
  }
  void TearDown() override {
    hv_ssl_cleanup();
    hv_ssl_set_sm4_ecb(true);
    HVSettings::Remove(kHVSettingPrivateDir);
    HVSettings::Remove(kHVSettingSSLServerPassPhrase);
  }
  hvtest::TempDir dir_;
};

TEST_F(SSLContext, ClientContextsPerModeAndSwitch) {
  HVSSLCtxPtr normal = hv_ssl_client_ctx(0);
  ASSERT_TRUE(normal);
  // A mode number that is not the smx mode, 7 here, gets the same shared normal context.
  EXPECT_EQ(normal.get(), hv_ssl_client_ctx(7).get());
  EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_max_proto_version(normal.get()));

  HVSSLCtxPtr smx = hv_ssl_client_ctx(HV_SSL_MODE_SMX);
  ASSERT_TRUE(smx);
  EXPECT_NE(normal.get(), smx.get());
  // No SSLv3 in the library: the smx mode runs TLS 1.2.
  EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(smx.get()));
  EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_max_proto_version(smx.get()));

  // Setting the switch to the value it already holds keeps the cached smx context.
  hv_ssl_set_sm4_ecb(true);  // unchanged: nothing is freed or rebuilt
  EXPECT_EQ(smx.get(), hv_ssl_client_ctx(HV_SSL_MODE_SMX).get());
  // Changing the switch drops the cached smx context, so the next call builds a new one.
  hv_ssl_set_sm4_ecb(false);
  EXPECT_FALSE(hv_ssl_get_sm4_ecb());
  HVSSLCtxPtr rebuilt = hv_ssl_client_ctx(HV_SSL_MODE_SMX);
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(smx.get(), rebuilt.get());
  // The old reference is still usable after the rebuild dropped the cached one.
  SSL* ssl = SSL_new(smx.get());
  EXPECT_NE(nullptr, ssl);
  SSL_free(ssl);
}

// One thread flips the switch 200 times while four threads keep fetching the smx context and
// opening an SSL on it; every fetch must return a context while rebuilds happen concurrently.
TEST_F(SSLContext, ContextsSurviveConcurrentRebuilds) {
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    for (int i = 0; i < 200; ++i) hv_ssl_set_sm4_ecb(i % 2 == 0);
    // stop is set only after all the flips, so the user threads keep running for the whole
    // toggling phase.
    stop = true;
  });
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&] {
      while (!stop) {
        HVSSLCtxPtr ctx = hv_ssl_client_ctx(HV_SSL_MODE_SMX);
        ASSERT_TRUE(ctx);
        SSL* ssl = SSL_new(ctx.get());
        ASSERT_NE(nullptr, ssl);
        SSL_free(ssl);
      }
    });
  }
  toggler.join();
  for (auto& u : users) u.join();
}

TEST_F(SSLContext, ServerKeyIsGeneratedOnceAndKeptPrivate) {
  // No key file exists yet, so this first call has to create one in the private folder.
  HVSSLCtxPtr server = hv_ssl_server_ctx(0);
  ASSERT_TRUE(server);
  EXPECT_EQ(1, SSL_CTX_check_private_key(server.get()));
  std::string path = hv_ssl_server_key_path();
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // The key file must be readable by the owner alone (0600) and its folder closed to everyone else
  // (0700).
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, stat((dir_ / "private").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  std::string pem = hvtest::ReadFile(path);
  // The key must be stored only in encrypted PEM form and never as a plain private key.
  EXPECT_NE(std::string::npos, pem.find("BEGIN ENCRYPTED PRIVATE KEY"));
  EXPECT_EQ(std::string::npos, pem.find("BEGIN PRIVATE KEY"));

  X509* first = SSL_CTX_get0_certificate(server.get());
  ASSERT_NE(nullptr, first);
  uint8_t md1[20], md2[20];
  unsigned int n = 0;
  X509_digest(first, EVP_sha1(), md1, &n);
  // Cleanup drops the contexts but leaves the file, so the rebuilt context loads the kept key and
  // its certificate has the same SHA-1.
  hv_ssl_cleanup();
  HVSSLCtxPtr again = hv_ssl_server_ctx(0);
  ASSERT_TRUE(again);
  X509_digest(SSL_CTX_get0_certificate(again.get()), EVP_sha1(), md2, &n);
  EXPECT_EQ(0, memcmp(md1, md2, 20)) << "the kept key is reused";

  // A pass phrase that does not open the kept key gives no context.
  hv_ssl_cleanup();
  HVSettings::SetString(kHVSettingSSLServerPassPhrase, "another");
  // With a pass phrase that cannot decrypt the kept file, the call returns an empty pointer.
  EXPECT_FALSE(hv_ssl_server_ctx(0));
}

// With HOME, XDG_DATA_HOME and the folder setting all gone, the path has to be built from the
// effective user's entry in the password database.
TEST_F(SSLContext, WithoutHomeTheKeyFolderComesFromThePasswordDatabase) {
  HVSettings::Remove(kHVSettingPrivateDir);
  const char* home = getenv("HOME");
  const char* xdg = getenv("XDG_DATA_HOME");
  const std::string saved_home = home != nullptr ? home : "";
  const std::string saved_xdg = xdg != nullptr ? xdg : "";
  unsetenv("HOME");
  unsetenv("XDG_DATA_HOME");
  const std::string path = hv_ssl_server_key_path();
  const passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(path, std::string(pw->pw_dir) + "/.local/share/ostrelle/local_server.pem");
  // rfind with position 0 is a prefix test, so this fails only if the path starts with /tmp.
  EXPECT_NE(path.rfind("/tmp", 0), 0u);
  // Only variables that were set before the test are restored.
  if (home != nullptr) setenv("HOME", saved_home.c_str(), 1);
  if (xdg != nullptr) setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
}

// What may wait in the private folder before the first start: only a folder and a key file of
// our own, kept from everyone else, are used; anything else is refused and left as it was.
TEST_F(SSLContext, KeyFolderAndFileMustBeOursAndPrivate) {
  hvtest::TestPki pki;
  ASSERT_TRUE(pki.ok);
  const std::string planted =
      hvtest::ReadFile(pki.P("server.pem")) + hvtest::ReadFile(pki.P("server.key"));
  // Each case gives the folder and file modes (file mode 0 means no file), whether the key is
  // reached through a symlink, and whether a server context is expected.
  struct Case {
    const char* what;
    mode_t dir_mode;
    mode_t file_mode;  // 0: no file
    bool link;         // the key file is a link to a file of ours
    bool usable;
  } cases[] = {
      {"open folder", 0777, 0, false, false},
      {"group-writable folder", 0770, 0, false, false},
      {"key readable by others", 0700, 0644, false, false},
      {"key behind a link", 0700, 0600, true, false},
      {"nothing yet", 0700, 0, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    hv_ssl_cleanup();
    // n is incremented after use, so the cases get folders case0 to case4.
    const std::string dir = dir_ / ("case" + std::to_string(n++));
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // chmod runs after mkdir because the umask can clear bits that mkdir was asked to set.
    ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
    HVSettings::SetString(kHVSettingPrivateDir, dir);
    const std::string key = dir + "/local_server.pem";
    if (c.file_mode != 0) {
      // For the link case the real file lives outside the case folder; n has already been
      // incremented, so case 3 uses linked4.
      const std::string target = c.link ? dir_ / ("linked" + std::to_string(n)) : key;
      hvtest::WriteFile(target, planted);
      ASSERT_EQ(chmod(target.c_str(), c.file_mode), 0);
      if (c.link) {
        ASSERT_EQ(symlink(target.c_str(), key.c_str()), 0);
      }
    }
    HVSSLCtxPtr server = hv_ssl_server_ctx(0);
    EXPECT_EQ(static_cast<bool>(server), c.usable) << c.what;
    struct stat st {};
    if (c.file_mode != 0) {
      // A planted file must keep its contents whether it was used or refused.
      EXPECT_EQ(hvtest::ReadFile(key), planted) << c.what;
    } else {
      // With no planted file, a key file must appear exactly when the context was usable, so
      // refused folders get nothing written.
      EXPECT_EQ(stat(key.c_str(), &st) == 0, c.usable) << c.what;
    }
  }
}

TEST_F(SSLContext, SmxServerContextBuilds) {
  HVSSLCtxPtr server = hv_ssl_server_ctx(HV_SSL_MODE_SMX);
  ASSERT_TRUE(server);
  EXPECT_NE(server.get(), hv_ssl_server_ctx(0).get());
}

// The same image with a MAC made under another password.
std::vector<uint8_t> WithForeignMac(const std::vector<uint8_t>& in) {
  const unsigned char* p = in.data();
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(in.size()));
  PKCS12_set_mac(p12, "not-the-password", -1, nullptr, 0, 0, nullptr);
  unsigned char* der = nullptr;
  int len = i2d_PKCS12(p12, &der);
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  PKCS12_free(p12);
  return out;
}

TEST_F(SSLContext, Pkcs12ResultCodes) {
  hvtest::TestPki pki;
  ASSERT_TRUE(pki.ok);
  auto plain = hvtest::ReadBytes(pki.P("client.p12"));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* password;
    int code;
  };
  // Wrong or null passwords give HV_PKCS12_PARSE, bytes that are not PKCS#12 (including an empty
  // buffer) give HV_PKCS12_NOT_PKCS12, and a MAC made under another password still gives
  // HV_PKCS12_OK.
  const Case cases[] = {
      {"plain", plain, "secret", HV_PKCS12_OK},
      {"legacy RC2", hvtest::ReadBytes(pki.P("client_legacy.p12")), "secret", HV_PKCS12_OK},
      {"wrong password", plain, "wrong", HV_PKCS12_PARSE},
      {"null password", plain, nullptr, HV_PKCS12_PARSE},
      {"text", hvtest::ReadBytes(pki.P("client.pem")), "secret", HV_PKCS12_NOT_PKCS12},
      {"empty", {}, "secret", HV_PKCS12_NOT_PKCS12},
      {"foreign MAC", WithForeignMac(plain), "secret", HV_PKCS12_OK},
      {"key and certificate differ",
       hvtest::MismatchedP12(pki.P("self.key"), pki.P("client.pem"), "secret"), "secret",
       HV_PKCS12_KEY_MISMATCH},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh context, so a key loaded by an earlier case cannot affect the
    // mismatch check.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    EXPECT_EQ(c.code, hv_ssl_ctx_use_pkcs12(ctx, c.bytes.data(), c.bytes.size(), c.password))
        << c.name;
    SSL_CTX_free(ctx);
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  EXPECT_EQ(HV_PKCS12_OK, hv_ssl_ctx_use_pkcs12_file(ctx, pki.P("client.p12").c_str(), "secret"));
  // A missing file is reported with the same code as bytes that are not PKCS#12.
  EXPECT_EQ(HV_PKCS12_NOT_PKCS12,
            hv_ssl_ctx_use_pkcs12_file(ctx, pki.P("missing.p12").c_str(), "secret"));
  SSL_CTX_free(ctx);
}

TEST_F(SSLContext, Pkcs12ToPem) {
  hvtest::TestPki pki;
  ASSERT_TRUE(pki.ok);
  auto p12 = hvtest::ReadBytes(pki.P("client.p12"));
  HVStringList list;
  // The list comes back as the key first and then the certificate; when the image carries a CA,
  // the CA comes third.
  hv_pkcs12_to_pem(list, p12.data(), p12.size(), "secret");
  ASSERT_EQ(2u, list.Count());
  EXPECT_NE(std::string::npos, std::string(list[0]).find("BEGIN PRIVATE KEY"));
  EXPECT_EQ(hvtest::ReadFile(pki.P("client.pem")), std::string(list[1]));

  // With the CA in the file: key, certificate, CA.
  ASSERT_EQ(0, hvtest::Run({"openssl", "pkcs12", "-export", "-inkey", pki.P("client.key"), "-in",
                            pki.P("client.pem"), "-certfile", pki.ca(), "-passout", "pass:x",
                            "-out", pki.P("chain.p12")},
                           nullptr, hvtest::Stderr::kMerge));
  auto chain = hvtest::ReadBytes(pki.P("chain.p12"));
  HVStringList three;
  // The password "x" matches the -passout value used when the image was built.
  hv_pkcs12_to_pem(three, chain.data(), chain.size(), "x");
  ASSERT_EQ(3u, three.Count());
  EXPECT_EQ(hvtest::ReadFile(pki.ca()), std::string(three[2]));

  HVStringList none;
  // Both failures, a wrong password and junk bytes, go into the same list, and neither may add an
  // entry.
  hv_pkcs12_to_pem(none, p12.data(), p12.size(), "wrong");
  hv_pkcs12_to_pem(none, reinterpret_cast<const uint8_t*>("junk"), 4, "secret");
  EXPECT_EQ(0u, none.Count());
}

TEST_F(SSLContext, KeyFile) {
  hvtest::TestPki pki;
  ASSERT_TRUE(pki.ok);
  ASSERT_EQ(0, hvtest::Run({"openssl", "pkey", "-in", pki.P("client.key"), "-aes256", "-passout",
                            "pass:pp", "-out", pki.P("enc.key")},
                           nullptr, hvtest::Stderr::kMerge));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // The three result codes: 1 when the key is loaded, 0 when the pass phrase is wrong, and -1 when
  // the file cannot be found.
  EXPECT_EQ(1, hv_ssl_ctx_use_key_file(ctx, pki.P("enc.key").c_str(), "pp"));
  EXPECT_EQ(0, hv_ssl_ctx_use_key_file(ctx, pki.P("enc.key").c_str(), "bad"));
  EXPECT_EQ(-1, hv_ssl_ctx_use_key_file(ctx, pki.P("none.key").c_str(), "pp"));
  SSL_CTX_free(ctx);
}

}  // namespace
