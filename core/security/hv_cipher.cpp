#include "core/security/hv_cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "core/runtime/hv_settings.h"

namespace {

const size_t kBlock = 16;

// Whatever OpenSSL queues during a call is dropped when it ends: the results say what failed,
// and stale errors would mislead a later TLS call on the same thread.
class ErrorScope {
 public:
  ErrorScope() { ERR_set_mark(); }
  ~ErrorScope() { ERR_pop_to_mark(); }
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;
};
// EVP takes int lengths; ECB has no state between blocks, so long inputs go in pieces.
const size_t kMaxPiece = static_cast<size_t>(1) << 30;

const EVP_CIPHER* AesEcb(int bits) {
  // Fetched once; the provider's cipher objects live for the process.
  static EVP_CIPHER* const k128 = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  static EVP_CIPHER* const k192 = EVP_CIPHER_fetch(nullptr, "AES-192-ECB", nullptr);
  static EVP_CIPHER* const k256 = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  switch (bits) {
    case 128:
      return k128;
    case 192:
      return k192;
    case 256:
      return k256;
    default:
      return nullptr;
  }
}

// Runs the cipher context over the whole blocks, in pieces EVP's int lengths can take (CBC and
// ECB carry their state in the context from piece to piece).
bool CipherRun(EVP_CIPHER_CTX* ctx, const uint8_t* in, uint8_t* out, size_t length,
               size_t* written) {
  while (length > 0) {
    const size_t piece = std::min(length, kMaxPiece);
    int out_len = 0;
    if (EVP_CipherUpdate(ctx, out, &out_len, in, static_cast<int>(piece)) != 1) return false;
    in += piece;
    out += out_len;
    length -= piece;
    *written += static_cast<size_t>(out_len);
  }
  return true;
}

// The hot path of ECB with a ready schedule: no error mark per call (it cost a fifth of the
// time at packet sizes); a failure clears what OpenSSL queued instead.
bool EcbRun(HV_AES_KEY* key, const void* input, void* output, size_t length) {
  if (key == nullptr || key->ctx == nullptr) return false;
  const size_t todo = length / kBlock * kBlock;
  if (todo == 0) return true;
  if (input == nullptr || output == nullptr) return false;
  size_t written = 0;
  if (!CipherRun(key->ctx.get(), static_cast<const uint8_t*>(input), static_cast<uint8_t*>(output),
                 todo, &written) ||
      written != todo) {
    ERR_clear_error();
    return false;
  }
  return true;
}

bool AesBlocks(bool encrypt, const char* text, const void* input, void* output, size_t length,
               int bits) {
  HV_AES_KEY key;
  return hv_aes_key_from_text(&key, text, encrypt, bits) && EcbRun(&key, input, output, length);
}

// The fixed 16-byte key or IV of the offered CBC functions: the first 16 characters of the
// setting (the IV has its stored default); empty when unset or too short.
std::optional<std::string> FixedMaterial(const char* setting, const char* fallback) {
  std::optional<std::string> value = HVSettings::Find(setting);
  if (!value && fallback != nullptr) value = fallback;
  if (!value || value->size() < kBlock) return std::nullopt;
  return value->substr(0, kBlock);
}

bool AesCbcFixed(bool encrypt, const void* input, void* output, size_t length) {
  ErrorScope errors;
  if (length % kBlock != 0) {
    puts("the length is not multiple of AES_BLOCK_SIZE(16bytes)");
    return false;
  }
  const std::optional<std::string> key = FixedMaterial(kHVSettingAesCbcFixedKey, nullptr);
  const std::optional<std::string> iv =
      FixedMaterial(kHVSettingAesCbcFixedIv, "HWK9517364820FEDCBA98765432LNQVR");
  std::unique_ptr<EVP_CIPHER_CTX, HVEvpCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!key || !iv || ctx == nullptr ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                        reinterpret_cast<const uint8_t*>(key->data()),
                        reinterpret_cast<const uint8_t*>(iv->data()), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    puts("get the key error");
    return false;
  }
  puts("get the key successful");
  if (length == 0) return true;
  if (input == nullptr || output == nullptr || length > INT_MAX) return false;
  int out_len = 0;
  return EVP_CipherUpdate(ctx.get(), static_cast<uint8_t*>(output), &out_len,
                          static_cast<const uint8_t*>(input), static_cast<int>(length)) == 1 &&
         static_cast<size_t>(out_len) == length;
}

}  // namespace

