// The identity application's local commands: one-time codes, RSA-encrypted binding data and the
// encrypted backup, with oathtool, openssl and sha1sum as the judges of what we produce.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "core/gateway/hv_vpn_msg_table.h"
#include "core/login/hv_orvkey_module.h"
#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"
#include "core/security/hv_cipher.h"
#include "core/security/hv_crypto_algo.h"
#include "core/security/hv_rsa.h"
#include "tests/gateway/hv_gateway_test_util.h"
#include "tests/support/hv_test_process.h"

namespace {

// The fake clock in milliseconds. Each test sets it before running a command, and the module reads
// it through the hook that SetUp installs.
uint64_t g_now_mills = 0;
uint64_t TestClock() {
  return g_now_mills;
}

// Every test runs with the fake clock in place, so codes and seconds-left values depend only on
// g_now_mills, never on the real time.
class OrvKeyCommands : public testing::Test {
 protected:
  void SetUp() override {
    // 1700000000000 ms is second 1700000000, so tests that never touch the clock still see one
    // fixed instant.
    g_now_mills = 1700000000000ull;
    HVOrvKeyModule::SetClockForTesting(TestClock);
  }
  // Removes the hook by passing nullptr, which ends this fixture's control of the module's clock.
  void TearDown() override { HVOrvKeyModule::SetClockForTesting(nullptr); }

  // Builds a fresh module with a null argument for each call, so no state carries from one command
  // to the next. The return value is the command's status: 0 on success and for unknown names, -1
  // for refused one-time-code parameters, 1 for refused binding or backup input.
  static int Run(const char* name, const HVJSON& params, HVJSONObject* result) {
    HVOrvKeyModule module(nullptr);
    return module.ExecuteNamed(name, params, *result);
  }
  // Turns a base64 reply field back into raw bytes so the blob layout can be checked byte by byte.
  static std::string Bytes(const std::string& base64) {
    HVByteBuffer out;
    hv_base64_decode(out, base64.c_str(), base64.size());
    return std::string(reinterpret_cast<const char*>(out.Data()), out.Length());
  }
  static std::string Base64(const std::string& bytes) {
    HVByteBuffer out;
    hv_base64_encode(out, bytes.data(), bytes.size());
    return std::string(out.CStr(), out.Length());
  }
  // A backup of n text bytes: ["xxx..."] padded to n.
  static HVJSON BackupOfSize(size_t n) { return HVJSON::array({std::string(n - 4, 'q')}); }

