#include <gtest/gtest.h>

#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "core/runtime/hv_byte_buffer.h"
#include "core/security/hv_rsa.h"
#include "tests/security/crypto_peer.h"

using crypto_test::Random;

namespace {

// One 2048-bit key for the whole suite, in every PEM form the tests need.
struct KeyTexts {
  std::string pkcs8_and_spki;  // what hv_rsa_generate_key writes
  std::string pkcs1_private;
  std::string pkcs1_public;
  std::string spki;
};

std::string Encode(EVP_PKEY* pkey, int selection, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, "PEM", structure, nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  std::string text;
  if (ctx != nullptr && OSSL_ENCODER_to_data(ctx, &data, &len) == 1) {
    text.assign(reinterpret_cast<char*>(data), len);
    OPENSSL_free(data);
  }
  OSSL_ENCODER_CTX_free(ctx);
  return text;
}

const KeyTexts& Keys() {
  static const KeyTexts keys = [] {
    KeyTexts k;
    HVByteBuffer out;
    if (!hv_rsa_generate_key(out)) return k;
    k.pkcs8_and_spki = out.CStr();
    BIO* bio = BIO_new_mem_buf(out.CStr(), -1);
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    k.pkcs1_private = Encode(pkey, EVP_PKEY_KEYPAIR, "type-specific");
    k.pkcs1_public = Encode(pkey, EVP_PKEY_PUBLIC_KEY, "type-specific");
    k.spki = Encode(pkey, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
    EVP_PKEY_free(pkey);
    return k;
  }();
  return keys;
}

}  // namespace

TEST(Rsa, GeneratedKeyHasPrivateAndPublicPem) {
  const KeyTexts& k = Keys();
  EXPECT_NE(std::string::npos, k.pkcs8_and_spki.find("-----BEGIN PRIVATE KEY-----"));
  EXPECT_NE(std::string::npos, k.pkcs8_and_spki.find("-----BEGIN PUBLIC KEY-----"));
  EXPECT_NE(std::string::npos, k.pkcs1_private.find("-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_NE(std::string::npos, k.pkcs1_public.find("-----BEGIN RSA PUBLIC KEY-----"));
}

TEST(Rsa, LoadsTheThreeFormsOnly) {
  const KeyTexts& k = Keys();
  struct Case {
    std::string text;
    bool has_key;
    bool is_public;
  };
  const std::string pkcs8_only =
      k.pkcs8_and_spki.substr(0, k.pkcs8_and_spki.find("-----BEGIN PUBLIC KEY-----"));
  const Case cases[] = {
      {k.pkcs1_public, true, true},
      {k.spki, true, true},
      {k.pkcs1_private, true, false},
      {"leading words\n" + k.pkcs1_private + "trailing words\n", true, false},
      // The public block wins over a private one in the same text.
      {k.pkcs1_private + k.spki, true, true},
      // The generator's own output: its PKCS#8 private key does not count, its public key does.
      {k.pkcs8_and_spki, true, true},
      {pkcs8_only, false, false},
      {"not a key at all", false, false},
      {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    ERR_clear_error();
    HVRsaKey key;
    key.Load(c.text.c_str());
    EXPECT_EQ(c.has_key, key.HasKey()) << c.text;
    // Nothing of the attempt stays in this thread's OpenSSL error queue.
    EXPECT_EQ(0u, ERR_peek_error()) << c.text;
    EXPECT_EQ(c.is_public, key.IsPublic()) << c.text;
    if (c.has_key) {
      EXPECT_EQ(256, key.ModulusBytes());
    }
  }
  HVRsaKey key;
  key.Load(nullptr);
  EXPECT_FALSE(key.HasKey());
}

TEST(Rsa, RefusesNonRsaAndEncryptedKeysWithoutPrompting) {
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_NE(nullptr, ec);
  const std::string ec_spki = Encode(ec, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
  EVP_PKEY_free(ec);
  HVRsaKey key;
  key.Load(ec_spki.c_str());
  EXPECT_FALSE(key.HasKey());

  // A pass-phrase-protected PKCS#1 key fails instead of asking on the terminal.
  BIO* bio = BIO_new_mem_buf(Keys().pkcs1_private.c_str(), -1);
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(nullptr, pkey);
  BIO* mem = BIO_new(BIO_s_mem());
  static char pass[] = "secret";
  ASSERT_EQ(1, PEM_write_bio_PrivateKey_traditional(mem, pkey, EVP_aes_128_cbc(),
                                                    reinterpret_cast<unsigned char*>(pass), 6,
                                                    nullptr, nullptr));
  EVP_PKEY_free(pkey);
  char* data = nullptr;
  const long len = BIO_get_mem_data(mem, &data);
  const std::string encrypted(data, static_cast<size_t>(len));
  BIO_free(mem);
  ASSERT_NE(std::string::npos, encrypted.find("ENCRYPTED"));
  key.Load(encrypted.c_str());
  EXPECT_FALSE(key.HasKey());
}

TEST(Rsa, SizeQueries) {
  HVRsaKey key;
  key.Load(Keys().spki.c_str());
  struct Case {
    int64_t length;
    int32_t encrypt;
    int32_t decrypt;
  };
  const Case cases[] = {{0, 0, 0},       {1, 256, 245},   {245, 256, 245},
                        {246, 512, 245}, {256, 512, 245}, {257, 512, 490},
                        {490, 512, 490}, {512, 768, 490}, {-1, -1, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.encrypt, key.Encrypt(nullptr, c.length, nullptr)) << c.length;
    EXPECT_EQ(c.decrypt, key.Decrypt(nullptr, c.length, nullptr)) << c.length;
  }
  HVRsaKey none;
  EXPECT_EQ(-1, none.Encrypt(nullptr, 10, nullptr));
  EXPECT_EQ(-1, hv_rsa_public_encrypt("junk", nullptr, 10, nullptr));
}

TEST(Rsa, RoundTripsInChunksBothWays) {
  HVRsaKey pub;
  pub.Load(Keys().pkcs1_public.c_str());
  HVRsaKey priv;
  priv.Load(Keys().pkcs1_private.c_str());
  ASSERT_TRUE(pub.HasKey() && priv.HasKey());
  for (size_t n : {1u, 245u, 246u, 490u, 1000u}) {
    const auto plain = Random(n, static_cast<unsigned>(n));
    // Public-key encryption, private-key decryption.
    std::vector<uint8_t> cipher(static_cast<size_t>(pub.Encrypt(nullptr, n, nullptr)));
    ASSERT_EQ(static_cast<int32_t>(cipher.size()), pub.Encrypt(plain.data(), n, cipher.data()));
    std::vector<uint8_t> back(static_cast<size_t>(priv.Decrypt(nullptr, cipher.size(), nullptr)));
    const int32_t got = priv.Decrypt(cipher.data(), cipher.size(), back.data());
    ASSERT_EQ(static_cast<int32_t>(n), got);
    back.resize(static_cast<size_t>(got));
    EXPECT_EQ(plain, back);
    // Private-key encryption, public-key decryption.
    ASSERT_EQ(static_cast<int32_t>(cipher.size()), priv.Encrypt(plain.data(), n, cipher.data()));
    back.assign(back.capacity(), 0);
    ASSERT_EQ(static_cast<int32_t>(n), pub.Decrypt(cipher.data(), cipher.size(), back.data()));
    back.resize(n);
    EXPECT_EQ(plain, back);
  }
  // The one-call form with the SubjectPublicKeyInfo text.
  const auto plain = Random(246, 7);
  std::vector<uint8_t> cipher(512);
  EXPECT_EQ(512, hv_rsa_public_encrypt(Keys().spki.c_str(), plain.data(), 246, cipher.data()));
  std::vector<uint8_t> back(490);
  EXPECT_EQ(246, hv_rsa_decrypt(Keys().pkcs1_private.c_str(), cipher.data(), 512, back.data()));
  back.resize(246);
  EXPECT_EQ(plain, back);
}

TEST(Rsa, Failures) {
  HVRsaKey pub;
  pub.Load(Keys().spki.c_str());
  uint8_t out[512];
  const auto data = Random(256, 3);
  EXPECT_EQ(-1, pub.Encrypt(data.data(), 0, out));
  EXPECT_EQ(-1, pub.Encrypt(data.data(), -5, out));
  // Bytes that no private-key encryption produced do not recover.
  EXPECT_EQ(-1, pub.Decrypt(data.data(), 256, out));
  HVRsaKey none;
  EXPECT_EQ(-1, none.Encrypt(data.data(), 10, out));
  EXPECT_EQ(-1, none.Decrypt(data.data(), 256, out));
  EXPECT_EQ(0, hv_rsa_check_key("junk"));
  EXPECT_EQ(0, hv_rsa_make_pkey(Keys().spki.c_str()));
  EXPECT_TRUE(pub.MakePkey());
  EXPECT_NE(nullptr, pub.Pkey());
  EXPECT_FALSE(none.MakePkey());
}

// openssl pkeyutl decrypts our ciphertext chunk by chunk, and its ciphertext decrypts with ours.
TEST(RsaIntegration, InteroperatesWithOpensslPkeyutl) {
  HV_ASSERT_PROGRAMS("openssl");
  crypto_test::ScratchDir dir;
  const std::string priv_pem = dir.File("priv.pem");
  const std::string pub_pem = dir.File("pub.pem");
  hvtest::WriteFile(priv_pem, Keys().pkcs1_private);
  hvtest::WriteFile(pub_pem, Keys().spki);
  const auto plain = Random(600, 11);  // three chunks: 245 + 245 + 110

  // Ours -> theirs.
  HVRsaKey pub;
  pub.Load(Keys().spki.c_str());
  std::vector<uint8_t> cipher(768);
  ASSERT_EQ(768, pub.Encrypt(plain.data(), plain.size(), cipher.data()));
  std::string recovered;
  for (size_t off = 0; off < cipher.size(); off += 256) {
    const std::string in = dir.File("c" + std::to_string(off));
    const std::string out = in + ".out";
    hvtest::WriteFile(in, std::string(cipher.begin() + off, cipher.begin() + off + 256));
    ASSERT_EQ(0, hvtest::Run({"openssl", "pkeyutl", "-decrypt", "-inkey", priv_pem, "-pkeyopt",
                              "rsa_padding_mode:pkcs1", "-in", in, "-out", out}));
    recovered += hvtest::ReadFile(out);
  }
  EXPECT_EQ(std::string(plain.begin(), plain.end()), recovered);

  // Theirs -> ours.
  std::string theirs;
  for (size_t off = 0; off < plain.size(); off += 245) {
    const size_t n = std::min<size_t>(245, plain.size() - off);
    const std::string in = dir.File("p" + std::to_string(off));
    const std::string out = in + ".out";
    hvtest::WriteFile(in, std::string(plain.begin() + off, plain.begin() + off + n));
    ASSERT_EQ(0, hvtest::Run({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pub_pem,
                              "-pkeyopt", "rsa_padding_mode:pkcs1", "-in", in, "-out", out}));
    theirs += hvtest::ReadFile(out);
  }
  ASSERT_EQ(768u, theirs.size());
  HVRsaKey priv;
  priv.Load(Keys().pkcs1_private.c_str());
  std::vector<uint8_t> back(735);
  ASSERT_EQ(600, priv.Decrypt(theirs.data(), theirs.size(), back.data()));
  back.resize(600);
  EXPECT_EQ(plain, back);

  // Our private-key encryption is recovered by the public key.
  std::vector<uint8_t> signed_chunk(256);
  ASSERT_EQ(256, priv.Encrypt(plain.data(), 100, signed_chunk.data()));
  const std::string sig = dir.File("sig");
  hvtest::WriteFile(sig, std::string(signed_chunk.begin(), signed_chunk.end()));
  std::string out;
  ASSERT_EQ(0, hvtest::Run({"openssl", "pkeyutl", "-verifyrecover", "-pubin", "-inkey", pub_pem,
                            "-pkeyopt", "rsa_padding_mode:pkcs1", "-in", sig},
                           &out));
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + 100), out);
}