void HVEvpCipherCtxFree::operator()(EVP_CIPHER_CTX* ctx) const {
  EVP_CIPHER_CTX_free(ctx);
}

bool hv_aes_key_from_text(HV_AES_KEY* key, const char* text, bool encrypt, int bits) {
  ErrorScope errors;
  if (key == nullptr) return false;
  key->ctx.reset();
  key->encrypt = encrypt;
  const EVP_CIPHER* cipher = AesEcb(bits);
  if (cipher == nullptr) return false;
  const size_t n = static_cast<size_t>(bits) / 8;
  uint8_t raw[32] = {};
  if (text != nullptr) memcpy(raw, text, strnlen(text, n));
  std::unique_ptr<EVP_CIPHER_CTX, HVEvpCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  const bool ok =
      ctx != nullptr &&
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, raw, nullptr, encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1;
  OPENSSL_cleanse(raw, sizeof(raw));
  if (!ok) return false;
  key->ctx = std::move(ctx);
  return true;
}

bool hv_aes_encrypt_blocks(const char* text, const void* input, void* output, size_t length,
                           int bits) {
  return AesBlocks(true, text, input, output, length, bits);
}

bool hv_aes_decrypt_blocks(const char* text, const void* input, void* output, size_t length,
                           int bits) {
  return AesBlocks(false, text, input, output, length, bits);
}

bool hv_aes_ecb_encrypt_key(HV_AES_KEY* key, const void* input, void* output, size_t length) {
  return EcbRun(key, input, output, length);
}

bool hv_aes_ecb_decrypt_key(HV_AES_KEY* key, const void* input, void* output, size_t length) {
  return EcbRun(key, input, output, length);
}

bool hv_aes_cbc_encrypt_fixed(const void* input, void* output, size_t length) {
  return AesCbcFixed(true, input, output, length);
}

bool hv_aes_cbc_decrypt_fixed(const void* input, void* output, size_t length) {
  return AesCbcFixed(false, input, output, length);
}

size_t hv_aes128_cbc_encrypt(const void* input, size_t length, const uint8_t* key,
                             const uint8_t* iv, void* output) {
  std::unique_ptr<EVP_CIPHER_CTX, HVEvpCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr || key == nullptr || iv == nullptr ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv) != 1) {
    ERR_clear_error();
    return 0;
  }
  if (length > 0 && (input == nullptr || output == nullptr)) return 0;
  // All the bytes in one update (EVP is fastest over long runs); a partial last block waits in
  // the context for the padding of the finish.
  uint8_t* out = static_cast<uint8_t*>(output);
  size_t written = 0;
  if (!CipherRun(ctx.get(), static_cast<const uint8_t*>(input), out, length, &written)) {
    ERR_clear_error();
    puts("EVP_EncryptUpdate() failed");
    return 0;
  }
  if (length % kBlock == 0) return written;  // whole blocks: no padding block is added
  int n = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out + written, &n) != 1) {
    ERR_clear_error();
    puts("EVP_EncryptFinal_ex() failed");
    return 0;
  }
  return written + static_cast<size_t>(n);
}

