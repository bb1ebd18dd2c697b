// The hardware-token and PKCS#12 commands with the test vendor library: failures with their
// codes and texts, the token's certificate and identity against OpenSSL's reading of it, signing,
// the national-cipher switches, and splitting a PKCS#12 file as `openssl pkcs12` does.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"
#include "core/security/hv_smart_key.h"
#include "core/security/hv_ssl_context.h"
#include "tests/engine/cmd_test_util.h"
#include "tests/support/hv_test_process.h"
#include "tests/security/smart_key_fixture.h"
#include "tests/security/tls_test_pki.h"

namespace {

using hv_smart_key_test::kPin;
using hv_smart_key_test::kSkfLib;
using hvtest::CmdReply;
using hvtest::RunCmd;

// The value after "name=" in openssl's output.
std::string Field(const std::string& out, const std::string& name) {
  // Returns the text from just after the first "name=" up to the end of that line; for example,
  // "serial=1A\n" read with "serial" gives "1A". When no newline follows, end is npos and substr
  // simply takes the rest of the text.
  const size_t at = out.find(name + "=");
  if (at == std::string::npos) return "";
  const size_t end = out.find('\n', at);
  return out.substr(at + name.size() + 1, end - at - name.size() - 1);
}

// Converts an openssl date line to Unix seconds in UTC using date, then strips trailing newlines
// so the result compares with the reply's text.
std::string Seconds(const std::string& openssl_date) {
  std::string out = hvtest::RunOutput({"date", "-u", "-d", openssl_date, "+%s"});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class CmdToken : public hv_smart_key_test::SmartKeyFixture {
 protected:
  // The fixture's own setup runs first, then an SM2 key is made on the mock token, the vendor
  // library is registered, and Token() is called, in that order.
  void SetUp() override {
    SmartKeyFixture::SetUp();
    ASSERT_TRUE(hv_smart_key_test::MakeKey("sm2"));
    Libraries({{kSkfLib, "0"}});
    Token();
  }
  // Builds the parameters every token command takes; across these tests only the PIN varies.
  static HVJSON Key(const std::string& pin) {
    return HVJSON{{"pin", pin}, {"app", "MockApp"}, {"container", "MockCon"}, {"oem", "test"}};
  }
};

TEST_F(CmdToken, FailuresAnswerTheirCodeAndText) {
  struct Case {
    const char* command;
    const char* pin;
    int code;
    const char* text;
  };
  // A wrong PIN and an empty PIN both answer -6 with the same text, whichever command is used.
  const Case cases[] = {
      {"sys_ssl_read_key", "000000", -6, " PIN 码错误 "},
      {"sys_ssl_read_key", "", -6, " PIN 码错误 "},
      {"sys_ssl_sign_cert", "000000", -6, " PIN 码错误 "},
      {"sys_set_ssl_smx", "000000", -6, " PIN 码错误 "},
  };
  for (const Case& c : cases) {
    const CmdReply r = RunCmd(c.command, Key(c.pin));
    EXPECT_EQ(r.code, c.code) << c.command << " " << c.pin;
    EXPECT_EQ(r.Str("_errmsg"), c.text) << c.command;
    // A failed call never carries a signature.
    EXPECT_FALSE(r.Has("signature")) << c.command;
  }
  // With the token open, another PIN than the token's is still refused.
  ASSERT_EQ(RunCmd("sys_ssl_read_key", Key(kPin)).code, 0);
  const CmdReply other = RunCmd("sys_ssl_read_key", Key("999999"));
  EXPECT_EQ(other.code, -6);
  EXPECT_EQ(other.Str("_errmsg"), " PIN 码错误 ");
  EXPECT_FALSE(other.Has("pem"));

  // No library at all is a driver that did not load, never a success.
  HVSmartKey::ReleaseForTesting();
  Libraries({});
  const CmdReply none = RunCmd("sys_ssl_sign_cert", Key(kPin));
  EXPECT_EQ(none.code, -1);
  EXPECT_EQ(none.Str("_errmsg"), " 加载驱动失败 ");
}

TEST_F(CmdToken, IdentityAsOpensslReadsTheCertificate) {
  const CmdReply r = RunCmd("sys_ssl_read_key", Key(kPin));
  ASSERT_EQ(r.code, 0) << r.text;
  // The certificate arrives base64-encoded. Once decoded it must be PEM, and it is written to a
  // file for openssl to read.
  const std::string pem = hvtest::Unbase64(r.Str("pem"));
  ASSERT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos);
  ASSERT_TRUE(hvtest::WriteFile("token_cert.pem", pem));
  const std::string facts =
      hvtest::RunOutput({"openssl", "x509", "-noout", "-serial", "-dates", "-subject", "-issuer",
                         "-nameopt", "compat", "-in", "token_cert.pem"});
  // The reply's serial is decimal and openssl prints hex, so both are parsed to numbers; for
  // example, hex "1A" equals 26.
  EXPECT_EQ(std::stoul(r.Str("sn")), std::stoul(Field(facts, "serial"), nullptr, 16));
  // The dates are compared as Unix seconds, after converting openssl's text.
  EXPECT_EQ(r.Str("not_before"), Seconds(Field(facts, "notBefore")));
  EXPECT_EQ(r.Str("not_after"), Seconds(Field(facts, "notAfter")));
  // With -nameopt compat, openssl prints the subject and issuer names in the form the reply is
  // expected to use.
  EXPECT_EQ(r.Str("subject_name"), Field(facts, "subject"));
  EXPECT_EQ(r.Str("issuer_name"), Field(facts, "issuer"));
  // "2" is the encoded version number of an X.509 v3 certificate.
  EXPECT_EQ(r.Str("version"), "2");
  EXPECT_FALSE(r.Str("signature").empty());
  EXPECT_EQ(r.Str("key_application"), "MockApp");
  EXPECT_EQ(r.Str("key_container"), "MockCon");
  EXPECT_FALSE(r.Str("key_device").empty());
  // The PIN is the token's secret: it is never answered.
  EXPECT_FALSE(r.Has("key_pin"));
  // Searches the whole reply text for the PIN, not just the key name.
  EXPECT_EQ(r.text.find(kPin), std::string::npos);
}

TEST_F(CmdToken, SignsTheGivenOrTheTokensCertificate) {
  const CmdReply own = RunCmd("sys_ssl_sign_cert", Key(kPin));
  ASSERT_EQ(own.code, 0) << own.text;
  EXPECT_NE(hvtest::Unbase64(own.Str("pem")).find("BEGIN CERTIFICATE"), std::string::npos);
  const std::string signature = own.Str("signature");
  // SM2 r and s are 32 bytes each; 64 bytes at two hex digits each make 128 characters.
  EXPECT_EQ(signature.size(), 128u);  // SM2 r and s as hex
  // Only lowercase hex digits are allowed.
  EXPECT_EQ(signature.find_first_not_of("0123456789abcdef"), std::string::npos);

  HVJSON given = Key(kPin);
  // A given pem text is echoed back unchanged and signed, instead of being replaced by the token's
  // certificate.
  given["pem"] = "aGVsbG8gdG9rZW4=";
  const CmdReply r = RunCmd("sys_ssl_sign_cert", given);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.Str("pem"), "aGVsbG8gdG9rZW4=");
  EXPECT_EQ(r.Str("signature").size(), 128u);
}

