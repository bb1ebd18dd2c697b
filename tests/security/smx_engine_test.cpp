// The engine interface is deprecated in OpenSSL 3.0; the test reads it like the engine does.
#define OPENSSL_API_COMPAT 0x10100000L

#include "core/security/hv_smx_engine.h"

#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/security/hv_sm4.h"
#include "core/security/hv_ssl_context.h"

namespace {

// Fixture that turns the ECB switch on and then takes the engine from smx_engine_setup, so each
// test starts by looking up the ECB form of the cipher.
class SmxEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    hv_ssl_set_sm4_ecb(true);
    engine_ = smx_engine_setup();
    ASSERT_NE(nullptr, engine_);
  }
  // Some tests switch ECB off, so this turns it back on; otherwise a later test's lookup of
  // HV_SMX_CIPHER_NID would hand back the CBC cipher.
  void TearDown() override { hv_ssl_set_sm4_ecb(true); }

  // Runs one whole EVP pass through engine_ with padding off, so the input must be a multiple of
  // 16 bytes; the buffer gets 16 spare bytes and is cut back to the n + m bytes written, e.g. 4096
  // in gives 4096 out.
  std::vector<uint8_t> Crypt(const EVP_CIPHER* cipher, bool encrypt, const uint8_t* key,
                             const uint8_t* iv, const std::vector<uint8_t>& in) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(in.size() + 16);
    int n = 0, m = 0;
    EXPECT_EQ(1, EVP_CipherInit_ex(c, cipher, engine_, key, iv, encrypt ? 1 : 0));
    // With padding off the output length equals the input length, which lets the result be
    // compared with hv_sm4_encrypt and lets two halves be joined into one stream.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EXPECT_EQ(1, EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size())));
    EXPECT_EQ(1, EVP_CipherFinal_ex(c, out.data() + n, &m));
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
  }

  ENGINE* engine_ = nullptr;
};

TEST_F(SmxEngine, OffersOneCipherWhoseModeFollowsTheSwitch) {
  const int* nids = nullptr;
  ENGINE_CIPHERS_PTR fn = ENGINE_get_ciphers(engine_);
  ASSERT_NE(nullptr, fn);
  // Passing a null cipher asks the callback for its NID list instead of a cipher, and the return
  // value is the list length, so 1 means exactly one cipher is offered.
  ASSERT_EQ(1, fn(engine_, nullptr, &nids, 0));
  EXPECT_EQ(HV_SMX_CIPHER_NID, nids[0]);

  const EVP_CIPHER* ecb = ENGINE_get_cipher(engine_, HV_SMX_CIPHER_NID);
  ASSERT_NE(nullptr, ecb);
  EXPECT_EQ(16, EVP_CIPHER_block_size(ecb));
  EXPECT_EQ(16, EVP_CIPHER_key_length(ecb));
  EXPECT_EQ(16, EVP_CIPHER_iv_length(ecb));
  EXPECT_EQ(EVP_CIPH_ECB_MODE, EVP_CIPHER_mode(ecb));
  // The NID stays the same, but the lookup after the switch flips returns a CBC cipher, so the
  // engine chooses the mode each time it is asked.
  hv_ssl_set_sm4_ecb(false);
  const EVP_CIPHER* cbc = ENGINE_get_cipher(engine_, HV_SMX_CIPHER_NID);
  ASSERT_NE(nullptr, cbc);
  EXPECT_EQ(EVP_CIPH_CBC_MODE, EVP_CIPHER_mode(cbc));
  // The name table lists the cipher too.
  EXPECT_NE(nullptr, EVP_get_cipherbynid(HV_SMX_CIPHER_NID));
}

TEST_F(SmxEngine, RepeatedSetupKeepsOneEngine) {
  // A second setup must return the same pointer, and the walk over the engine list checks that
  // only one engine with id "smxengine" is registered.
  EXPECT_EQ(engine_, smx_engine_setup());
  int count = 0;
  for (ENGINE* e = ENGINE_get_first(); e != nullptr; e = ENGINE_get_next(e)) {
    if (strcmp(ENGINE_get_id(e), "smxengine") == 0) ++count;
  }
  EXPECT_EQ(1, count);
}

TEST_F(SmxEngine, CiphersWithOurSm4AndRestartsCbcEvery2048Bytes) {
  // A fixed seed gives the same key, IV and data on every run.
  std::mt19937 rng(165);
  uint8_t key[16], iv[16];
  for (auto& b : key) b = static_cast<uint8_t>(rng());
  for (auto& b : iv) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> plain(4096);
  for (auto& b : plain) b = static_cast<uint8_t>(rng());
  HV_SM4_CTX sm4;
  hv_sm4_setkey(&sm4, key, iv);

  // ECB: the same bytes as hv_sm4, and back.
  const EVP_CIPHER* ecb = ENGINE_get_cipher(engine_, HV_SMX_CIPHER_NID);
  auto enc = Crypt(ecb, true, key, iv, plain);
  std::vector<uint8_t> mine(plain.size());
  hv_sm4_encrypt(&sm4, HV_SM4_ECB, plain.data(), plain.size(), mine.data());
  EXPECT_EQ(mine, enc);
  EXPECT_EQ(plain, Crypt(ecb, false, key, iv, enc));

  // CBC: 4096 bytes in one call equal two 2048-byte halves, each from the IV.
  hv_ssl_set_sm4_ecb(false);
  const EVP_CIPHER* cbc = ENGINE_get_cipher(engine_, HV_SMX_CIPHER_NID);
  // Each 2048-byte half is encrypted from the same IV, so equality shows that the chain restarts
  // at byte 2048: block 128 is chained to the IV and not to the ciphertext of block 127.
  auto whole = Crypt(cbc, true, key, iv, plain);
  std::vector<uint8_t> first(plain.begin(), plain.begin() + 2048);
  std::vector<uint8_t> second(plain.begin() + 2048, plain.end());
  auto a = Crypt(cbc, true, key, iv, first);
  auto b = Crypt(cbc, true, key, iv, second);
  a.insert(a.end(), b.begin(), b.end());
  EXPECT_EQ(a, whole);
  // mine still holds 4096 bytes, but only the first 2048 are written here and compared, since the
  // reference context does not restart the chain.
  hv_sm4_encrypt(&sm4, HV_SM4_CBC, first.data(), first.size(), mine.data());
  EXPECT_EQ(0, memcmp(mine.data(), whole.data(), 2048));
  // Decryption must restart at byte 2048 in the same way, or the second half would come back
  // garbled.
  EXPECT_EQ(plain, Crypt(cbc, false, key, iv, whole));
}

}  // namespace
