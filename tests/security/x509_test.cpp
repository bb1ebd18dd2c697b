/*
 * Builds self-signed P-256 certificates in memory with chosen serial bytes and validity times,
 * then checks what hv_x509_get_info reports: serial text, epoch times, stored version, and
 * slash-form subject and issuer. It also checks that unreadable input leaves an all-zero record,
 * that hv_x509_der_to_pem fills or keeps a buffer, and that the summary of each certificate in a
 * generated test PKI matches what the openssl command line prints.
 */
#include "core/security/hv_x509.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>

#include "tests/security/tls_test_pki.h"

namespace {

// A self-signed certificate with the given serial bytes (two's complement as stored) and
// validity texts ("YYMMDDHHMMSSZ" for UTCTime, "YYYYMMDDHHMMSSZ" for GeneralizedTime).
std::string MakeCert(const std::vector<uint8_t>& serial, bool negative, const char* not_before,
                     const char* not_after, const char* cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The stored version 2 means an X.509 v3 certificate, and the summary reports that stored value
  // (2), not 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER* s = ASN1_INTEGER_new();
  ASN1_STRING_set(s, serial.data(), static_cast<int>(serial.size()));
  // With the sign carried in the type, the bytes hold the magnitude, so {0x05} reads back as "-5".
  if (negative) s->type = V_ASN1_NEG_INTEGER;
  X509_set_serialNumber(cert, s);
  // X509_set_serialNumber stores its own copy, so the temporary integer can be freed at once.
  ASN1_INTEGER_free(s);
  ASN1_TIME_set_string(X509_getm_notBefore(cert), not_before);
  ASN1_TIME_set_string(X509_getm_notAfter(cert), not_after);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("HV Tests"), -1, -1, 0);
  // Issuer equals subject, which makes the certificate self-signed and both summary strings the
  // same.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The memory BIO's data is not NUL-terminated, so the string is built from the returned length.
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

TEST(X509Info, SerialsAndTimes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> serial;
    bool negative;
    const char* not_before;
    const char* expect_serial;
    time_t expect_before;
  };
  // Worked values: {0x03,0xE8} is 1000; 0x80...01 is 2^63+1, printed unsigned as
  // 9223372036854775809; eight 0xFF bytes give 2^64-1; UTCTime "70" lands in 1970, so epoch 0;
  // 1735689600 is 2025-01-01 00:00:00 UTC; the 16-byte serial comes back as colon-separated hex
  // instead of decimal.
  const Case cases[] = {
      {"decimal 1000, UTCTime 2025", {0x03, 0xE8}, false, "250101000000Z", "1000", 1735689600},
      {"UTCTime 70 is 1970", {0x01}, false, "700101000000Z", "1", 0},
      {"8 bytes, top bit set",
       {0x80, 0, 0, 0, 0, 0, 0, 0x01},
       false,
       "20250101000000Z",
       "9223372036854775809",
       1735689600},
      {"all ones",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       false,
       "250101000000Z",
       "18446744073709551615",
       1735689600},
      {"negative", {0x05}, true, "250101000000Z", "-5", 1735689600},
      {"16 bytes",
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD,
        0xEF},
       false,
       "250101000000Z",
       "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF",
       1735689600},
  };
  for (const auto& c : cases) {
    std::string pem = MakeCert(c.serial, c.negative, c.not_before, "20991231235959Z", "hv.test");
    HV_X509_INFO info;
    ASSERT_EQ(1, hv_x509_get_info(&info, pem.c_str(), pem.size())) << c.name;
    EXPECT_STREQ(c.expect_serial, info.serial) << c.name;
    EXPECT_EQ(c.expect_before, info.not_before) << c.name;
    // 4102444799 is 2099-12-31 23:59:59 UTC, the fixed notAfter given to every case.
    EXPECT_EQ(4102444799, info.not_after) << c.name;
    EXPECT_EQ(2, info.version);
    EXPECT_STREQ("/CN=hv.test/O=HV Tests", info.subject);
    EXPECT_STREQ("/CN=hv.test/O=HV Tests", info.issuer);
  }
}

