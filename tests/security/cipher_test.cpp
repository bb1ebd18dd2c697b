/*
 * Tests the AES and SM4 buffer ciphers in this codebase against reference results: OpenSSL EVP
 * with the raw key bytes the tests expect a text key to yield, an SM4 context keyed straight from
 * 16 bytes, and the openssl command-line tool. Each test derives the key bytes the library should
 * build from a password or setting, encrypts the same input both ways and compares. Tests also
 * check round trips, padding rules, untouched tail bytes, and refusals. The Cipher fixture clears
 * the settings store before and after each test, so a key stored by one test never reaches
 * another.
 */
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/runtime/hv_settings.h"
#include "core/security/hv_cipher.h"
#include "core/security/hv_sm4.h"
#include "tests/security/crypto_peer.h"

using crypto_test::Hex;
using crypto_test::Random;

namespace {

// Reference AES through EVP with an explicit raw key.
std::vector<uint8_t> EvpCrypt(const EVP_CIPHER* cipher, bool encrypt, const uint8_t* key,
                              const uint8_t* iv, const std::vector<uint8_t>& in, bool pad) {
  // Runs one EVP cipher pass as a reference. The key length and mode come from `cipher`, and `iv`
  // is nullptr for the ECB callers.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Leaves 32 bytes of room past the input, enough for the padding block that `EVP_CipherFinal_ex`
  // adds when `pad` is set.
  std::vector<uint8_t> out(in.size() + 32);
  int n = 0;
  int total = 0;
  EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0);
  // With padding off, the reference only matches whole-block input, which is how every unpadded
  // caller here uses it.
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  // Update and Final may each write output, so `total` adds both counts; the final resize trims
  // the spare room.
  total = n;
  EVP_CipherFinal_ex(ctx, out.data() + total, &n);
  total += n;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(total));
  return out;
}

// SM4-ECB through a context set up straight from key bytes.
std::vector<uint8_t> Sm4Raw(const char* key16, const std::vector<uint8_t>& in) {
  // Sets the key with no IV, which is enough for ECB. Output is the same size as input because ECB
  // adds no padding.
  HV_SM4_CTX ctx;
  hv_sm4_setkey(&ctx, reinterpret_cast<const uint8_t*>(key16), nullptr);
  std::vector<uint8_t> out(in.size());
  hv_sm4_encrypt(&ctx, HV_SM4_ECB, in.data(), in.size(), out.data());
  return out;
}

// Settings are cleared on both sides of every test. The fixed CBC key and the SM4 default key
// tests store values that would otherwise change the outcome of later tests.
class Cipher : public testing::Test {
 protected:
  void SetUp() override { HVSettings::Clear(); }
  void TearDown() override { HVSettings::Clear(); }
};

}  // namespace

// Checks that a text key becomes exactly `bits / 8` raw bytes. Shorter text is padded with zero
// bytes and longer text is cut. For example, "abc" at 256 bits becomes "abc" plus 29 zeros (3 + 29
// = 32), and the 36-character text becomes its first 16, 24 or 32 characters.
TEST_F(Cipher, AesKeyIsTextZeroPaddedOrCut) {
  // 64 bytes is four whole AES blocks, so the unpadded ECB reference needs no padding.
  const auto plain = Random(64, 1);
  struct Case {
    const char* text;
    int bits;
    std::string raw;  // the key bytes that must result
  };
  const std::string long_text = "0123456789abcdefghijklmnopqrstuvwxyz";
  const Case cases[] = {
      {"abc", 256, std::string("abc") + std::string(29, '\0')},
      {long_text.c_str(), 256, long_text.substr(0, 32)},
      {long_text.c_str(), 128, long_text.substr(0, 16)},
      {long_text.c_str(), 192, long_text.substr(0, 24)},
      {"", 256, std::string(32, '\0')},
  };
  for (const auto& c : cases) {
    // Picks the ECB reference whose key size matches the case's bit count.
    const EVP_CIPHER* cipher = c.bits == 128   ? EVP_aes_128_ecb()
                               : c.bits == 192 ? EVP_aes_192_ecb()
                                               : EVP_aes_256_ecb();
    const auto want = EvpCrypt(cipher, true, reinterpret_cast<const uint8_t*>(c.raw.data()),
                               nullptr, plain, false);
    std::vector<uint8_t> out(plain.size());
    ASSERT_TRUE(hv_aes_encrypt_blocks(c.text, plain.data(), out.data(), out.size(), c.bits));
    EXPECT_EQ(want, out) << c.text << " " << c.bits;
    std::vector<uint8_t> back(out.size());
    ASSERT_TRUE(hv_aes_decrypt_blocks(c.text, out.data(), back.data(), back.size(), c.bits));
    EXPECT_EQ(plain, back);
  }
  uint8_t block[16] = {};
  // Bit counts other than 128, 192 and 256 are refused: 100 by the encrypt call, 512 by the key
  // builder.
  EXPECT_FALSE(hv_aes_encrypt_blocks("k", block, block, 16, 100));
  HV_AES_KEY key;
  EXPECT_FALSE(hv_aes_key_from_text(&key, "k", true, 512));
}

