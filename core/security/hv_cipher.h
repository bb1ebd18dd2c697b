#pragma once
// AES and SM4 keyed from texts, block-wise (ECB) buffer encryption and the two cipher objects
// of the file encryptor. The password-as-key scheme and ECB are kept because stored backups,
// encrypted files and the buffer command's peers depend on them. Stateless; any thread.

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/security/hv_crypto_algo.h"
#include "core/security/hv_sm4.h"

struct HVEvpCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const;
};

// An AES key schedule for one direction: an ECB cipher context without padding.
struct HV_AES_KEY {
  std::unique_ptr<EVP_CIPHER_CTX, HVEvpCipherCtxFree> ctx;
  bool encrypt = true;
};

// Settings holding built-in key material (see hv_settings.h). The fixed AES-CBC key has no
// default: the fixed-key functions refuse while it is unset. So does the SM4 default key, used
// when no password is given.
inline constexpr const char* kHVSettingAesCbcFixedKey = "aes_cbc_fixed_key";
inline constexpr const char* kHVSettingAesCbcFixedIv = "aes_cbc_fixed_iv";
inline constexpr const char* kHVSettingSm4DefaultKey = "sm4_default_key";

// AES: the key is the first bits / 8 bytes of text, zero-padded (a null text counts as empty).
// bits is 128, 192 or 256; any other value, or an OpenSSL failure, gives false.
bool hv_aes_key_from_text(HV_AES_KEY* key, const char* text, bool encrypt, int bits);
// AES-ECB of the whole 16-byte blocks of input into the same places of output (in place is
// fine); bytes after the last whole block are neither read nor written.
bool hv_aes_encrypt_blocks(const char* text, const void* input, void* output, size_t length,
                           int bits);
bool hv_aes_decrypt_blocks(const char* text, const void* input, void* output, size_t length,
                           int bits);
// The same with a ready schedule (its direction is the one it was made for).
bool hv_aes_ecb_encrypt_key(HV_AES_KEY* key, const void* input, void* output, size_t length);
bool hv_aes_ecb_decrypt_key(HV_AES_KEY* key, const void* input, void* output, size_t length);

// AES-128-CBC with the fixed key and IV from the settings; length must be a multiple of 16.
// Reports on standard output only.
bool hv_aes_cbc_encrypt_fixed(const void* input, void* output, size_t length);
bool hv_aes_cbc_decrypt_fixed(const void* input, void* output, size_t length);
// AES-128-CBC through EVP. Whole blocks are written without padding; a partial last block is
// completed with PKCS#7 padding. Output needs length rounded up to 16. Returns bytes written,
// 0 on failure.
size_t hv_aes128_cbc_encrypt(const void* input, size_t length, const uint8_t* key,
                             const uint8_t* iv, void* output);
// Inverse of hv_aes128_cbc_encrypt: decrypts whole blocks and removes a PKCS#7 padding of 1..15
// bytes when the last block carries one (the encryptor never pads a whole block). Returns bytes
// written, 0 on failure (a length that is not a multiple of 16 included).
size_t hv_aes128_cbc_decrypt(const void* input, size_t length, const uint8_t* key,
                             const uint8_t* iv, void* output);

// SM4: key bytes 0..15 and IV bytes 16..31 of the password repeated until 32 characters are
// there. A null password takes the default key material from the settings; false when that is
// unset or when the password is empty.
bool hv_sm4_key_from_password(HV_SM4_CTX* ctx, const char* password);
// SM4-ECB without padding over the whole 16-byte blocks of length (a shorter tail is neither
// read nor written). False for a refused password.
bool hv_sm4_crypt_raw(bool encrypt, const char* password, const void* input, void* output,
                      size_t length);
// SM4-ECB with PKCS#7 padding. Encryption writes length rounded down to 16 plus 16 bytes;
// decryption at most length bytes. out_length receives the size; false with out_length 0 for a
// refused password, or when decryption finds no valid padding (a wrong key, damaged data).
bool hv_sm4_crypt(bool encrypt, const char* password, const void* input, size_t length,
                  void* output, size_t* out_length);

// Cipher object over an AES schedule per direction (not owned).
class HVCrytoAlgoAES : public HVCrytoAlgo {
 public:
  HVCrytoAlgoAES(HV_AES_KEY* encrypt_key, HV_AES_KEY* decrypt_key)
      : encrypt_key_(encrypt_key), decrypt_key_(decrypt_key) {}
  bool Crypt(bool encrypt, const void* input, void* output, size_t length) override;

 private:
  HV_AES_KEY* encrypt_key_;
  HV_AES_KEY* decrypt_key_;
};

// Cipher object over a password (not owned); the SM4 schedule is made afresh on every call.
class HVCrytoAlgoSM4 : public HVCrytoAlgo {
 public:
  explicit HVCrytoAlgoSM4(const char* password) : password_(password) {}
  bool Crypt(bool encrypt, const void* input, void* output, size_t length) override;

 private:
  const char* password_;
};