size_t hv_aes128_cbc_decrypt(const void* input, size_t length, const uint8_t* key,
                             const uint8_t* iv, void* output) {
  std::unique_ptr<EVP_CIPHER_CTX, HVEvpCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr || key == nullptr || iv == nullptr ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    ERR_clear_error();
    puts("EVP_DecryptInit_ex() failed");
    return 0;
  }
  if (length > 0 && (input == nullptr || output == nullptr)) return 0;
  uint8_t* out = static_cast<uint8_t*>(output);
  size_t written = 0;
  if (!CipherRun(ctx.get(), static_cast<const uint8_t*>(input), out, length, &written)) {
    ERR_clear_error();
    puts("EVP_DecryptUpdate() failed");
    return 0;
  }
  // Without padding the finish only fails on a partial last block.
  int n = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out + written, &n) != 1) {
    ERR_clear_error();
    puts("EVP_DecryptFinal_ex() failed");
    return 0;
  }
  written += static_cast<size_t>(n);
  if (written == 0) return 0;
  // The encryptor pads only a partial last block, so a padding is 1..15 bytes of its count.
  const uint8_t pad = out[written - 1];
  if (pad >= 1 && pad < kBlock && pad <= written) {
    bool padded = true;
    for (size_t i = written - pad; i < written; ++i) padded = padded && out[i] == pad;
    if (padded) written -= pad;
  }
  return written;
}

bool hv_sm4_key_from_password(HV_SM4_CTX* ctx, const char* password) {
  if (ctx == nullptr) return false;
  memset(ctx, 0, sizeof(*ctx));
  // The file encryptor makes a key per piece: a given password is used in place, unallocated.
  std::optional<std::string> fallback;
  if (password == nullptr) {
    fallback = HVSettings::Find(kHVSettingSm4DefaultKey);
    if (!fallback) return false;
    password = fallback->c_str();
  }
  const size_t length = strlen(password);
  // An empty text cannot be repeated into a key.
  if (length == 0) return false;
  uint8_t area[32];
  for (size_t i = 0; i < sizeof(area); ++i) {
    area[i] = static_cast<uint8_t>(password[i % length]);
  }
  hv_sm4_setkey(ctx, area, area + 16);
  OPENSSL_cleanse(area, sizeof(area));
  if (fallback) OPENSSL_cleanse(fallback->data(), fallback->size());
  return true;
}

bool hv_sm4_crypt_raw(bool encrypt, const char* password, const void* input, void* output,
                      size_t length) {
  HV_SM4_CTX ctx;
  if (!hv_sm4_key_from_password(&ctx, password)) return false;
  if (length >= HV_SM4_BLOCK_LEN && (input == nullptr || output == nullptr)) return false;
  const uint8_t* in = static_cast<const uint8_t*>(input);
  uint8_t* out = static_cast<uint8_t*>(output);
  if (encrypt) {
    hv_sm4_encrypt(&ctx, HV_SM4_ECB, in, length, out);
  } else {
    hv_sm4_decrypt(&ctx, HV_SM4_ECB, in, length, out);
  }
  OPENSSL_cleanse(&ctx, sizeof(ctx));
  return true;
}

bool hv_sm4_crypt(bool encrypt, const char* password, const void* input, size_t length,
                  void* output, size_t* out_length) {
  size_t ignored = 0;
  if (out_length == nullptr) out_length = &ignored;
  *out_length = 0;
  HV_SM4_CTX ctx;
  if (!hv_sm4_key_from_password(&ctx, password)) return false;
  if (length > 0 && input == nullptr) return false;
  static const uint8_t kNone = 0;
  const uint8_t* in = input != nullptr ? static_cast<const uint8_t*>(input) : &kNone;
  uint8_t* out = static_cast<uint8_t*>(output);
  bool ok = true;
  if (encrypt) {
    hv_sm4_encrypt_pad(&ctx, HV_SM4_ECB, in, length, out, out_length);
  } else if (output == nullptr) {
    ok = false;
  } else {
    // A wrong key or damaged data leaves no valid padding: nothing comes out.
    ok = hv_sm4_decrypt_pad(&ctx, HV_SM4_ECB, in, length, out, out_length);
    if (!ok) *out_length = 0;
  }
  OPENSSL_cleanse(&ctx, sizeof(ctx));
  return ok;
}

bool HVCrytoAlgoAES::Crypt(bool encrypt, const void* input, void* output, size_t length) {
  return EcbRun(encrypt ? encrypt_key_ : decrypt_key_, input, output, length);
}

bool HVCrytoAlgoSM4::Crypt(bool encrypt, const void* input, void* output, size_t length) {
  return hv_sm4_crypt_raw(encrypt, password_, input, output, length);
}