TEST_F(CmdToken, NationalCipherSwitches) {
  // The mode name matches regardless of case: "CBC" turns ECB off and "ecb" turns it on. This
  // switch needs no PIN.
  EXPECT_EQ(RunCmd("sys_set_ssl_smx", "{\"sm4_mode\": \"CBC\"}").code, 0);
  EXPECT_FALSE(hv_ssl_get_sm4_ecb());
  EXPECT_EQ(RunCmd("sys_set_ssl_smx", "{\"sm4_mode\": \"ecb\"}").code, 0);
  EXPECT_TRUE(hv_ssl_get_sm4_ecb());
  // A cipher selected together with the key parameters succeeds without any error text.
  HVJSON select = Key(kPin);
  select["cipher"] = "RSA-SM4-SHA1";
  const CmdReply r = RunCmd("sys_set_ssl_smx", select);
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(r.Has("_errmsg"));
}

TEST(CmdPkcs12, SplitAsOpensslDoes) {
  hvtest::TestPki pki;
  ASSERT_TRUE(pki.ok);
  // Both files must split alike into a two-element array, with the key first and the certificate
  // second.
  for (const char* file : {"client.p12", "client_legacy.p12"}) {
    const std::vector<uint8_t> p12 = hvtest::ReadBytes(pki.P(file));
    HVByteBuffer b64;
    hv_base64_encode(b64, p12.data(), p12.size());
    const CmdReply r =
        RunCmd("sys_ssl_extract_pfx", HVJSON{{"pfx_base64", b64.CStr()}, {"password", "secret"}});
    ASSERT_EQ(r.code, 0);
    ASSERT_EQ(r.json["pem_base64"].size(), 2u) << file;
    const std::string key = hvtest::Unbase64(r.json["pem_base64"][0].get<std::string>());
    const std::string cert = hvtest::Unbase64(r.json["pem_base64"][1].get<std::string>());
    // -nodes prints the key unencrypted, and -legacy lets openssl read the older encryption.
    const std::string openssl = hvtest::RunOutput(
        {"openssl", "pkcs12", "-in", pki.P(file), "-passin", "pass:secret", "-nodes", "-legacy"});
    // The same certificate and the same key, whatever the key's PEM wrapping.
    EXPECT_NE(openssl.find(cert), std::string::npos) << file;
    // Both keys are passed through openssl pkey so that differences in PEM wrapping do not matter.
    // The non-empty check keeps two failed runs from comparing equal.
    const std::string ours = hvtest::RunProcess({"openssl", "pkey"}, key).out;
    const std::string theirs = hvtest::RunProcess({"openssl", "pkey"}, openssl).out;
    EXPECT_FALSE(ours.empty());
    EXPECT_EQ(ours, theirs) << file;
  }
  const std::vector<uint8_t> p12 = hvtest::ReadBytes(pki.P("client.p12"));
  HVByteBuffer b64;
  hv_base64_encode(b64, p12.data(), p12.size());
  // A wrong or empty password still answers 0, but with an empty array, so callers have to check
  // the array rather than the code.
  for (const char* password : {"wrong", ""}) {
    const CmdReply r =
        RunCmd("sys_ssl_extract_pfx", HVJSON{{"pfx_base64", b64.CStr()}, {"password", password}});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.json["pem_base64"].is_array());
    EXPECT_TRUE(r.json["pem_base64"].empty()) << password;
  }
  // Without any PKCS#12 data, the array is empty as well.
  EXPECT_TRUE(RunCmd("sys_ssl_extract_pfx", "{}").json["pem_base64"].empty());
}

}  // namespace
