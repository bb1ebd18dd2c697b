/*
 * Checks SM3 hashing, its streaming calls, its file helper and HMAC-SM3 against the standard's
 * vectors and against OpenSSL, both the EVP digest and the openssl command line. One-shot results
 * go through Sm3Hex and HmacHex. Streaming runs start a context, feed any number of updates and
 * then finish into a 32-byte buffer. Every result is compared as lowercase hex from ToHex. Tests
 * that write files use a temp directory named after the process id and remove it at the end.
 */
#include "core/security/hv_sm3.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/security/sm_test_util.h"
#include "tests/support/hv_test_process.h"

namespace {

// Hashes the string in one call and returns the 32-byte digest as 64 lowercase hex characters; the
// size is narrowed to int, so inputs here stay far below INT_MAX.
std::string Sm3Hex(const std::string& msg) {
  uint8_t out[32];
  hv_sm3(reinterpret_cast<const uint8_t*>(msg.data()), static_cast<int>(msg.size()), out);
  return ToHex(out, 32);
}

// OpenSSL's SM3 is the oracle; the vector is sized for SM3's fixed 32-byte output, so len is not
// needed to trim it.
std::vector<uint8_t> OpenSslSm3(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(32);
  unsigned int len = 0;
  EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sm3(), nullptr));
  return out;
}

TEST(SM3, StandardExamples) {
  // GM/T 0004-2012, appendix A.
  EXPECT_EQ("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0", Sm3Hex("abc"));
  // Sixteen copies of "abcd" make exactly one 64-byte block, the standard's second example.
  std::string m64;
  for (int i = 0; i < 16; ++i) m64 += "abcd";
  EXPECT_EQ("debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732", Sm3Hex(m64));
  EXPECT_EQ("1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b", Sm3Hex(""));
}

TEST(SM3, PiecewiseFeedMatchesOneShot) {
  std::string m64;
  for (int i = 0; i < 16; ++i) m64 += "abcd";
  // Piece sizes 1 to 65 cover every split of the 64-byte message, including a piece of 64 that
  // feeds one whole block and 65, which is larger than the message, so data buffered across update
  // calls is exercised as well as a single full-block update.
  for (int piece = 1; piece <= 65; ++piece) {
    HV_SM3_CTX ctx;
    hv_sm3_starts(&ctx);
    for (size_t off = 0; off < m64.size(); off += piece) {
      // The last piece is cut to what is left: with piece 10 the offsets are 0, 10, ..., 60 and
      // the last call gets 4 bytes.
      int n = static_cast<int>(std::min<size_t>(piece, m64.size() - off));
      hv_sm3_update(&ctx, reinterpret_cast<const uint8_t*>(m64.data()) + off, n);
    }
    // A zero length and a negative length must add nothing, because the digest must still equal
    // the 64-byte vector.
    hv_sm3_update(&ctx, reinterpret_cast<const uint8_t*>("x"), 0);
    hv_sm3_update(&ctx, reinterpret_cast<const uint8_t*>("x"), -5);
    uint8_t out[32];
    hv_sm3_finish(&ctx, out);
    EXPECT_EQ("debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732", ToHex(out, 32))
        << "piece " << piece;
  }
}

TEST(SM3, MatchesOpenSslOnRandomInputsInRandomPieces) {
  // A fixed seed makes every run draw the same inputs, so a failing length can be replayed.
  std::mt19937 rng(20120004);
  for (int round = 0; round < 200; ++round) {
    // Lengths run from 0 to 4999, so the empty input and many block boundaries occur.
    auto data = RandomBytes(rng, rng() % 5000);
    HV_SM3_CTX ctx;
    hv_sm3_starts(&ctx);
    size_t off = 0;
    while (off < data.size()) {
      // Chunks are 0 to 299 bytes, so zero-length updates are included; n is clamped to the bytes
      // left, so off ends exactly at data.size().
      size_t n = std::min<size_t>(rng() % 300, data.size() - off);
      hv_sm3_update(&ctx, data.data() + off, static_cast<int>(n));
      off += n;
    }
    uint8_t out[32];
    hv_sm3_finish(&ctx, out);
    EXPECT_EQ(ToHex(OpenSslSm3(data).data(), 32), ToHex(out, 32)) << "length " << data.size();
  }
}

