#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"
#include "core/runtime/hv_json.h"
#include "core/security/hv_otp.h"
#include "tests/security/crypto_peer.h"

namespace {

const char kSeed20[] = "12345678901234567890";
const char kSeed32[] = "12345678901234567890123456789012";
const char kSeed64[] = "1234567890123456789012345678901234567890123456789012345678901234";

std::string Base32(const void* data, size_t n) {
  HVByteBuffer out;
  hv_base32_encode(out, data, n);
  return out.CStr();
}

std::string Str(const HVJSONObject& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return "<missing>";
  return it->second.is_string() ? it->second.get<std::string>() : it->second.dump();
}

HVJSONObject Eval(const std::string& uri, uint64_t time, bool want_ok = true) {
  HVJSONObject result;
  EXPECT_EQ(want_ok, hv_otpauth_generate(result, uri.c_str(), time)) << uri;
  return result;
}

std::string Pad(int32_t code, int digits) {
  char buf[16];
  snprintf(buf, sizeof(buf), "%0*d", digits, code);
  return buf;
}

}  // namespace

// RFC 4226 appendix D: HOTP-SHA1, 6 digits, counters 0..9.
TEST(Otp, Rfc4226Vectors) {
  const char* kCodes[] = {"755224", "287082", "359152", "969429", "338314",
                          "254676", "287922", "162583", "399871", "520489"};
  const std::string secret = Base32(kSeed20, 20);
  for (int counter = 0; counter < 10; ++counter) {
    // The raw-key function treats 0 as "now", so counter 0 is checked through the URI only.
    if (counter > 0) {
      EXPECT_EQ(kCodes[counter], Pad(hv_otp_generate(kSeed20, 20, counter, 1, 6, "sha1"), 6));
    }
    auto r = Eval("otpauth://hotp/x?secret=" + secret + "&counter=" + std::to_string(counter), 0);
    EXPECT_EQ(kCodes[counter], Str(r, "password")) << counter;
    EXPECT_EQ(std::to_string(counter), Str(r, "hotp_counter"));
  }
}