// Checks that buffer encryption covers only whole 16-byte blocks. With 20 bytes, the first block
// is encrypted and bytes 16 to 19 are left as they were.
TEST_F(Cipher, AesBlocksLeaveTheTailAlone) {
  const auto plain = Random(20, 2);
  // The 0xEE fill shows which output bytes the call never writes.
  std::vector<uint8_t> out(20, 0xEE);
  ASSERT_TRUE(hv_aes_encrypt_blocks("pw", plain.data(), out.data(), 20, 256));
  EXPECT_EQ(std::vector<uint8_t>(4, 0xEE), std::vector<uint8_t>(out.begin() + 16, out.end()));
  std::vector<uint8_t> first(16);
  // ECB encrypts each block independently, so encrypting only the first 16 bytes must give the
  // same block as the 20-byte call.
  ASSERT_TRUE(hv_aes_encrypt_blocks("pw", plain.data(), first.data(), 16, 256));
  EXPECT_EQ(first, std::vector<uint8_t>(out.begin(), out.begin() + 16));
  // Less than a block: nothing is touched. In place works.
  std::vector<uint8_t> small(15, 0x11);
  ASSERT_TRUE(hv_aes_encrypt_blocks("pw", small.data(), small.data(), 15, 256));
  EXPECT_EQ(std::vector<uint8_t>(15, 0x11), small);
  auto inplace = plain;
  // In place, the 4 trailing plaintext bytes must survive unchanged next to the encrypted first
  // block.
  ASSERT_TRUE(hv_aes_encrypt_blocks("pw", inplace.data(), inplace.data(), 20, 256));
  EXPECT_EQ(first, std::vector<uint8_t>(inplace.begin(), inplace.begin() + 16));
  EXPECT_EQ(std::vector<uint8_t>(plain.begin() + 16, plain.end()),
            std::vector<uint8_t>(inplace.begin() + 16, inplace.end()));
  // A ready schedule gives the same.
  HV_AES_KEY enc;
  HV_AES_KEY dec;
  // The encrypt and decrypt schedules are built separately, picked by the third argument, because
  // AES decryption uses its own schedule.
  ASSERT_TRUE(hv_aes_key_from_text(&enc, "pw", true, 256));
  ASSERT_TRUE(hv_aes_key_from_text(&dec, "pw", false, 256));
  std::vector<uint8_t> again(16);
  ASSERT_TRUE(hv_aes_ecb_encrypt_key(&enc, plain.data(), again.data(), 16));
  EXPECT_EQ(first, again);
  ASSERT_TRUE(hv_aes_ecb_decrypt_key(&dec, again.data(), again.data(), 16));
  EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.begin() + 16), again);
  // The algorithm object holds both schedules; `Crypt(true, ...)` must give the same block as the
  // encrypt schedule.
  HVCrytoAlgoAES algo(&enc, &dec);
  ASSERT_TRUE(algo.Crypt(true, plain.data(), again.data(), 16));
  EXPECT_EQ(first, again);
}

