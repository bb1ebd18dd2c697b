// Certificates and signatures taken from a token, checked by OpenSSL's command-line tool as an
// independent peer: the PEM must read as the token's certificate, ECC signatures must verify as
// SM2 signatures over the plain SM3 digest of the data (the digest is what the token signs; no
// SM2 identity value is mixed in), RSA signatures as PKCS#1 v1.5 over SHA-256.

#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/security/smart_key_fixture.h"

namespace hv_smart_key_test {
namespace {

// Byte i is the low 8 bits of 7*i + 3, so the data starts 3, 10, 17 and has a zero byte at i =
// 219; 3000 bytes span many hash blocks.
std::string TestData() {
  std::string data;
  for (int i = 0; i < 3000; ++i) data.push_back(static_cast<char>(i * 7 + 3));
  return data;
}

// Returns the raw digest bytes, not hex, because openssl pkeyutl verifies against a binary digest
// file.
std::string Digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Accepts only 0-9 and a-f; an empty string passes, so callers check the length separately.
bool IsLowerHex(const std::string& text) {
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) ||
        std::isupper(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// Parses hex pairs into raw bytes for writing to files; an odd final digit is dropped.
std::string Unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// r || s (32 bytes each) as the DER signature OpenSSL reads.
std::string EccToDer(const std::string& rs) {
  // The token's 64-byte form has r in the first 32 bytes and s in the next 32, both big-endian as
  // BN_bin2bn reads them. ECDSA_SIG_set0 takes ownership of both numbers, so freeing sig frees
  // them. i2d_ECDSA_SIG writes the DER SEQUENCE of two INTEGERs that pkeyutl reads.
  ECDSA_SIG* sig = ECDSA_SIG_new();
  const auto* p = reinterpret_cast<const unsigned char*>(rs.data());
  ECDSA_SIG_set0(sig, BN_bin2bn(p, 32, nullptr), BN_bin2bn(p + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig, &der);
  // If encoding fails, len is negative and the result is an empty string.
  std::string out(reinterpret_cast<char*>(der), len > 0 ? len : 0);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

class SmartKeySignTest : public SmartKeyFixture {
 protected:
  // Writes the token's config and a one-entry library list, then searches with the test PIN; the
  // result is nullptr when the search fails.
  HVSmartKey* Open(const char* lib, const char* type, const std::string& token) {
    Token(token);
    Libraries({{lib, type}});
    return HVSmartKey::Instance(kPin, nullptr, nullptr, nullptr);
  }
};

TEST_F(SmartKeySignTest, EccAndRsaSigningRetryOnceThenFail) {
  ASSERT_TRUE(MakeKey("sm2"));
  ASSERT_TRUE(MakeKey("rsa"));
  struct Case {
    const char* what;
    const char* token;
    const char* call;
    int code;
    int calls;
  };
  // Each case gives the token fault, the vendor sign call to count, the expected Sign code and how
  // often that call must appear. A first failure is retried once, and a digest failure stops
  // before any sign call; -9 is the code whose text is the signature error.
  const Case cases[] = {
      {"ECC second try", "fail=sign_once\n", "SKF_ECCSignData", 0, 2},
      {"ECC fails twice", "fail=signature\n", "SKF_ECCSignData", -9, 2},
      {"RSA second try", "key=rsa\nfail=sign_once\n", "SKF_RSASignData", 0, 2},
      {"RSA fails twice", "key=rsa\nfail=signature\n", "SKF_RSASignData", -9, 2},
      {"RSA digest", "key=rsa\nfail=digest\n", "SKF_RSASignData", -9, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts with no driver, an empty call log and no mock_token.signed file, so its
    // counts and result belong to it alone.
    HVSmartKey::ReleaseForTesting();
    hvtest::WriteFile("mock_token.calls", "");
    std::remove("mock_token.signed");
    HVSmartKey* key = Open(kSkfLib, "0", c.token);
    ASSERT_NE(key, nullptr);
    HVByteBuffer out;
    EXPECT_EQ(key->Sign(out, "data", 4), c.code);
    EXPECT_EQ(CountCalls(c.call), c.calls);
    if (c.code == 0) {
      EXPECT_GT(out.Length(), 0u);
    }
  }
}

TEST_F(SmartKeySignTest, XSigningKeyIsFetchedOnceAndItsFailuresHaveCodes) {
  ASSERT_TRUE(MakeKey("sm2"));
  HVSmartKey* key = Open(kXLib, "1", "");
  ASSERT_NE(key, nullptr);
  HVByteBuffer out;
  EXPECT_EQ(key->Sign(out, "one", 3), 0);
  EXPECT_EQ(key->Sign(out, "two", 3), 0);
  // Two signatures share one key handle fetch, so the driver keeps the handle between calls.
  EXPECT_EQ(CountCalls("X_GetAsymmetricKeyHandle"), 1);

  HVSmartKey::ReleaseForTesting();
  key = Open(kXLib, "1", "fail=key\n");
  ASSERT_NE(key, nullptr);
  // Both calls report -8, the signing-key code.
  EXPECT_EQ(key->Sign(out, "one", 3), -8);
  EXPECT_EQ(key->Sign(out, "one", 3), -8);

  HVSmartKey::ReleaseForTesting();
  key = Open(kXLib, "1", "fail=signature\n");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->Sign(out, "one", 3), -9);
}

TEST_F(SmartKeySignTest, CertificateIsCopiedAsPemIntoAnyBuffer) {
  ASSERT_TRUE(MakeKey("sm2"));
  HVSmartKey* key = Open(kSkfLib, "0", "");
  ASSERT_NE(key, nullptr);
  // The PEM must come out whole whatever room the buffer starts with, here the small buffer and
  // below the large one.
  HVByteBuffer small(4, 4);
  ASSERT_EQ(key->GetCertificate(small), 0);
  std::string pem(small.CStr(), small.Length());
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_NE(pem.find("-----END CERTIFICATE-----"), std::string::npos);
  HVByteBuffer large(65536, 0);
  ASSERT_EQ(key->GetCertificate(large), 0);
  EXPECT_EQ(std::string(large.CStr(), large.Length()), pem);
}

using SmartKeySignIntegration = SmartKeySignTest;

// Writes the driver's certificate to token_cert.pem; checks it reads with openssl x509 and is
// the certificate the token holds.
void ExportAndCheckCertificate(HVSmartKey* key, const std::string& key_name) {
  HVByteBuffer pem;
  ASSERT_EQ(key->GetCertificate(pem), 0);
  hvtest::WriteFile("token_cert.pem", std::string(pem.CStr(), pem.Length()));
  // Exit status 0 means openssl could parse the PEM.
  EXPECT_EQ(hvtest::RunQuiet({"openssl", "x509", "-in", "token_cert.pem", "-noout"}), 0);
  // Converting back to DER and comparing byte for byte with the file MakeKey wrote shows the PEM
  // is exactly the token's certificate.
  ASSERT_EQ(hvtest::RunQuiet({"openssl", "x509", "-in", "token_cert.pem", "-outform", "DER", "-out",
                              "token_cert.der"}),
            0);
  EXPECT_EQ(hvtest::ReadFile("token_cert.der"), hvtest::ReadFile(key_name + "_cert.der"));
}

void VerifySm2(const std::string& hex, const std::string& data) {
  // 128 hex characters are 64 bytes, which is r and s at 32 bytes each.
  ASSERT_EQ(hex.size(), 128u);
  EXPECT_TRUE(IsLowerHex(hex)) << hex;
  hvtest::WriteFile("sig.der", EccToDer(Unhex(hex)));
  hvtest::WriteFile("digest.bin", Digest(EVP_sm3(), data));
  // The signature is verified over the SM3 digest file alone; exit 0 means it verified, with no
  // SM2 identity value mixed in.
  EXPECT_EQ(hvtest::RunQuiet({"openssl", "pkeyutl", "-verify", "-certin", "-inkey",
                              "token_cert.pem", "-in", "digest.bin", "-sigfile", "sig.der"}),
            0);
  // The digest of altered data must fail, so the check cannot pass for just any input.
  hvtest::WriteFile("digest.bin", Digest(EVP_sm3(), data + "!"));
  EXPECT_NE(hvtest::RunQuiet({"openssl", "pkeyutl", "-verify", "-certin", "-inkey",
                              "token_cert.pem", "-in", "digest.bin", "-sigfile", "sig.der"}),
            0);
}

TEST_F(SmartKeySignIntegration, SkfEccSignatureVerifiesAsSm2OverTheSm3Digest) {
  ASSERT_TRUE(MakeKey("sm2"));
  HVSmartKey* key = Open(kSkfLib, "0", "");
  ASSERT_NE(key, nullptr);
  ExportAndCheckCertificate(key, "sm2");
  // The inputs are the patterned 3000 bytes, empty data and the certificate's own DER bytes.
  const std::string inputs[] = {TestData(), std::string(), hvtest::ReadFile("sm2_cert.der")};
  for (const auto& data : inputs) {
    HVByteBuffer out;
    ASSERT_EQ(key->Sign(out, data.data(), data.size()), 0);
    VerifySm2(std::string(out.CStr(), out.Length()), data);
  }
}

TEST_F(SmartKeySignIntegration, XSignatureVerifiesAsSm2OverTheSm3Digest) {
  ASSERT_TRUE(MakeKey("sm2"));
  HVSmartKey* key = Open(kXLib, "1", "");
  ASSERT_NE(key, nullptr);
  ExportAndCheckCertificate(key, "sm2");
  std::string data = TestData();
  HVByteBuffer out;
  ASSERT_EQ(key->Sign(out, data.data(), data.size()), 0);
  VerifySm2(std::string(out.CStr(), out.Length()), data);
}

TEST_F(SmartKeySignIntegration, RsaSignatureVerifiesAndIsAsLongAsTheKey) {
  struct Case {
    const char* key;
    size_t hex_len;
  };
  // A 2048-bit key gives a 256-byte signature (512 hex characters), and a 3072-bit key gives 384
  // bytes (768 hex characters).
  const Case cases[] = {{"rsa", 512}, {"rsa3072", 768}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Releasing the driver before each case makes Open search again and pick up the new key file.
    HVSmartKey::ReleaseForTesting();
    ASSERT_TRUE(MakeKey(c.key));
    HVSmartKey* key = Open(kSkfLib, "0", std::string("key=") + c.key + "\n");
    ASSERT_NE(key, nullptr);
    ExportAndCheckCertificate(key, c.key);
    std::string data = TestData();
    HVByteBuffer out;
    ASSERT_EQ(key->Sign(out, data.data(), data.size()), 0);
    std::string hex(out.CStr(), out.Length());
    ASSERT_EQ(hex.size(), c.hex_len);
    EXPECT_TRUE(IsLowerHex(hex));
    hvtest::WriteFile("sig.bin", Unhex(hex));
    hvtest::WriteFile("digest.bin", Digest(EVP_sha256(), data));
    // digest:sha256 makes pkeyutl check a PKCS#1 v1.5 block carrying the SHA-256 DigestInfo for
    // the digest.
    EXPECT_EQ(
        hvtest::RunQuiet({"openssl", "pkeyutl", "-verify", "-certin", "-inkey", "token_cert.pem",
                          "-in", "digest.bin", "-sigfile", "sig.bin", "-pkeyopt", "digest:sha256"}),
        0);
    hvtest::WriteFile("digest.bin", Digest(EVP_sha256(), data + "!"));
    EXPECT_NE(
        hvtest::RunQuiet({"openssl", "pkeyutl", "-verify", "-certin", "-inkey", "token_cert.pem",
                          "-in", "digest.bin", "-sigfile", "sig.bin", "-pkeyopt", "digest:sha256"}),
        0);
  }
}

}  // namespace
}  // namespace hv_smart_key_test