  // Uses EXPECT rather than ASSERT, so on failure the test goes on and this returns whatever
  // "backup_data" holds, most likely an empty text.
  static std::string Encrypt(const HVJSON& backup, const std::string& password) {
    HVJSONObject r;
    EXPECT_EQ(
        Run("orvkey_encrypt_backup", HVJSON{{"password", password}, {"backup_data", backup}}, &r),
        0);
    return hv_json_get_str(HVJSON(r), "backup_data");
  }
  // Returns the status instead of checking it, because the refusal cases expect 1.
  static int Decrypt(const std::string& blob, const std::string& password, HVJSONObject* r) {
    return Run("orvkey_decrypt_backup", HVJSON{{"password", password}, {"backup_data", blob}}, r);
  }
};

using OrvKeyCommandsIntegration = OrvKeyCommands;

TEST_F(OrvKeyCommands, UnknownNamesWriteNothing) {
  // Near misses count as unknown: a related prefix, a bare prefix, the upper-case form and the
  // empty name all return 0 and leave the result empty.
  for (const char* name : {"orvkey_login", "token_other", "orvkey_", "TOKEN_GENERATE_TOTP", ""}) {
    HVJSONObject r;
    EXPECT_EQ(Run(name, HVJSON{{"key", "k"}}, &r), 0) << name;
    EXPECT_TRUE(r.empty()) << name;
  }
  // Through the module interface, which takes the name as given (no interpreter needed).
  HVOrvKeyModule module(nullptr);
  HVCmdExecutor& executor = module;
  HVJSONObject r;
  // Execute takes the name unchanged. With only a key, the code has the default 6 digits.
  EXPECT_EQ(executor.Execute(nullptr, "token_generate_totp", HVJSON{{"key", "k"}}, r), 0);
  EXPECT_EQ(hv_json_get_str(HVJSON(r), "token_totp").size(), 6u);
}

TEST_F(OrvKeyCommands, TotpFromKeyText) {
  // The ASCII key of the SHA-1 test vectors in RFC 6238.
  const std::string rfc_key = "12345678901234567890";
  struct Case {
    uint64_t now;  // seconds
    int64_t offset;
    int digits;
    int step;
    int rc;
    const char* code;
    const char* left;
  };
  // The offset is added to the clock. For example, 1700000000 + (1234567890 - 1700000000) =
  // 1234567890, which is an exact multiple of 30, so a full 30 seconds are left. At 1111111109 the
  // remainder is 29, so 1 second is left. A step that is zero or negative, or a digit count of 0,
  // 9 or 64, returns -1 and writes nothing, so 8 is the largest count these cases accept.
  const Case cases[] = {
      // RFC 6238 (SHA-1): the offset moves the clock to the vector's time.
      {1700000000, 1234567890 - 1700000000ll, 8, 30, 0, "89005924", "30"},
      {1111111109, 0, 8, 30, 0, "07081804", "1"},  // leading zero kept
      {59, 0, 8, 30, 0, "94287082", "1"},
      {1700000010, 0, 6, 0, -1, nullptr, nullptr},
      {1700000010, 0, 6, -30, -1, nullptr, nullptr},
      {1700000010, 0, 0, 30, -1, nullptr, nullptr},
      {1700000010, 0, 9, 30, -1, nullptr, nullptr},
      {1700000010, 0, 64, 30, -1, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // The extra 999 ms show that milliseconds are dropped. 59999 ms still counts as second 59,
    // which gives 1 second left and the same code as the vector for T=59.
    g_now_mills = c.now * 1000 + 999;
    HVJSONObject r;
    HVJSON p{{"key", rfc_key}, {"offset", c.offset}, {"digits", c.digits}, {"step", c.step}};
    EXPECT_EQ(Run("token_generate_totp", p, &r), c.rc) << c.now;
    if (c.code == nullptr) {
      EXPECT_TRUE(r.empty()) << c.now;
      continue;
    }
    HVJSON out(r);
    EXPECT_EQ(hv_json_get_str(out, "token_totp"), c.code) << c.now;
    EXPECT_EQ(hv_json_get_str(out, "left"), c.left) << c.now;
  }
  HVJSONObject r;
  // An unknown algorithm name is refused with -1.
  EXPECT_EQ(Run("token_generate_totp", HVJSON{{"key", rfc_key}, {"algo", "nope"}}, &r), -1);
}

TEST_F(OrvKeyCommands, TotpFromUri) {
  // 59000 ms is second 59, the RFC vector with 8 digits.
  g_now_mills = 59000;
  HVJSONObject r;
  // Base32 of "12345678901234567890".
  const char* uri = "otpauth://totp/Acme:bob?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&digits=8";
  // The digit count comes from the URI's query. The secret is the same RFC key in base32.
  ASSERT_EQ(Run("token_generate_totp", HVJSON{{"otp_uri", uri}}, &r), 0);
  HVJSON out(r);
  EXPECT_EQ(hv_json_get_str(out, "token_totp"), "94287082");
  // "left" and "totp_seconds_left" carry the same value.
  EXPECT_EQ(hv_json_get_str(out, "left"), hv_json_get_str(out, "totp_seconds_left"));

  // Capitals in the scheme make it no URI: the key decides.
  r.clear();
  // Because "OTPAUTH" does not count as a URI, the key and digits parameters decide, and the
  // result matches the T=59 vector.
  ASSERT_EQ(Run("token_generate_totp",
                HVJSON{{"otp_uri", "OTPAUTH://totp/x?secret=AA"},
                       {"key", "12345678901234567890"},
                       {"digits", 8}},
                &r),
            0);
  EXPECT_EQ(hv_json_get_str(HVJSON(r), "token_totp"), "94287082");

  r.clear();
  // An unsupported type is refused with -1. Unlike the parameter refusals, this path still writes
  // an "_errmsg" text into the result.
  EXPECT_EQ(Run("token_generate_totp", HVJSON{{"otp_uri", "otpauth://motp/x?secret=AA"}}, &r), -1);
  EXPECT_EQ(hv_json_get_str(HVJSON(r), "_errmsg").rfind("error uri format: type", 0), 0u)
      << hv_json_get_str(HVJSON(r), "_errmsg");

  r.clear();
  // The HOTP code comes from the URI's counter, not from the clock.
  ASSERT_EQ(
      Run("token_generate_totp",
          HVJSON{{"otp_uri", "otpauth://hotp/x?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&counter=1"}},
          &r),
      0);
  HVJSON hotp(r);
  EXPECT_EQ(hv_json_get_str(hotp, "token_totp"), "287082");  // RFC 4226, counter 1
  ASSERT_NE(hv_json_find(hotp, "left"), nullptr);
  // "left" is present but null, because a counter-based code has no time window.
  EXPECT_TRUE(hv_json_find(hotp, "left")->is_null());
}

TEST_F(OrvKeyCommands, AuthInfoNeedsAKey) {
  HVJSONObject r;
  // An empty key and an unparseable key both return 1 and leave the result untouched.
  EXPECT_EQ(Run("orvkey_encrypt_authinfo", HVJSON{{"pubkey", ""}, {"bind_data", "x"}}, &r), 1);
  EXPECT_EQ(Run("orvkey_encrypt_authinfo", HVJSON{{"pubkey", "not a key"}, {"bind_data", "x"}}, &r),
            1);
  EXPECT_TRUE(r.empty());
}

TEST_F(OrvKeyCommands, BackupRoundTripsAndRefusals) {
  // Texts of 33 bytes (the smallest accepted) up to the largest.
  for (size_t n : {33u, 47u, 48u, 49u, 1000u, 409599u}) {
    HVJSON backup = BackupOfSize(n);
    // BackupOfSize subtracts the 4 bytes of [""], so the dumped text is exactly n bytes.
    ASSERT_EQ(hv_json_dump(backup).size(), n);
    std::string blob = Encrypt(backup, "secret");
    EXPECT_EQ(Bytes(blob).size(), 32 + (n + 15) / 16 * 16) << n;
    HVJSONObject r;
    ASSERT_EQ(Decrypt(blob, "secret", &r), 0) << n;
    EXPECT_EQ(HVJSON(r)["backup_data"], backup) << n;
  }

  // [] makes a 48-byte blob with L 2, which decrypt refuses as too short.
  std::string empty = Bytes(Encrypt(HVJSON::array(), "pw"));
  ASSERT_EQ(empty.size(), 48u);
  // The first 4 bytes hold the text length L, big-endian.
  EXPECT_EQ(hv_be32_get(reinterpret_cast<const uint8_t*>(empty.data())), 2u);

  const std::string good = Bytes(Encrypt(BackupOfSize(100), "pw"));
  std::string too_long = good;
  // 409600 is one above the largest size that round-trips above.
  hv_be32_put(reinterpret_cast<uint8_t*>(too_long.data()), 409600);
  std::string beyond = good;  // L claims more than the blocks hold
  // A 100-byte text fills 112 bytes of blocks, so an L of 200 points past the data.
  hv_be32_put(reinterpret_cast<uint8_t*>(beyond.data()), 200);
  std::string damaged = good;
  // Byte 40 lies in the first cipher block (bytes 32..47). Flipping a bit there garbles the
  // decrypted text, so it no longer matches the stored digest.
  damaged[40] ^= 1;
  struct Case {
    const char* what;
    std::string blob;
    const char* password;
  };
  const Case cases[] = {
      {"empty list", Base64(empty), "pw"},
      {"wrong password", Base64(good), "pW"},
      {"damaged block", Base64(damaged), "pw"},
      {"L above the limit", Base64(too_long), "pw"},
      {"L beyond the data", Base64(beyond), "pw"},
      {"cut last block", Base64(good.substr(0, good.size() - 1)), "pw"},
      {"header only", Base64(good.substr(0, 32)), "pw"},
      {"shorter than the header", Base64(good.substr(0, 20)), "pw"},
      {"nothing", "", "pw"},
      {"not base64", "!!!!", "pw"},
  };
  // Every refusal returns 1 and writes nothing into the result.
  for (const Case& c : cases) {
    HVJSONObject r;
    EXPECT_EQ(Decrypt(c.blob, c.password, &r), 1) << c.what;
    EXPECT_TRUE(r.empty()) << c.what;
  }

  // Encrypt refuses an object, a string (even one that holds a JSON list) and a missing
  // backup_data.
  for (const char* bad : {R"({"backup_data": {"a": 1}})", R"({"backup_data": "[1]"})", "{}"}) {
    HVJSONObject r;
    EXPECT_EQ(Run("orvkey_encrypt_backup", hv_test_parse(bad), &r), 1) << bad;
    EXPECT_TRUE(r.empty()) << bad;
  }
}

TEST_F(OrvKeyCommands, DecryptedTextThatIsNoListGivesAnEmptyList) {
  // A blob made by hand around an object text: the digest matches, the content is no array.
  const std::string text = R"({"not": "a list, but long enough to pass"})";
  // This uses the layout the tests check: L in bytes 0..3, the SHA-1 of the text in 4..23, zeros
  // up to 32, then the zero-padded text. The 42-byte text takes 48 bytes of blocks, 80 in all.
  std::string blob(32 + (text.size() + 15) / 16 * 16, '\0');
  hv_be32_put(reinterpret_cast<uint8_t*>(blob.data()), static_cast<uint32_t>(text.size()));
  hv_sha1(text.data(), text.size(), reinterpret_cast<uint8_t*>(blob.data()) + 4);
  std::memcpy(blob.data() + 32, text.data(), text.size());
  // Encrypts in place with the password "k" as the key and 256 key bits, the same as what decrypt
  // undoes with password "k".
  hv_aes_encrypt_blocks("k", blob.data() + 32, blob.data() + 32, blob.size() - 32, 256);
  HVJSONObject r;
  ASSERT_EQ(Decrypt(Base64(blob), "k", &r), 0);
  // The length and digest checks pass, and the non-list content is replaced by an empty list
  // instead of being refused.
  EXPECT_EQ(hv_json_dump(HVJSON(r)), R"({"backup_data": []})");
}

TEST_F(OrvKeyCommandsIntegration, TotpMatchesOathtool) {
  // A fixed seed makes the random cases the same on every run.
  std::mt19937 rng(20261212);
  for (int i = 0; i < 8; ++i) {
    // Key texts of up to 20 bytes: the digest length, where every HMAC reads the key alike.
    std::string key(8 + rng() % 13, '\0');
    // The keys use printable characters 33..126 only, so they survive the trip through the command
    // line.
    for (char& ch : key) ch = static_cast<char>(33 + rng() % 94);
    const uint64_t now = 1000000000ull + rng() % 1000000000ull;
    const int digits = 6 + static_cast<int>(rng() % 3);
    // Steps alternate between 30 and 60 seconds, across digit counts 6 to 8.
    const int step = i % 2 == 0 ? 30 : 60;
    g_now_mills = now * 1000;
    HVJSONObject r;
    ASSERT_EQ(
        Run("token_generate_totp", HVJSON{{"key", key}, {"digits", digits}, {"step", step}}, &r),
        0);
    // oathtool takes the key as hex. The buffer has 2n characters plus the terminator.
    std::vector<char> hex(key.size() * 2 + 1);
    hv_hex_encode(key.data(), hex.data(), key.size(), true);
    std::string out;
    ASSERT_EQ(
        hvtest::Run({"oathtool", "--totp", "-d", std::to_string(digits), "-s",
                     std::to_string(step) + "s", "--now", "@" + std::to_string(now), hex.data()},
                    &out, hvtest::Stderr::kDiscard),
        0);
    // oathtool ends its code with a newline.
    EXPECT_EQ(hv_json_get_str(HVJSON(r), "token_totp") + "\n", out) << key;
  }
}

TEST_F(OrvKeyCommandsIntegration, AuthInfoDecryptsWithOpenssl) {
  HVByteBuffer pair;
  // The pair comes back as one PEM text, with the private key first and the public key starting at
  // its BEGIN line. That line is where the text is split.
  ASSERT_TRUE(hv_rsa_generate_key(pair));
  const std::string pem(pair.CStr(), pair.Length());
  const size_t split = pem.find("-----BEGIN PUBLIC KEY-----");
  ASSERT_NE(split, std::string::npos);
  const std::string private_pem = pem.substr(0, split);
  std::string public_pem = pem.substr(split);
  // The key as it travels in one JSON line: backslash and 'n' between the PEM lines.
  std::string escaped;
  // The module must accept both the plain PEM and this escaped one-line form.
  for (char c : public_pem) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);

  // mkdtemp fills in the X's. The private key is written there for openssl to read.
  char dir[] = "/tmp/hv_authinfo_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string key_path = std::string(dir) + "/key.pem";
  {
    std::ofstream f(key_path);
    f << private_pem;
  }
  // 300 bytes take two RSA chunks; openssl reads one block of the modulus size at a time.
  const std::string secret(300, 'z');
  for (const std::string& key : {public_pem, escaped}) {
    HVJSONObject r;
    ASSERT_EQ(Run("orvkey_encrypt_authinfo", HVJSON{{"pubkey", key}, {"bind_data", secret}}, &r),
              0);
    const std::string cipher = Bytes(hv_json_get_str(HVJSON(r), "bind_data"));
    ASSERT_EQ(cipher.size(), 512u);
    std::string plain;
    // Each 256-byte block is decrypted on its own and the pieces are joined in order.
    for (size_t off = 0; off < cipher.size(); off += 256) {
      std::string part;
      ASSERT_EQ(hvtest::Run({"openssl", "pkeyutl", "-decrypt", "-inkey", key_path, "-pkeyopt",
                             "rsa_padding_mode:pkcs1"},
                            &part, hvtest::Stderr::kDiscard, cipher.substr(off, 256)),
                0);
      plain += part;
    }
    EXPECT_EQ(plain, secret);
  }
  std::remove(key_path.c_str());
  rmdir(dir);
}

TEST_F(OrvKeyCommandsIntegration, BackupDecryptsWithOpensslAndSha1sum) {
  const HVJSON backup =
      HVJSON::array({HVJSON{{"issuer", "Acme"}, {"secret", "JBFHX9CSUMMI2IFV"}}, 42, "text"});
  const std::string text = hv_json_dump(backup);
  // "pw" gets zero-padded to 32 bytes, while 40 characters are cut to 32. Both take the same key
  // rule.
  for (const std::string& password : {std::string("pw"), std::string(40, 'p')}) {
    const std::string blob = Bytes(Encrypt(backup, password));
    const uint32_t len = hv_be32_get(reinterpret_cast<const uint8_t*>(blob.data()));
    ASSERT_EQ(len, text.size());
    // The key is the password in 32 zero bytes, cut after 32 characters.
    std::string key = password.substr(0, 32);
    key.resize(32, '\0');
    std::vector<char> key_hex(65);
    hv_hex_encode(key.data(), key_hex.data(), key.size(), true);
    std::string plain;
    // -nopad, because the tail is zero bytes rather than a padding scheme. -aes-256-ecb, because
    // the blocks are encrypted one by one with the raw key.
    ASSERT_EQ(hvtest::Run({"openssl", "enc", "-d", "-aes-256-ecb", "-nopad", "-K", key_hex.data()},
                          &plain, hvtest::Stderr::kDiscard, blob.substr(32)),
              0);
    ASSERT_GE(plain.size(), len);
    EXPECT_EQ(plain.substr(0, len), text);
    // Everything after L in the decrypted data must be zero padding.
    EXPECT_EQ(plain.substr(len), std::string(plain.size() - len, '\0'));
    std::string sum;
    ASSERT_EQ(hvtest::Run({"sha1sum"}, &sum, hvtest::Stderr::kDiscard, plain.substr(0, len)), 0);
    std::vector<char> digest_hex(41);
    hv_hex_encode(blob.data() + 4, digest_hex.data(), 20, true);
    // Bytes 4..23 of the blob are the SHA-1 of the plain text.
    EXPECT_EQ(sum.substr(0, 40), digest_hex.data());
    // Bytes 24..31 complete the 32-byte header with zeros.
    EXPECT_EQ(blob.substr(24, 8), std::string(8, '\0'));
  }
}

}  // namespace
