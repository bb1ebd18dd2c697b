#pragma once
// RSA with PEM keys and PKCS#1 v1.5 padding, in chunks so that any length can be encrypted.
// Stateless apart from the caller's key record; any thread.

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/runtime/hv_byte_buffer.h"

struct HVEvpPkeyFree {
  void operator()(EVP_PKEY* key) const;
};
using HVEvpPkeyPtr = std::unique_ptr<EVP_PKEY, HVEvpPkeyFree>;

// A key loaded from PEM text: "RSA PUBLIC KEY" (PKCS#1), "PUBLIC KEY" (SubjectPublicKeyInfo) or
// "RSA PRIVATE KEY" (PKCS#1), looked for in that order anywhere in the text. Lives on the
// caller's stack.
class HVRsaKey {
 public:
  HVRsaKey() = default;
  HVRsaKey(const HVRsaKey&) = delete;
  HVRsaKey& operator=(const HVRsaKey&) = delete;

  // Clears the record and loads the key; a text without a usable RSA key leaves it empty (the
  // reason goes to the log).
  void Load(const char* pem);
  void Free();

  // With a null input or output: the output size for length bytes. Otherwise the bytes written
  // to output, or -1 (no key, length <= 0, a failed chunk). Encryption takes chunks of k - 11
  // bytes (k = modulus bytes) and writes k per chunk; decryption takes chunks of k bytes and
  // writes at most k - 11 per chunk. A private key encrypts with the private-key operation, a
  // public key decrypts with the public-key operation.
  int32_t Encrypt(const void* input, int64_t length, void* output);
  int32_t Decrypt(const void* input, int64_t length, void* output);

  bool IsPublic() const { return public_; }
  bool HasKey() const { return rsa_ != nullptr; }
  // Modulus length in bytes, 0 without a key.
  int ModulusBytes() const;

  // Makes the EVP key that wraps the RSA key; false (logged) on failure.
  bool MakePkey();
  EVP_PKEY* Pkey() const { return pkey_.get(); }

 private:
  int32_t Run(bool encrypt, const uint8_t* input, int64_t length, uint8_t* output);

  bool public_ = false;
  HVEvpPkeyPtr rsa_;   // the RSA key itself
  HVEvpPkeyPtr pkey_;  // the generic key made by MakePkey, null unless made
};

// Load, Encrypt, Free; the result of Encrypt (or -1 without a key).
int32_t hv_rsa_public_encrypt(const char* pem, const void* input, int64_t length, void* output);
// Load, Decrypt, Free.
int32_t hv_rsa_decrypt(const char* pem, const void* input, int64_t length, void* output);
// Loads and frees the key so that a text that is not an RSA key leaves its log lines. Returns 0.
int hv_rsa_check_key(const char* pem);
// Loads the key and wraps it in an EVP key (logging a failure), then frees both. Returns 0.
int hv_rsa_make_pkey(const char* pem);
// A new 2048-bit key pair (exponent 65537): the private key as unencrypted PKCS#8 PEM followed by
// the public key as SubjectPublicKeyInfo PEM.
bool hv_rsa_generate_key(HVByteBuffer& out);
