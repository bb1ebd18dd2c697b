#include "core/security/hv_rsa.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/runtime/hv_log.h"
#include "core/security/hv_crypto_algo.h"

namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

struct DecoderCtxFree {
  void operator()(OSSL_DECODER_CTX* ctx) const { OSSL_DECODER_CTX_free(ctx); }
};

// OpenSSL's text for its most recent error; the queue is emptied so that old errors do not
// show up in later lines.
std::string OpenSSLError() {
  const unsigned long err = ERR_peek_last_error();
  ERR_clear_error();
  if (err == 0) return "no error reported";
  char text[256];
  ERR_error_string_n(err, text, sizeof(text));
  return text;
}

// Keys are read without a pass phrase: an encrypted block fails instead of prompting.
int NoPassphrase(char*, size_t, size_t*, const OSSL_PARAM[], void*) {
  return 0;
}

// Reads the PEM block that starts at block (its BEGIN line) as an RSA key of the given
// structure; null on failure.
EVP_PKEY* DecodeBlock(const char* block, const char* structure, int selection) {
  BIO* bio = BIO_new_mem_buf(block, -1);
  if (bio == nullptr) return nullptr;
  EVP_PKEY* pkey = nullptr;
  // The decoder tries several readers and may leave errors behind even when one succeeds; they
  // must not reach a later TLS call on this thread.
  ERR_set_mark();
  std::unique_ptr<OSSL_DECODER_CTX, DecoderCtxFree> dctx(
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "PEM", structure, "RSA", selection, nullptr, nullptr));
  if (dctx != nullptr) {
    OSSL_DECODER_CTX_set_passphrase_cb(dctx.get(), NoPassphrase, nullptr);
    if (OSSL_DECODER_from_bio(dctx.get(), bio) != 1 && pkey != nullptr) {
      EVP_PKEY_free(pkey);
      pkey = nullptr;
    }
  }
  if (pkey != nullptr)
    ERR_pop_to_mark();
  else
    ERR_clear_last_mark();
  hv_bio_free_guard(&bio);
  return pkey;
}

struct KeyForm {
  const char* marker;
  const char* structure;
  int selection;
  bool is_public;
};

const KeyForm kKeyForms[] = {
    {"-----BEGIN RSA PUBLIC KEY-----", "type-specific", EVP_PKEY_PUBLIC_KEY, true},
    {"-----BEGIN PUBLIC KEY-----", "SubjectPublicKeyInfo", EVP_PKEY_PUBLIC_KEY, true},
    {"-----BEGIN RSA PRIVATE KEY-----", "type-specific", EVP_PKEY_KEYPAIR, false},
};

// One chunk through the key: public-key encryption or private-key encryption (a PKCS#1 type 1
// signature of raw data), private-key decryption or public-key recovery.
bool InitOperation(EVP_PKEY_CTX* ctx, bool encrypt, bool is_public) {
  int ok;
  if (encrypt) {
    ok = is_public ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_sign_init(ctx);
  } else {
    ok = is_public ? EVP_PKEY_verify_recover_init(ctx) : EVP_PKEY_decrypt_init(ctx);
  }
  return ok == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
}

bool RunChunk(EVP_PKEY_CTX* ctx, bool encrypt, bool is_public, const uint8_t* in, size_t in_len,
              uint8_t* out, size_t* out_len) {
  if (encrypt) {
    return (is_public ? EVP_PKEY_encrypt(ctx, out, out_len, in, in_len)
                      : EVP_PKEY_sign(ctx, out, out_len, in, in_len)) == 1;
  }
  return (is_public ? EVP_PKEY_verify_recover(ctx, out, out_len, in, in_len)
                    : EVP_PKEY_decrypt(ctx, out, out_len, in, in_len)) == 1;
}

}  // namespace

void HVEvpPkeyFree::operator()(EVP_PKEY* key) const {
  EVP_PKEY_free(key);
}

void HVRsaKey::Load(const char* pem) {
  Free();
  if (pem == nullptr || pem[0] == '\0') return;
  const KeyForm* form = nullptr;
  const char* block = nullptr;
  for (const auto& f : kKeyForms) {
    block = strstr(pem, f.marker);
    if (block != nullptr) {
      form = &f;
      break;
    }
  }
  if (form == nullptr) {
    HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_OPS,
               "[crypto][rsa] Creating RSA failed: '%.16s...' is not a rsa key", pem);
  } else {
    rsa_.reset(DecodeBlock(block, form->structure, form->selection));
    public_ = form->is_public;
  }
  if (rsa_ == nullptr) {
    public_ = false;
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[crypto][rsa]Creating RSA failed: %s",
               OpenSSLError().c_str());
  }
}