// The fixed-key CBC pair reads its key from the settings store. With no setting it fails and
// prints a message. Given 20 bytes, it prints only the length message, so a partial block is
// refused for that reason alone.
TEST_F(Cipher, FixedKeyCbcNeedsItsSetting) {
  const auto plain = Random(48, 3);
  std::vector<uint8_t> out(48);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(hv_aes_cbc_encrypt_fixed(plain.data(), out.data(), 48));
  EXPECT_FALSE(hv_aes_cbc_encrypt_fixed(plain.data(), out.data(), 20));
  EXPECT_EQ("get the key error\nthe length is not multiple of AES_BLOCK_SIZE(16bytes)\n",
            testing::internal::GetCapturedStdout());

  // Only the first 16 characters of this 32-character setting serve as the AES-128 key
  // ("K0123456789abcde"), as the reference below shows.
  HVSettings::SetString(kHVSettingAesCbcFixedKey, "K0123456789abcdefXYZXYZXYZXYZXYZ");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(hv_aes_cbc_encrypt_fixed(plain.data(), out.data(), 48));
  std::vector<uint8_t> back(48);
  ASSERT_TRUE(hv_aes_cbc_decrypt_fixed(out.data(), back.data(), 48));
  // Each successful call prints one key message, so encrypt plus decrypt give two lines.
  EXPECT_EQ("get the key successful\nget the key successful\n",
            testing::internal::GetCapturedStdout());
  EXPECT_EQ(plain, back);
  // The reference uses AES-128-CBC with no padding and the constant IV the fixed-key functions are
  // expected to use.
  const auto want =
      EvpCrypt(EVP_aes_128_cbc(), true, reinterpret_cast<const uint8_t*>("K0123456789abcde"),
               reinterpret_cast<const uint8_t*>("HWK9517364820FED"), plain, false);
  EXPECT_EQ(want, out);
  // A key setting shorter than 16 characters is refused.
  HVSettings::SetString(kHVSettingAesCbcFixedKey, "short");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(hv_aes_cbc_encrypt_fixed(plain.data(), out.data(), 48));
  // The captured text is read only to end the capture; the refusal itself is checked by
  // `EXPECT_FALSE`.
  testing::internal::GetCapturedStdout();
}

