/*
 * Tests the digest and helper wrappers: MD5 as a returned string and into a caller buffer, SHA-1,
 * SM3, random bytes, and the BIO free guard. Each case is checked against expected hex digests or
 * observable effects.
 */
#include <gtest/gtest.h>

#include <openssl/bio.h>

#include <cstring>
#include <string>

#include "core/security/hv_crypto_algo.h"
#include "tests/security/crypto_peer.h"

using crypto_test::Hex;

TEST(Digest, KnownValues) {
  struct Case {
    const char* data;
    const char* md5;
    const char* sha1;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "8215ef0796a20bcaaae116d3876c664a", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.md5, hv_md5_hex(c.data, strlen(c.data))) << c.data;
    // 32 hex digits plus the terminating NUL.
    char buf[33];
    hv_md5_hex_buf(c.data, strlen(c.data), buf);
    EXPECT_STREQ(c.md5, buf);
    uint8_t sha[20];
    ASSERT_TRUE(hv_sha1(c.data, strlen(c.data), sha));
    EXPECT_EQ(c.sha1, Hex(sha, sizeof(sha))) << c.data;
  }
  // No bytes at all give the digest of nothing.
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", hv_md5_hex(nullptr, 0));
}

TEST(Digest, Sm3ForwardsToInHouseHash) {
  uint8_t out[32];
  hv_sm3_digest("abc", 3, out);
  EXPECT_EQ("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0", Hex(out, 32));
}

TEST(Digest, RandomBytes) {
  uint8_t a[32] = {};
  uint8_t b[32] = {};
  ASSERT_TRUE(hv_random_bytes(a, sizeof(a)));
  ASSERT_TRUE(hv_random_bytes(b, sizeof(b)));
  // Two separate 32-byte draws matching is vanishingly unlikely, so equal results point to a
  // broken source.
  EXPECT_NE(Hex(a, 32), Hex(b, 32));
  // Zero bytes with a null buffer succeeds; a nonzero length with a null buffer is refused.
  EXPECT_TRUE(hv_random_bytes(nullptr, 0));
  EXPECT_FALSE(hv_random_bytes(nullptr, 4));
}

TEST(Digest, BioFreeGuardFreesChainAndClearsPointer) {
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_NE(nullptr, bio);
  // Even with BIO_NOCLOSE set, the guard is expected to release the memory BIO.
  BIO_set_close(bio, BIO_NOCLOSE);  // the guard frees the memory all the same
  ASSERT_EQ(5, BIO_write(bio, "hello", 5));
  hv_bio_free_guard(&bio);
  EXPECT_EQ(nullptr, bio);
  // The guard sets the pointer to null, so a second call is a no-op, and so is a call with a null
  // address.
  hv_bio_free_guard(&bio);
  hv_bio_free_guard(nullptr);
}