// RFC 6238 appendix B: TOTP, 8 digits, 30-second steps, the three digests with their seeds.
TEST(Otp, Rfc6238Vectors) {
  struct Case {
    uint64_t time;
    const char* sha1;
    const char* sha256;
    const char* sha512;
  };
  const Case cases[] = {
      {59, "94287082", "46119246", "90693936"},
      {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"},
      {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"},
      {20000000000ULL, "65353130", "77737706", "47863826"},
  };
  struct Algo {
    const char* name;
    const char* seed;
    size_t seed_len;
    const char* Case::*code;
  };
  const Algo algos[] = {{"sha1", kSeed20, 20, &Case::sha1},
                        {"SHA256", kSeed32, 32, &Case::sha256},
                        {"sha512", kSeed64, 64, &Case::sha512}};
  for (const auto& a : algos) {
    const std::string secret = Base32(a.seed, a.seed_len);
    for (const auto& c : cases) {
      EXPECT_EQ(c.*a.code, Pad(hv_otp_generate(a.seed, a.seed_len, c.time, 30, 8, a.name), 8))
          << a.name << " " << c.time;
      auto r = Eval("otpauth://totp/ACME:bob?secret=" + secret + "&digits=8&algorithm=" + a.name,
                    c.time);
      EXPECT_EQ(c.*a.code, Str(r, "password")) << a.name << " " << c.time;
    }
  }
}

TEST(Otp, GenerateEdges) {
  // A key longer than the digest is cut to the digest length first.
  const char kLong[] = "1234567890123456789012345";
  EXPECT_EQ(hv_otp_generate(kSeed20, 20, 59, 30, 8, "sha1"),
            hv_otp_generate(kLong, strlen(kLong), 59, 30, 8, "sha1"));
  // 6 digits stay below a million; the caller pads.
  for (uint64_t t = 30; t < 3000; t += 30) {
    const int32_t code = hv_otp_generate(kSeed20, 20, t, 30, 6, "sha1");
    ASSERT_GE(code, 0);
    ASSERT_LT(code, 1000000);
  }
  // Refused: digit counts outside the power table, step 0, unknown digests.
  for (int digits : {-1, 0, 9, 10, 100}) {
    EXPECT_EQ(-1, hv_otp_generate(kSeed20, 20, 59, 30, digits, "sha1")) << digits;
  }
  EXPECT_EQ(-1, hv_otp_generate(kSeed20, 20, 59, 0, 6, "sha1"));
  EXPECT_EQ(-1, hv_otp_generate(kSeed20, 20, 59, 30, 6, "sha384"));
  EXPECT_EQ(-1, hv_otp_generate(kSeed20, 20, 59, 30, 6, nullptr));
  EXPECT_EQ(1, hv_otp_generate(kSeed20, 20, 59, 30, 1, "sha1") / 10 + 1);
  // SM3 and MD5 give codes too (MD5's truncation stays inside its MAC buffer).
  for (uint64_t t = 30; t < 30 * 64; t += 30) {
    EXPECT_GE(hv_otp_generate(kSeed20, 20, t, 30, 8, "md5"), 0);
    EXPECT_GE(hv_otp_generate(kSeed20, 20, t, 30, 8, "SM3"), 0);
  }
  // Time 0 means now: the same as now's explicit value (unless a step boundary passes).
  EXPECT_GE(hv_otp_generate(kSeed20, 20, 0, 30, 6, "sha1"), 0);
}

TEST(Otp, UriFields) {
  const std::string secret = Base32(kSeed20, 20);
  // Label issuer:account, URL-decoded; an "issuer" parameter replaces the label's.
  auto r = Eval("otpauth://totp/ACME%20Co:john%40example.com?secret=" + secret +
                    "&issuer=Other&period=60&digits=7&algorithm=sha256",
                59);
  EXPECT_EQ("totp", Str(r, "type"));
  EXPECT_EQ("Other", Str(r, "issuer"));
  EXPECT_EQ("john@example.com", Str(r, "accountname"));
  EXPECT_EQ("ACME Co:john@example.com", Str(r, "label"));
  EXPECT_EQ("30", Str(r, "period"));
  EXPECT_EQ("8", Str(r, "digits"));
  EXPECT_EQ("SHA256", Str(r, "algorithm"));
  EXPECT_EQ(secret, Str(r, "secret"));
  EXPECT_EQ("59", Str(r, "totp_seconds"));
  EXPECT_EQ("1", Str(r, "totp_seconds_left"));
  // 30-second steps although the URI asked for 60; 8 digits although it asked for 7.
  EXPECT_EQ(Pad(hv_otp_generate(kSeed20, 20, 59, 30, 8, "sha256"), 8), Str(r, "password"));
  EXPECT_EQ(r.end(), r.find("_errcode"));

  r = Eval("otpauth://totp/x?secret=" + secret, 60);
  EXPECT_EQ("30", Str(r, "totp_seconds_left"));
  EXPECT_EQ("SHA1", Str(r, "algorithm"));
  EXPECT_EQ("", Str(r, "issuer"));
  EXPECT_EQ("x", Str(r, "accountname"));
  EXPECT_EQ(6u, Str(r, "password").size());

  // Without '?' the label is empty and the rest is read as parameters.
  r = Eval("otpauth://totp/secret=" + secret + "&accountname=amy", 59);
  EXPECT_EQ("", Str(r, "issuer"));
  EXPECT_EQ("amy", Str(r, "accountname"));
  EXPECT_EQ(":amy", Str(r, "label"));
  r = Eval("otpauth://TOTP/secret=" + secret, 59);
  EXPECT_EQ("totp", Str(r, "type"));
  EXPECT_EQ(":", Str(r, "label"));

  // Unknown algorithms fall back to SHA1; other digit counts become 8; a parameter without '='
  // is a name with an empty value; parameter names are read in any case.
  r = Eval("otpauth://hotp/i:a?SECRET=" + secret + "&Algorithm=sha3&digits=x&flag&counter=1", 0);
  EXPECT_EQ("SHA1", Str(r, "algorithm"));
  EXPECT_EQ("8", Str(r, "digits"));
  EXPECT_EQ("", Str(r, "flag"));
  EXPECT_EQ("1", Str(r, "hotp_counter"));
  EXPECT_EQ(Pad(hv_otp_generate(kSeed20, 20, 1, 1, 8, "sha1"), 8), Str(r, "password"));

  // SM3 and MD5 are accepted algorithms.
  r = Eval("otpauth://totp/i:a?secret=" + secret + "&algorithm=sm3", 59);
  EXPECT_EQ("SM3", Str(r, "algorithm"));
  EXPECT_EQ(Pad(hv_otp_generate(kSeed20, 20, 59, 30, 6, "sm3"), 6), Str(r, "password"));
  // The URI uses the key at its own length; the raw-key function fits it to the digest (16).
  r = Eval("otpauth://totp/i:a?secret=" + Base32(kSeed20, 16) + "&algorithm=md5", 59);
  EXPECT_EQ(Pad(hv_otp_generate(kSeed20, 16, 59, 30, 6, "md5"), 6), Str(r, "password"));
}

TEST(Otp, UriErrors) {
  struct Case {
    const char* uri;
    const char* message;
  };
  const Case cases[] = {
      {"", "error uri format: uri is empty"},
      {"OTPAUTH://totp/x?secret=AAAA", "error uri format: scheme is not 'otpauth://'"},
      {"otpauth:/totp/x", "error uri format: scheme is not 'otpauth://'"},
      {"otpauth://", "error uri format: no type"},
      {"otpauth://t", "error uri format: no type"},
      {"otpauth://totp", "error uri format: no type"},
      {"otpauth:///totp/x", "error uri format: type/totp"},
      {"otpauth://motp/x?secret=AAAA", "error uri format: typemotp"},
      {"otpauth://totp/x?issuer=a", "error uri format: empty secret"},
      {"otpauth://totp/x?secret=", "error uri format: empty secret"},
  };
  for (const auto& c : cases) {
    auto r = Eval(c.uri, 59, false);
    EXPECT_EQ(c.message, Str(r, "_errmsg")) << c.uri;
    ASSERT_NE(r.end(), r.find("_errcode"));
    EXPECT_EQ(-1, r["_errcode"].get<int>());
  }
  // A secret that is not base32 gives no code (rather than one from an empty key).
  auto bad = Eval("otpauth://totp/x?secret=GEZDGNBV%21", 59, false);
  EXPECT_EQ("", Str(bad, "_errmsg"));
  EXPECT_EQ("<missing>", Str(bad, "password"));
  HVJSONObject r;
  EXPECT_FALSE(hv_otpauth_generate(r, nullptr, 0));
  EXPECT_EQ("error uri format: uri is empty", Str(r, "_errmsg"));
  // Keys written before the failure stay.
  r = Eval("otpauth://totp/Iss:acc?digits=8", 59, false);
  EXPECT_EQ("Iss", Str(r, "issuer"));
  EXPECT_EQ("8", Str(r, "digits"));
}

// oathtool computes the same codes from random keys, for HOTP and for TOTP at fixed times.
TEST(OtpIntegration, MatchesOathtool) {
  HV_ASSERT_PROGRAMS("oathtool");
  std::mt19937_64 rng(6238);
  struct Algo {
    const char* ours;
    const char* theirs;
    size_t key_len;
  };
  const Algo algos[] = {{"sha1", "SHA1", 20}, {"sha256", "SHA256", 32}, {"sha512", "SHA512", 64}};
  for (int round = 0; round < 6; ++round) {
    const Algo& a = algos[round % 3];
    std::vector<uint8_t> key(a.key_len);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    const std::string hex = crypto_test::Hex(key);
    const std::string secret = Base32(key.data(), key.size());
    const uint64_t time = 1 + rng() % 4000000000ULL;
    const int digits = round % 2 == 0 ? 6 : 8;
    std::string out;
    ASSERT_EQ(0, hvtest::Run({"oathtool", std::string("--totp=") + a.theirs, "-N",
                              "@" + std::to_string(time), "-d", std::to_string(digits), hex},
                             &out));
    const std::string totp = out.substr(0, out.find('\n'));
    EXPECT_EQ(totp, Pad(hv_otp_generate(key.data(), key.size(), time, 30, digits, a.ours), digits));
    auto r = Eval("otpauth://totp/t:u?secret=" + secret + "&algorithm=" + a.ours +
                      "&digits=" + std::to_string(digits),
                  time);
    EXPECT_EQ(totp, Str(r, "password"));

    // HOTP through the base32 key, as a URI carries it.
    const int counter = static_cast<int>(rng() % 100000);
    ASSERT_EQ(0, hvtest::Run({"oathtool", "--hotp", "-b", "-c", std::to_string(counter), "-d",
                              std::to_string(digits), secret},
                             &out));
    r = Eval("otpauth://hotp/t:u?secret=" + secret + "&counter=" + std::to_string(counter) +
                 "&digits=" + std::to_string(digits),
             0);
    EXPECT_EQ(out.substr(0, out.find('\n')), Str(r, "password")) << counter;
  }
}