void HVRsaKey::Free() {
  pkey_.reset();
  rsa_.reset();
  public_ = false;
}

int HVRsaKey::ModulusBytes() const {
  if (rsa_ == nullptr) return 0;
  return (EVP_PKEY_get_bits(rsa_.get()) + 7) / 8;
}

bool HVRsaKey::MakePkey() {
  if (rsa_ == nullptr || EVP_PKEY_up_ref(rsa_.get()) != 1) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[crypto][rsa]EVP_PKEY_set1_RSA() failed: %s",
               OpenSSLError().c_str());
    return false;
  }
  pkey_.reset(rsa_.get());
  return true;
}

int32_t HVRsaKey::Encrypt(const void* input, int64_t length, void* output) {
  return Run(true, static_cast<const uint8_t*>(input), length, static_cast<uint8_t*>(output));
}

int32_t HVRsaKey::Decrypt(const void* input, int64_t length, void* output) {
  return Run(false, static_cast<const uint8_t*>(input), length, static_cast<uint8_t*>(output));
}

int32_t HVRsaKey::Run(bool encrypt, const uint8_t* input, int64_t length, uint8_t* output) {
  const int64_t k = ModulusBytes();
  // PKCS#1 v1.5 needs 11 bytes of padding; a smaller modulus cannot carry any data.
  if (k <= 11) return -1;
  const int64_t in_chunk = encrypt ? k - 11 : k;
  const int64_t out_chunk = encrypt ? k : k - 11;
  if (input == nullptr || output == nullptr) {
    if (length < 0) return -1;
    const int64_t size = out_chunk * (length / in_chunk) + (length % in_chunk != 0 ? out_chunk : 0);
    return size > INT32_MAX ? -1 : static_cast<int32_t>(size);
  }
  if (length <= 0) return -1;
  const int64_t bound = out_chunk * (length / in_chunk) + (length % in_chunk != 0 ? out_chunk : 0);
  if (bound > INT32_MAX) return -1;

  const char* failed =
      encrypt ? "[crypto][rsa]Encrypting failed: %s" : "[crypto][rsa]Decrypting failed: %s";
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, rsa_.get(), nullptr));
  if (ctx == nullptr || !InitOperation(ctx.get(), encrypt, public_)) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, failed, OpenSSLError().c_str());
    return -1;
  }
  // OpenSSL wants room for a whole modulus per chunk; the caller's output is sized for what the
  // chunks give, so each chunk goes through a local block first.
  std::vector<uint8_t> block(static_cast<size_t>(k));
  int64_t written = 0;
  for (int64_t pos = 0; pos < length; pos += in_chunk) {
    const size_t in_len = static_cast<size_t>(std::min(in_chunk, length - pos));
    size_t out_len = block.size();
    if (!RunChunk(ctx.get(), encrypt, public_, input + pos, in_len, block.data(), &out_len) ||
        static_cast<int64_t>(out_len) > out_chunk) {
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, failed, OpenSSLError().c_str());
      return -1;
    }
    memcpy(output + written, block.data(), out_len);
    written += static_cast<int64_t>(out_len);
  }
  return static_cast<int32_t>(written);
}

int32_t hv_rsa_public_encrypt(const char* pem, const void* input, int64_t length, void* output) {
  HVRsaKey key;
  key.Load(pem);
  const int32_t result = key.Encrypt(input, length, output);
  key.Free();
  return result;
}

int32_t hv_rsa_decrypt(const char* pem, const void* input, int64_t length, void* output) {
  HVRsaKey key;
  key.Load(pem);
  const int32_t result = key.Decrypt(input, length, output);
  key.Free();
  return result;
}

int hv_rsa_check_key(const char* pem) {
  HVRsaKey key;
  key.Load(pem);
  key.Free();
  return 0;
}

int hv_rsa_make_pkey(const char* pem) {
  HVRsaKey key;
  key.Load(pem);
  key.MakePkey();
  key.Free();
  return 0;
}

bool hv_rsa_generate_key(HVByteBuffer& out) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (ctx == nullptr) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[crypto] Unable to create EVP_PKEY structure: %s",
               OpenSSLError().c_str());
    return false;
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[crypto] Unable to generate 2048-bit RSA key: %s",
               OpenSSLError().c_str());
    return false;
  }
  HVEvpPkeyPtr pkey(raw);
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return false;
  bool ok =
      PEM_write_bio_PKCS8PrivateKey(bio, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
      PEM_write_bio_PUBKEY(bio, pkey.get()) == 1;
  if (ok) {
    char* text = nullptr;
    const long len = BIO_get_mem_data(bio, &text);
    ok = len > 0 && text != nullptr;
    if (ok) out.Assign(text, static_cast<uint64_t>(len));
  }
  hv_bio_free_guard(&bio);
  return ok;
}