TEST_F(Cipher, Aes128CbcEvpPair) {
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint8_t iv[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  struct Case {
    size_t length;
    size_t cipher_length;
  };
  // Each pair is input length and expected ciphertext length. Whole blocks stay the same size (16
  // gives 16, 32 gives 32). A partial block rounds up to the next block, so 1 gives 16, 20 gives
  // 32 and 47 gives 48.
  const Case cases[] = {{32, 32}, {16, 16}, {20, 32}, {1, 16}, {47, 48}};
  for (const auto& c : cases) {
    const auto plain = Random(c.length, static_cast<unsigned>(c.length));
    // One extra block of room covers the largest padding the encrypt call can add.
    std::vector<uint8_t> out(c.length + 16);
    ASSERT_EQ(c.cipher_length, hv_aes128_cbc_encrypt(plain.data(), c.length, key, iv, out.data()));
    out.resize(c.cipher_length);
    // Whole blocks come out unpadded, a partial block PKCS#7-padded.
    EXPECT_EQ(EvpCrypt(EVP_aes_128_cbc(), true, key, iv, plain, c.length % 16 != 0), out);
    std::vector<uint8_t> back(out.size());
    // Decryption must return the original length, whether or not padding was added.
    ASSERT_EQ(c.length, hv_aes128_cbc_decrypt(out.data(), out.size(), key, iv, back.data()));
    back.resize(c.length);
    EXPECT_EQ(plain, back) << c.length;
  }
  uint8_t buf[32] = {};
  testing::internal::CaptureStdout();
  // A 15-byte ciphertext is not a whole block, so decryption fails. It returns 0 and prints the
  // EVP failure message.
  EXPECT_EQ(0u, hv_aes128_cbc_decrypt(buf, 15, key, iv, buf));
  EXPECT_EQ("EVP_DecryptFinal_ex() failed\n", testing::internal::GetCapturedStdout());
  // The OpenSSL error queue must be empty after the failure. Otherwise a later OpenSSL call in the
  // same thread could pick up this stale error.
  EXPECT_EQ(0u, ERR_peek_error());  // nothing left behind for a later TLS call
  // Empty input encrypts to nothing, so the return is 0.
  EXPECT_EQ(0u, hv_aes128_cbc_encrypt(buf, 0, key, iv, buf));
}

// The SM4 key is the password repeated and cut to 16 characters. For example, "abc" gives
// "abcabcabcabcabca" (five copies plus one 'a'), and a 19-character password keeps its first 16.
TEST_F(Cipher, Sm4KeyFromPassword) {
  const auto plain = Random(48, 4);
  struct Case {
    const char* password;
    const char* key16;
  };
  const Case cases[] = {
      {"abc", "abcabcabcabcabca"},
      {"0123456789abcdefXYZ", "0123456789abcdef"},
      {"a", "aaaaaaaaaaaaaaaa"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(48);
    ASSERT_TRUE(hv_sm4_crypt_raw(true, c.password, plain.data(), out.data(), 48));
    EXPECT_EQ(Sm4Raw(c.key16, plain), out) << c.password;
  }
  // IV bytes 16..31 of the repeated password (CBC callers would see them).
  HV_SM4_CTX ctx;
  // The IV takes characters 16 to 31 of the repeated password. For "abc", position 16 is 16 mod 3
  // = 1, so it starts with 'b'.
  ASSERT_TRUE(hv_sm4_key_from_password(&ctx, "abc"));
  EXPECT_EQ(0, memcmp(ctx.iv, "bcabcabcabcabcab", 16));
  // Everything after 32 characters is cut.
  std::vector<uint8_t> a(16);
  std::vector<uint8_t> b(16);
  // With exactly 32 characters, key and IV use the whole password, so appending "tail" must change
  // nothing.
  const std::string p32 = "0123456789abcdef0123456789ABCDEF";
  ASSERT_TRUE(hv_sm4_crypt_raw(true, p32.c_str(), plain.data(), a.data(), 16));
  ASSERT_TRUE(hv_sm4_crypt_raw(true, (p32 + "tail").c_str(), plain.data(), b.data(), 16));
  EXPECT_EQ(a, b);

  // An empty password is refused; so is a missing one while no default key is set.
  EXPECT_FALSE(hv_sm4_key_from_password(&ctx, ""));
  EXPECT_FALSE(hv_sm4_key_from_password(&ctx, nullptr));
  std::vector<uint8_t> out(48, 0x5A);
  // A refused password leaves the output buffer untouched, as the 0x5A fill shows.
  EXPECT_FALSE(hv_sm4_crypt_raw(true, "", plain.data(), out.data(), 48));
  EXPECT_EQ(std::vector<uint8_t>(48, 0x5A), out);
  // An empty default key counts as no default, so a null password is still refused.
  HVSettings::SetString(kHVSettingSm4DefaultKey, "");
  EXPECT_FALSE(hv_sm4_key_from_password(&ctx, nullptr));
  // With a usable default key, a null password uses it, and its first 16 characters become the
  // key.
  HVSettings::SetString(kHVSettingSm4DefaultKey, "DefaultKeyMaterial0123456789ABCD");
  ASSERT_TRUE(hv_sm4_crypt_raw(true, nullptr, plain.data(), out.data(), 48));
  EXPECT_EQ(Sm4Raw("DefaultKeyMateri", plain), out);
}

TEST_F(Cipher, Sm4BuffersWithAndWithoutPadding) {
  struct Case {
    size_t length;
    size_t padded;
  };
  // Each pair is input length and padded output length. Padding always adds between 1 and 16
  // bytes, so 0 and 15 both give 16, 16 gives 32 and 33 gives 48.
  const Case cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {33, 48}};
  for (const auto& c : cases) {
    const auto plain = Random(c.length, static_cast<unsigned>(c.length) + 40);
    // 17 spare bytes cover a full padding block.
    std::vector<uint8_t> out(c.length + 17);
    // Starting at 99 proves the call writes the length itself rather than leaving the old value.
    size_t out_len = 99;
    ASSERT_TRUE(hv_sm4_crypt(true, "pw", plain.data(), plain.size(), out.data(), &out_len));
    EXPECT_EQ(c.padded, out_len);
    std::vector<uint8_t> back(out_len);
    size_t back_len = 99;
    ASSERT_TRUE(hv_sm4_crypt(false, "pw", out.data(), out_len, back.data(), &back_len));
    ASSERT_EQ(c.length, back_len);
    back.resize(back_len);
    EXPECT_EQ(plain, back);
  }
  // A wrong password finds no valid padding here: nothing comes out.
  const auto plain = Random(20, 5);
  std::vector<uint8_t> out(32);
  size_t out_len = 0;
  ASSERT_TRUE(hv_sm4_crypt(true, "right", plain.data(), 20, out.data(), &out_len));
  std::vector<uint8_t> back(32);
  size_t back_len = 99;
  // With the wrong key, the decrypted last block has no valid padding. The call fails and sets the
  // length to 0.
  EXPECT_FALSE(hv_sm4_crypt(false, "wrong", out.data(), out_len, back.data(), &back_len));
  EXPECT_EQ(0u, back_len);
  // An empty password fails before encrypting and also sets the output length to 0.
  EXPECT_FALSE(hv_sm4_crypt(true, "", plain.data(), 20, out.data(), &out_len));
  EXPECT_EQ(0u, out_len);

  // Raw mode round trip, and the cipher object is the raw function.
  std::vector<uint8_t> raw(32);
  // Raw mode encrypts the 32-byte ciphertext from above with no padding, block for block.
  ASSERT_TRUE(hv_sm4_crypt_raw(true, "pw", out.data(), raw.data(), 32));
  HVCrytoAlgoSM4 algo("pw");
  std::vector<uint8_t> via(32);
  ASSERT_TRUE(algo.Crypt(true, out.data(), via.data(), 32));
  EXPECT_EQ(raw, via);
  // Decrypting in place through the object must restore the original 32 bytes.
  ASSERT_TRUE(algo.Crypt(false, via.data(), via.data(), 32));
  EXPECT_EQ(out, via);
}

// openssl enc agrees on AES-256-ECB and SM4-ECB with the keys our texts make.
TEST(CipherIntegration, MatchesOpensslEnc) {
  // The test stops here if the openssl program is not available.
  HV_ASSERT_PROGRAMS("openssl");
  crypto_test::ScratchDir dir;
  // 160 bytes is ten whole blocks, so `-nopad` and the library's block-only raw calls cover all of
  // it.
  const auto plain = Random(160, 6);
  const std::string in = dir.File("plain");
  const std::string out = dir.File("out");
  hvtest::WriteFile(in, std::string(plain.begin(), plain.end()));
  // This password is 21 characters, shorter than both key sizes, so the AES key needs zero
  // padding.
  const std::string password = "correct horse battery";

  // AES-256: the key is the password zero-padded to 32 bytes.
  std::string key_hex =
      Hex(password.data(), password.size()) + std::string(2 * (32 - password.size()), '0');
  ASSERT_EQ(0, hvtest::Run({"openssl", "enc", "-aes-256-ecb", "-nopad", "-K", key_hex, "-in", in,
                            "-out", out}));
  std::vector<uint8_t> ours(plain.size());
  ASSERT_TRUE(hv_aes_encrypt_blocks(password.c_str(), plain.data(), ours.data(), ours.size(), 256));
  EXPECT_EQ(hvtest::ReadFile(out), std::string(ours.begin(), ours.end()));
  // openssl must also decrypt its own output back to the input, which confirms the key passed on
  // the command line.
  ASSERT_EQ(0, hvtest::Run({"openssl", "enc", "-d", "-aes-256-ecb", "-nopad", "-K", key_hex, "-in",
                            out, "-out", in + ".back"}));
  EXPECT_EQ(hvtest::ReadFile(in), hvtest::ReadFile(in + ".back"));

  // SM4: the key is the first 16 characters of the repeated password.
  key_hex = Hex(password.data(), 16);
  ASSERT_EQ(0, hvtest::Run({"openssl", "enc", "-sm4-ecb", "-nopad", "-K", key_hex, "-in", in,
                            "-out", out}));
  ASSERT_TRUE(hv_sm4_crypt_raw(true, password.c_str(), plain.data(), ours.data(), ours.size()));
  EXPECT_EQ(hvtest::ReadFile(out), std::string(ours.begin(), ours.end()));
  // With PKCS#7 padding (openssl's default) on a length that is not a whole block.
  hvtest::WriteFile(in, std::string(plain.begin(), plain.begin() + 37));
  ASSERT_EQ(0, hvtest::Run({"openssl", "enc", "-sm4-ecb", "-K", key_hex, "-in", in, "-out", out}));
  std::vector<uint8_t> padded(64);
  size_t padded_len = 0;
  ASSERT_TRUE(hv_sm4_crypt(true, password.c_str(), plain.data(), 37, padded.data(), &padded_len));
  EXPECT_EQ(hvtest::ReadFile(out), std::string(padded.begin(), padded.begin() + padded_len));
  // Theirs decrypts with ours.
  const std::string theirs = hvtest::ReadFile(out);
  std::vector<uint8_t> back(theirs.size());
  size_t back_len = 0;
  // Decrypting openssl's padded output must strip the padding and return exactly the 37 input
  // bytes.
  ASSERT_TRUE(
      hv_sm4_crypt(false, password.c_str(), theirs.data(), theirs.size(), back.data(), &back_len));
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + 37),
            std::string(back.begin(), back.begin() + back_len));
}