TEST(X509Info, NoCertificateGivesZeroRecord) {
  HV_X509_INFO info;
  // Filling with 0x55 first means the later byte compare proves every byte was cleared, not just
  // left at zero.
  memset(&info, 0x55, sizeof(info));
  const char* junk = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(0, hv_x509_get_info(&info, junk, strlen(junk)));
  HV_X509_INFO zero;
  memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(0, memcmp(&zero, &info, sizeof(info)));
  EXPECT_EQ(0, hv_x509_get_info(&info, nullptr, 0));
}

TEST(X509Info, DerToPem) {
  std::string pem = MakeCert({0x07}, false, "250101000000Z", "260101000000Z", "der.test");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  X509_free(cert);

  // Capacity 8 cannot hold the PEM, so the buffer must grow to at least the PEM length plus its
  // terminating NUL.
  HVByteBuffer small(8, 0);  // too small: replaced
  hv_x509_der_to_pem(small, der, static_cast<size_t>(len));
  EXPECT_EQ(pem, std::string(small.CStr(), small.Length()));
  EXPECT_GE(small.Capacity(), pem.size() + 1);
  EXPECT_EQ('\0', small.CStr()[small.Length()]);

  HVByteBuffer keep(4096, 0);
  keep.AssignString("previous");
  uint8_t junk[5] = {1, 2, 3, 4, 5};
  // Five bytes that are not DER must leave the earlier contents untouched.
  hv_x509_der_to_pem(keep, junk, sizeof(junk));
  EXPECT_STREQ("previous", keep.CStr());
  OPENSSL_free(der);
}

// The summary against `openssl x509 -noout -serial -dates -subject -issuer`.
TEST(X509InfoIntegration, MatchesOpensslX509) {
  hvtest::TestPki pki;
  ASSERT_TRUE(pki.ok);
  for (const char* file : {"server.pem", "ca.pem", "client.pem", "self.pem"}) {
    std::string out;
    // "-nameopt compat" prints names in the /CN=.../O=... form that the summary uses.
    ASSERT_EQ(0, hvtest::Run({"openssl", "x509", "-in", pki.P(file), "-noout", "-serial", "-dates",
                              "-subject", "-issuer", "-nameopt", "compat"},
                             &out, hvtest::Stderr::kMerge));
    // Takes the text after "key=" up to the end of that line; it relies on openssl printing every
    // requested field.
    auto field = [&out](const std::string& key) {
      size_t pos = out.find(key + "=");
      size_t eol = out.find('\n', pos);
      return out.substr(pos + key.size() + 1, eol - pos - key.size() - 1);
    };
    auto to_epoch = [](const std::string& text) {
      struct tm tm {};
      // openssl prints dates such as "Jan  1 00:00:00 2025 GMT"; timegm reads the parsed fields as
      // UTC.
      strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &tm);
      return timegm(&tm);
    };
    std::string pem = hvtest::ReadFile(pki.P(file));
    HV_X509_INFO info;
    ASSERT_EQ(1, hv_x509_get_info(&info, pem.c_str(), pem.size()));
    EXPECT_EQ(field("subject"), info.subject) << file;
    EXPECT_EQ(field("issuer"), info.issuer) << file;
    EXPECT_EQ(to_epoch(field("notBefore")), info.not_before) << file;
    EXPECT_EQ(to_epoch(field("notAfter")), info.not_after) << file;
    // openssl prints the serial as hex digits; ours has colons between the pairs (> 8 bytes).
    std::string hex = field("serial");
    std::string ours;
    for (char ch : std::string(info.serial)) {
      if (ch != ':') ours += ch;
    }
    EXPECT_EQ(hex, ours) << file;
  }
}

}  // namespace