TEST(SM3, FileDigest) {
  auto dir = std::filesystem::temp_directory_path() / ("hv_sm3_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::mt19937 rng(7);
  auto data = RandomBytes(rng, 3000);  // spans several 1024-byte reads
  {
    std::ofstream f(dir / "data.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  uint8_t out[32];
  // 0 means the file was hashed; the missing file below must give 1.
  EXPECT_EQ(0, hv_sm3_file((dir / "data.bin").c_str(), out));
  EXPECT_EQ(ToHex(OpenSslSm3(data).data(), 32), ToHex(out, 32));
  EXPECT_EQ(1, hv_sm3_file((dir / "missing.bin").c_str(), out));
  std::filesystem::remove_all(dir);
}

// One-shot HMAC-SM3 as hex; the key and message sizes are narrowed to int.
std::string HmacHex(const std::vector<uint8_t>& key, const std::vector<uint8_t>& msg) {
  uint8_t out[32];
  hv_sm3_hmac(key.data(), static_cast<int>(key.size()), msg.data(), static_cast<int>(msg.size()),
              out);
  return ToHex(out, 32);
}

TEST(SM3, HmacKeyLengths) {
  std::vector<uint8_t> msg = {'d', 'a', 't', 'a'};
  // At 65 bytes the key is one byte longer than SM3's 64-byte block, the shortest key that must be
  // hashed first.
  std::vector<uint8_t> key65(65, 0x5A);
  uint8_t digest[32];
  hv_sm3(key65.data(), 65, digest);
  // A key longer than a block is replaced by its digest; a 64-byte key is used as it is.
  EXPECT_EQ(HmacHex(key65, msg), HmacHex(std::vector<uint8_t>(digest, digest + 32), msg));
  std::vector<uint8_t> key64(64, 0x5A);
  // A 64-byte key must not be shortened. Padded to the block, a 32-byte key of the same byte
  // differs from it in bytes 32 to 63, so the two MACs must differ.
  EXPECT_NE(HmacHex(key64, msg), HmacHex(std::vector<uint8_t>(32, 0x5A), msg));

  // Streaming equals the one-shot.
  HV_SM3_CTX ctx;
  // The same four bytes fed as 1 + 3 through the streaming HMAC calls must give the one-shot MAC.
  hv_sm3_hmac_starts(&ctx, key64.data(), 64);
  hv_sm3_hmac_update(&ctx, msg.data(), 1);
  hv_sm3_hmac_update(&ctx, msg.data() + 1, 3);
  uint8_t out[32];
  hv_sm3_hmac_finish(&ctx, out);
  EXPECT_EQ(HmacHex(key64, msg), ToHex(out, 32));
}

// HMAC-SM3 against the openssl command line, for keys shorter than, equal to and longer than a
// block.
TEST(SM3HmacIntegration, MatchesOpensslMac) {
  auto dir = std::filesystem::temp_directory_path() / ("hv_hmac_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::mt19937 rng(2104);
  // Key lengths fall below, at and above the 64-byte block; 65 and 100 take the hashed-key path.
  for (size_t keylen : {1u, 20u, 64u, 65u, 100u}) {
    auto key = RandomBytes(rng, keylen);
    // Messages hold 1 to 2000 bytes, never zero.
    auto msg = RandomBytes(rng, 1 + rng() % 2000);
    auto path = dir / "msg.bin";
    hvtest::WriteFile(path, std::string(msg.begin(), msg.end()));
    std::string out;
    // The key is passed as hex so that any byte value survives the command line.
    hvtest::Run({"openssl", "mac", "-digest", "SM3", "-macopt",
                 "hexkey:" + ToHex(key.data(), key.size()), "-in", path.string(), "HMAC"},
                &out);
    ASSERT_FALSE(out.empty());
    // The MAC is on the first output line; a trailing carriage return is stripped and the hex is
    // lowercased so that it compares with ToHex's output.
    std::string expected = out.substr(0, out.find('\n'));
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) {
      expected.pop_back();
    }
    for (auto& c : expected) c = static_cast<char>(tolower(c));
    EXPECT_EQ(expected, HmacHex(key, msg)) << "key length " << keylen;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
