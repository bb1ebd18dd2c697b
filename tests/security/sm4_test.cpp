/*
 * Checks SM4 in ECB and CBC modes, its PKCS#7 padded forms and its handling of odd lengths and
 * unknown modes, against the standard's example and OpenSSL's EVP cipher. Each test loads a key,
 * and for CBC an IV, into an HV_SM4_CTX with hv_sm4_setkey. It then encrypts and decrypts through
 * that same context, and the tests expect one context to serve any number of calls in either
 * direction. The padded calls follow a size-then-fill pattern: a call with a null output only
 * reports the length it needs.
 */
#include "core/security/hv_sm4.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "tests/security/sm_test_util.h"

namespace {

// The standard's key, which the example also uses as its plaintext.
const char* kStdKey = "0123456789abcdeffedcba9876543210";

// OpenSSL's SM4 as the oracle: no padding, one call over the whole message.
std::vector<uint8_t> OpenSslSm4(bool encrypt, bool cbc, const std::vector<uint8_t>& key,
                                const std::vector<uint8_t>& iv, const std::vector<uint8_t>& in,
                                bool pad = false) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // Two extra blocks is more room than PKCS#7 ever adds (one block); the vector is trimmed to the
  // n1 + n2 bytes actually written.
  std::vector<uint8_t> out(in.size() + 32);
  int n1 = 0, n2 = 0;
  // ECB takes no IV, so nullptr is passed for it.
  EXPECT_EQ(1, EVP_CipherInit_ex(c, cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key.data(),
                                 cbc ? iv.data() : nullptr, encrypt ? 1 : 0));
  // With padding off, OpenSSL accepts only whole blocks, which is what the raw hv_sm4_encrypt
  // comparisons feed it.
  EVP_CIPHER_CTX_set_padding(c, pad ? 1 : 0);
  EXPECT_EQ(1, EVP_CipherUpdate(c, out.data(), &n1, in.data(), static_cast<int>(in.size())));
  EXPECT_EQ(1, EVP_CipherFinal_ex(c, out.data() + n1, &n2));
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

TEST(SM4, StandardExampleBothDirections) {
  // GB/T 32907-2016, appendix A example 1.
  auto key = HexBytes(kStdKey);
  HV_SM4_CTX ctx;
  // A null IV is passed here; this test only uses ECB.
  hv_sm4_setkey(&ctx, key.data(), nullptr);
  uint8_t out[16];
  hv_sm4_encrypt(&ctx, HV_SM4_ECB, key.data(), 16, out);
  EXPECT_EQ("681edf34d206965e86b3e94f536e4246", ToHex(out, 16));
  // hv_sm4_block runs one block directly on the round keys in ctx.sk and must agree with the ECB
  // call.
  hv_sm4_block(ctx.sk, key.data(), out);
  EXPECT_EQ("681edf34d206965e86b3e94f536e4246", ToHex(out, 16));
  uint8_t back[16];
  hv_sm4_decrypt(&ctx, HV_SM4_ECB, out, 16, back);
  EXPECT_EQ(kStdKey, ToHex(back, 16));
  // Input and output are the same buffer, so block decryption must work in place.
  hv_sm4_block_dec(ctx.sk, out, out);  // in place
  EXPECT_EQ(kStdKey, ToHex(out, 16));
}

TEST(SM4, ContextServesSeveralDecryptionsAndEncryptions) {
  auto key = HexBytes(kStdKey);
  HV_SM4_CTX ctx;
  hv_sm4_setkey(&ctx, key.data(), nullptr);
  auto cipher = HexBytes("681edf34d206965e86b3e94f536e4246");
  // Alternating directions three times shows that neither direction leaves the context in a state
  // that spoils the next call.
  for (int i = 0; i < 3; ++i) {
    uint8_t out[16];
    hv_sm4_decrypt(&ctx, HV_SM4_ECB, cipher.data(), 16, out);
    EXPECT_EQ(kStdKey, ToHex(out, 16)) << "decryption " << i;
    hv_sm4_encrypt(&ctx, HV_SM4_ECB, key.data(), 16, out);
    EXPECT_EQ("681edf34d206965e86b3e94f536e4246", ToHex(out, 16)) << "encryption " << i;
  }
}

TEST(SM4, MatchesOpenSslEcbAndCbcOnRandomInputs) {
  std::mt19937 rng(32907);
  for (int round = 0; round < 100; ++round) {
    // Odd rounds use CBC and even rounds use ECB.
    bool cbc = round % 2 == 1;
    int mode = cbc ? HV_SM4_CBC : HV_SM4_ECB;
    auto key = RandomBytes(rng, 16);
    auto iv = RandomBytes(rng, 16);
    // Between 0 and 199 whole blocks, so empty input is included.
    auto plain = RandomBytes(rng, 16 * (rng() % 200));
    HV_SM4_CTX ctx;
    // Decrypting after encrypting must give back the plaintext, so each CBC call is expected to
    // start from the IV set here and not from a chain left by the previous call.
    hv_sm4_setkey(&ctx, key.data(), iv.data());
    std::vector<uint8_t> mine(plain.size());
    hv_sm4_encrypt(&ctx, mode, plain.data(), plain.size(), mine.data());
    ASSERT_EQ(OpenSslSm4(true, cbc, key, iv, plain), mine) << "round " << round;
    // In place, and back.
    hv_sm4_decrypt(&ctx, mode, mine.data(), mine.size(), mine.data());
    EXPECT_EQ(plain, mine);

    // Padded forms against OpenSSL's PKCS#7 on any length.
    auto any = RandomBytes(rng, rng() % 300);
    size_t outlen = 0;
    // With a null output the call only reports the padded length.
    hv_sm4_encrypt_pad(&ctx, mode, any.data(), any.size(), nullptr, &outlen);
    std::vector<uint8_t> padded(outlen);
    hv_sm4_encrypt_pad(&ctx, mode, any.data(), any.size(), padded.data(), &outlen);
    ASSERT_EQ(OpenSslSm4(true, cbc, key, iv, any, true), padded) << "round " << round;
    std::vector<uint8_t> plainout(padded.size());
    // 99 is a marker that the call must overwrite with the real length.
    size_t plainlen = 99;
    ASSERT_TRUE(
        hv_sm4_decrypt_pad(&ctx, mode, padded.data(), padded.size(), plainout.data(), &plainlen));
    plainout.resize(plainlen);
    EXPECT_EQ(any, plainout);
  }
}

TEST(SM4, PadLengths) {
  auto key = HexBytes(kStdKey);
  HV_SM4_CTX ctx;
  hv_sm4_setkey(&ctx, key.data(), nullptr);
  uint8_t in[16] = {0};
  uint8_t out[32];
  size_t outlen = 0;
  // A 16-byte input gets a whole extra block of sixteen 0x10 bytes, so outlen is 32. In ECB that
  // second block must equal the encryption of the pad block on its own.
  hv_sm4_encrypt_pad(&ctx, HV_SM4_ECB, in, 16, out, &outlen);
  EXPECT_EQ(32u, outlen);
  uint8_t pad16[16], expect[16];
  memset(pad16, 0x10, 16);
  hv_sm4_encrypt(&ctx, HV_SM4_ECB, pad16, 16, expect);
  EXPECT_EQ(0, memcmp(expect, out + 16, 16));
  // Empty input still yields one full pad block of 16 bytes.
  hv_sm4_encrypt_pad(&ctx, HV_SM4_ECB, in, 0, nullptr, &outlen);
  EXPECT_EQ(16u, outlen);
  // An unknown mode reports the length and writes nothing.
  memset(out, 0xAB, sizeof(out));
  // Mode 7 is neither ECB nor CBC. The length for 5 bytes is still reported as one block (16), and
  // out keeps its marker.
  hv_sm4_encrypt_pad(&ctx, 7, in, 5, out, &outlen);
  EXPECT_EQ(16u, outlen);
  EXPECT_EQ(0xAB, out[0]);
}

TEST(SM4, DecryptPadRefusesBadInput) {
  auto key = HexBytes(kStdKey);
  HV_SM4_CTX ctx;
  hv_sm4_setkey(&ctx, key.data(), nullptr);
  uint8_t out[48];
  // 77 is a marker; each case resets it and checks what the call stores.
  size_t outlen = 77;

  struct Case {
    const char* name;
    std::vector<uint8_t> plain;  // a decrypted image to encrypt raw, then decrypt with padding
    bool ok;
    size_t len;
  };
  // Sixteen 0x10 bytes form a pad block with no data in front of it, so the recovered length is 0.
  std::vector<uint8_t> good(16, 0x10);
  // A last byte of 0 cannot be a pad length, since valid lengths run from 1 to 16.
  std::vector<uint8_t> last0(16, 0x00);
  // 0x11 is 17, longer than a block.
  std::vector<uint8_t> last17(16, 0x11);
  std::vector<uint8_t> mixed(16, 0x04);
  mixed[13] = 0x05;  // one of the four pad bytes differs
  std::vector<uint8_t> three(32, 0x41);
  // 29 data bytes followed by three 0x03 bytes, so the recovered length is 29.
  three[29] = three[30] = three[31] = 0x03;
  const Case cases[] = {{"whole pad block", good, true, 0},
                        {"last byte 0", last0, false, 0},
                        {"last byte 17", last17, false, 0},
                        {"unequal pad bytes", mixed, false, 0},
                        {"three pad bytes", three, true, 29}};
  for (const auto& c : cases) {
    std::vector<uint8_t> cipher(c.plain.size());
    // A raw ECB encryption of the image means the padded decryption sees exactly these bytes after
    // decrypting.
    hv_sm4_encrypt(&ctx, HV_SM4_ECB, c.plain.data(), c.plain.size(), cipher.data());
    outlen = 77;
    EXPECT_EQ(c.ok,
              hv_sm4_decrypt_pad(&ctx, HV_SM4_ECB, cipher.data(), cipher.size(), out, &outlen))
        << c.name;
    // A refused input is expected to report length 0.
    EXPECT_EQ(c.len, outlen) << c.name;
  }

  // Lengths that are no whole blocks, empty input and unknown modes write nothing.
  memset(out, 0xCD, sizeof(out));
  // 15 bytes are not a whole block.
  EXPECT_FALSE(hv_sm4_decrypt_pad(&ctx, HV_SM4_ECB, good.data(), 15, out, &outlen));
  EXPECT_EQ(0u, outlen);
  EXPECT_FALSE(hv_sm4_decrypt_pad(&ctx, HV_SM4_ECB, good.data(), 0, out, &outlen));
  // Mode 3 is neither ECB nor CBC.
  EXPECT_FALSE(hv_sm4_decrypt_pad(&ctx, 3, good.data(), 16, out, &outlen));
  EXPECT_EQ(0xCD, out[0]);
}

TEST(SM4, PartialTailIsNotTouched) {
  auto key = HexBytes(kStdKey);
  HV_SM4_CTX ctx;
  hv_sm4_setkey(&ctx, key.data(), nullptr);
  // 20 bytes make one whole block plus a 4-byte tail.
  uint8_t in[20] = {0};
  uint8_t out[20];
  memset(out, 0xEE, sizeof(out));
  hv_sm4_encrypt(&ctx, HV_SM4_CBC, in, 20, out);
  EXPECT_NE(0xEE, out[0]);
  // Bytes 16 to 19 must still hold the marker, so only whole blocks are written.
  for (int i = 16; i < 20; ++i) EXPECT_EQ(0xEE, out[i]);
}

}  // namespace
