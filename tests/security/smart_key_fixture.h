#pragma once
// Shared set-up of the hardware-token tests: each test runs in its own temp directory (the
// current directory, where "smartkeys.json" is read and where the test vendor libraries keep
// their key, certificate, control file and call log), and the process's driver is dropped after
// each test.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/security/hv_smart_key.h"
#include "tests/support/hv_test_process.h"

namespace hv_smart_key_test {

// The test vendor libraries are built beside the tests.
inline const std::string kSkfLibPath =
    std::string(HV_BINARY_DIR) + "/tests/mock_vendor/libhv_mock_skf.so";
inline const std::string kXLibPath = std::string(HV_BINARY_DIR) + "/tests/mock_vendor/libhv_mock_x.so";
inline const char* kSkfLib = kSkfLibPath.c_str();
inline const char* kXLib = kXLibPath.c_str();
inline const char* kPin = "135797531";

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Writes <name>_key.pem and <name>_cert.der (self-signed) into the current directory.
// name: "sm2", "rsa" (2048 bits) or "rsa3072".
inline bool MakeKey(const std::string& name) {
  EVP_PKEY* key = nullptr;
  if (name == "sm2") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  } else {
    size_t bits = name == "rsa3072" ? 3072 : 2048;
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits);
  }
  if (key == nullptr) return false;
  X509* cert = X509_new();
  bool ok = cert != nullptr;
  if (ok) {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* subject = X509_get_subject_name(cert);
    std::string cn = "token-test-" + name;
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, subject);
    X509_set_pubkey(cert, key);
    ok = X509_sign(cert, key, name == "sm2" ? EVP_sm3() : EVP_sha256()) > 0;
  }
  if (ok) {
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    ok = len > 0;
    if (ok) hvtest::WriteFile(name + "_cert.der", std::string(reinterpret_cast<char*>(der), len));
    OPENSSL_free(der);
  }
  if (ok) {
    FILE* f = std::fopen((name + "_key.pem").c_str(), "w");
    ok = f != nullptr && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (f != nullptr) std::fclose(f);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

class SmartKeyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    HVSmartKey::ReleaseForTesting();
    old_cwd_ = std::filesystem::current_path();
    char pattern[] = "/tmp/hv_smart_key_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::current_path(dir_);
  }

  void TearDown() override {
    HVSmartKey::ReleaseForTesting();
    std::filesystem::current_path(old_cwd_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // smartkeys.json with the given (file, type) entries.
  void Libraries(const std::vector<std::pair<std::string, std::string>>& libs) {
    std::string text = "{\"smartkeys\": [";
    for (size_t i = 0; i < libs.size(); ++i) {
      if (i > 0) text += ", ";
      text += "{\"file\": \"" + libs[i].first + "\", \"type\": " + libs[i].second + "}";
    }
    hvtest::WriteFile("smartkeys.json", text + "]}");
  }

  // The test token's control file: "pin" is always the test PIN; more lines as given.
  void Token(const std::string& extra = "") {
    hvtest::WriteFile("mock_token.cfg", std::string("pin=") + kPin + "\n" + extra);
  }

  // Every line of the call log; "+device" / "-device" (and app, container, key) mark handles
  // the token handed out and took back.
  std::vector<std::string> Calls() const { return Lines(hvtest::ReadFile("mock_token.calls")); }
  // The vendor calls alone.
  std::vector<std::string> Steps() const {
    std::vector<std::string> out;
    for (const auto& line : Calls()) {
      if (!line.empty() && line[0] != '+' && line[0] != '-') out.push_back(line);
    }
    return out;
  }
  int CountCalls(const std::string& prefix) const {
    int n = 0;
    for (const auto& line : Calls()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // The value of "key=" in the token's state file, or -1.
  int State(const std::string& key) const {
    for (const auto& line : Lines(hvtest::ReadFile("mock_token.state"))) {
      if (line.rfind(key + "=", 0) == 0) return std::atoi(line.c_str() + key.size() + 1);
    }
    return -1;
  }

  std::filesystem::path old_cwd_;
  std::string dir_;
};

}  // namespace hv_smart_key_test
