#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/security/hv_crypto_algo.h"
#include "core/security/hv_hmac_signer.h"
#include "tests/security/crypto_peer.h"

using crypto_test::FromHex;
using crypto_test::Hex;

namespace {

std::vector<uint8_t> Repeat(uint8_t byte, size_t n) {
  return std::vector<uint8_t>(n, byte);
}

std::vector<uint8_t> Bytes(const char* text) {
  return std::vector<uint8_t>(text, text + strlen(text));
}

std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i + 1);
  return v;
}

std::string Hmac(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data,
                 const char* digest, bool fit = false) {
  uint8_t out[64];
  const int32_t n =
      hv_hmac_ex(key.data(), key.size(), data.data(), data.size(), out, sizeof(out), digest, fit);
  return n < 0 ? "fail" : Hex(out, static_cast<size_t>(n));
}

struct Vector {
  const char* digest;
  std::vector<uint8_t> key;
  std::vector<uint8_t> data;
  const char* mac;  // may be a prefix (RFC 4231 test case 5 is truncated)
};

}  // namespace

// RFC 2202 (HMAC-MD5, HMAC-SHA1) and RFC 4231 (HMAC-SHA256, HMAC-SHA512).
TEST(Hmac, PublishedVectors) {
  const char* kLargeKey1 = "Test Using Larger Than Block-Size Key - Hash Key First";
  const char* kLargeKey2 =
      "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data";
  const char* kLargeKey3 =
      "This is a test using a larger than block-size key and a larger than block-size data. The "
      "key needs to be hashed before being used by the HMAC algorithm.";
  const std::vector<Vector> vectors = {
      {"md5", Repeat(0x0b, 16), Bytes("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
      {"md5", Bytes("Jefe"), Bytes("what do ya want for nothing?"),
       "750c783e6ab0b503eaa86e310a5db738"},
      {"md5", Repeat(0xaa, 16), Repeat(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
      {"md5", Counting(25), Repeat(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
      {"md5", Repeat(0xaa, 80), Bytes(kLargeKey1), "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {"md5", Repeat(0xaa, 80), Bytes(kLargeKey2), "6f630fad67cda0ee1fb1f562db3aa53e"},
      {"sha1", Repeat(0x0b, 20), Bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"sha1", Bytes("Jefe"), Bytes("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"sha1", Repeat(0xaa, 20), Repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"sha1", Counting(25), Repeat(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"sha1", Repeat(0x0c, 20), Bytes("Test With Truncation"),
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {"sha1", Repeat(0xaa, 80), Bytes(kLargeKey1), "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"sha1", Repeat(0xaa, 80), Bytes(kLargeKey2), "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      {"sha256", Repeat(0x0b, 20), Bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"sha256", Bytes("Jefe"), Bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"sha256", Repeat(0xaa, 20), Repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"sha256", Counting(25), Repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"sha256", Repeat(0x0c, 20), Bytes("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {"sha256", Repeat(0xaa, 131), Bytes(kLargeKey1),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"sha256", Repeat(0xaa, 131), Bytes(kLargeKey3),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"sha512", Repeat(0x0b, 20), Bytes("Hi There"),
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
       "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"sha512", Bytes("Jefe"), Bytes("what do ya want for nothing?"),
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {"sha512", Repeat(0xaa, 20), Repeat(0xdd, 50),
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39"
       "bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
      {"sha512", Counting(25), Repeat(0xcd, 50),
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3db"
       "a91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
      {"sha512", Repeat(0x0c, 20), Bytes("Test With Truncation"),
       "415fad6271580a531d4179bc891d87a6"},
      {"sha512", Repeat(0xaa, 131), Bytes(kLargeKey1),
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
       "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
      {"sha512", Repeat(0xaa, 131), Bytes(kLargeKey3),
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944"
       "b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
  };
  for (const auto& v : vectors) {
    const std::string mac = Hmac(v.key, v.data, v.digest);
    EXPECT_EQ(v.mac, mac.substr(0, strlen(v.mac))) << v.digest << " key " << Hex(v.key);
  }
}

TEST(Hmac, DigestNamesAndLengths) {
  const auto key = Bytes("k");
  const auto data = Bytes("d");
  uint8_t out[64];
  struct Case {
    const char* name;
    int32_t length;
  };
  const Case cases[] = {{"sha1", 20}, {"SHA1", 20}, {"Sha256", 32}, {"sha512", 64},
                        {"MD5", 16},  {"sm3", -1},  {"sha384", -1}, {"", -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.length, hv_hmac_ex(key.data(), 1, data.data(), 1, out, sizeof(out), c.name, false))
        << c.name;
  }
  EXPECT_EQ(-1, hv_hmac_ex(key.data(), 1, data.data(), 1, out, sizeof(out), nullptr, false));
  // The output must hold the whole digest.
  EXPECT_EQ(-1, hv_hmac_ex(key.data(), 1, data.data(), 1, out, 31, "sha256", false));
  EXPECT_EQ(32, hv_hmac_ex(key.data(), 1, data.data(), 1, out, 32, "sha256", false));
  EXPECT_EQ(20, hv_hmac(key.data(), 1, data.data(), 1, out, 20, "sha1"));
}

TEST(Hmac, FitCutsOrPadsKeyToDigestLength) {
  const auto data = Bytes("message");
  // Short keys: HMAC pads with zeros anyway, so fit changes nothing.
  const auto short_key = Bytes("secret");
  EXPECT_EQ(Hmac(short_key, data, "sha1"), Hmac(short_key, data, "sha1", true));
  // A key longer than the digest is cut to it.
  std::vector<uint8_t> long_key(40);
  for (size_t i = 0; i < long_key.size(); ++i) long_key[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::vector<uint8_t> cut(long_key.begin(), long_key.begin() + 20);
  EXPECT_EQ(Hmac(cut, data, "sha1"), Hmac(long_key, data, "sha1", true));
  EXPECT_NE(Hmac(long_key, data, "sha1"), Hmac(long_key, data, "sha1", true));
  uint8_t out[20];
  EXPECT_EQ(
      20, hv_hmac_fit(long_key.data(), long_key.size(), data.data(), data.size(), out, 20, "sha1"));
  EXPECT_EQ(Hmac(cut, data, "sha1"), Hex(out, 20));
  // No key at all is the empty key.
  EXPECT_EQ(Hmac({}, data, "sha256"), [&] {
    uint8_t o[32];
    hv_hmac_ex(nullptr, 0, data.data(), data.size(), o, 32, "sha256", false);
    return Hex(o, 32);
  }());
}

TEST(Hmac, SignerKeyLengthsAndSignatures) {
  HVHmacSigner signer;
  struct Case {
    uint64_t asked;
    uint64_t got;
  };
  for (const Case& c : {Case{0, 4}, Case{4, 4}, Case{20, 20}, Case{32, 32}, Case{100, 32}}) {
    ASSERT_TRUE(signer.Init(c.asked));
    EXPECT_EQ(c.got, signer.KeyLength());
    EXPECT_EQ(c.got, signer.Key().Length());
    EXPECT_EQ(Hex(signer.Key().Data(), c.got), signer.KeyHex());
  }
  const std::vector<uint8_t> key(signer.Key().Data(), signer.Key().Data() + 32);
  auto expect_signed = [&](const char* text) { return Hmac(key, Bytes(text), "sha1"); };
  EXPECT_EQ(0, signer.Sign("abc", 3));
  EXPECT_EQ(expect_signed("abc"), signer.Signature());

  // Members named in the set, in byte order of their names, values read as text.
  const HVJSON params = {{"b", "2"}, {"a", 1}, {"C", true}, {"c", "x y"}, {"z", "skip"}};
  signer.SignParams(params, {"a", "b", "c", "C", "missing"});
  EXPECT_EQ(expect_signed("C=true&a=1&b=2&c=x y"), signer.Signature());
  signer.SignQuery("b=2&a=1&&c&z=9&a=3", {"a", "b", "c"});
  EXPECT_EQ(expect_signed("a=3&b=2&c="), signer.Signature());
  signer.SignQuery("", {"a"});
  EXPECT_EQ(expect_signed(""), signer.Signature());
  signer.Free();
  EXPECT_EQ(0u, signer.KeyLength());
  EXPECT_STREQ("", signer.KeyHex());
}

// "openssl dgst -hmac" with a text key, and with a binary key through -macopt hexkey.
TEST(HmacIntegration, MatchesOpensslDgst) {
  HV_ASSERT_PROGRAMS("openssl");
  crypto_test::ScratchDir dir;
  std::mt19937 rng(4231);
  const char* kDigests[] = {"md5", "sha1", "sha256", "sha512"};
  for (int round = 0; round < 8; ++round) {
    std::vector<uint8_t> data(rng() % 300);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const std::string file = dir.File("data" + std::to_string(round));
    hvtest::WriteFile(file, std::string(data.begin(), data.end()));
    std::string text_key;
    for (size_t i = 1 + rng() % 70; i > 0; --i) text_key += static_cast<char>('a' + rng() % 26);
    std::vector<uint8_t> bin_key(1 + rng() % 150);
    for (auto& b : bin_key) b = static_cast<uint8_t>(rng());
    const char* digest = kDigests[round % 4];
    std::string out;
    ASSERT_EQ(
        0,
        hvtest::Run({"openssl", "dgst", std::string("-") + digest, "-hmac", text_key, file}, &out));
    EXPECT_NE(std::string::npos, out.find("= " + Hmac(Bytes(text_key.c_str()), data, digest)))
        << out;
    ASSERT_EQ(0, hvtest::Run({"openssl", "dgst", std::string("-") + digest, "-mac", "HMAC",
                              "-macopt", "hexkey:" + Hex(bin_key), file},
                             &out));
    EXPECT_NE(std::string::npos, out.find("= " + Hmac(bin_key, data, digest))) << out;
  }
}
