// The ENGINE and EVP_CIPHER_meth interfaces are deprecated in OpenSSL 3.0; this file asks for
// the 1.1.0 API to keep them visible.
#define OPENSSL_API_COMPAT 0x10100000L

#include "core/security/hv_smx_engine.h"

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <mutex>

#include "core/runtime/hv_log.h"
#include "core/security/hv_sm4.h"
#include "core/security/hv_ssl_context.h"

namespace {

constexpr const char* kEngineId = "smxengine";
constexpr size_t kPieceLen = 2048;

struct SmxCipherData {
  uint8_t key[16];
  uint8_t iv[16];
  uint8_t reserved[16];  // the per-context data is 48 bytes
};

int hv_smx_cipher_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv,
                       int) {
  auto* data = static_cast<SmxCipherData*>(EVP_CIPHER_CTX_get_cipher_data(ctx));
  if (data == nullptr) return 0;
  if (key != nullptr) memcpy(data->key, key, 16);
  if (iv != nullptr) {
    memcpy(data->iv, iv, 16);
  } else {
    memset(data->iv, 0, 16);
  }
  return 1;
}

// Each 2048-byte piece is processed with a context set up afresh from the key and the IV given
// at init: in CBC mode every piece starts its chain from that IV.
int hv_smx_cipher_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in,
                     size_t length) {
  auto* data = static_cast<SmxCipherData*>(EVP_CIPHER_CTX_get_cipher_data(ctx));
  if (data == nullptr) return 0;
  int mode = hv_ssl_get_sm4_ecb() ? HV_SM4_ECB : HV_SM4_CBC;
  bool encrypt = EVP_CIPHER_CTX_encrypting(ctx) != 0;
  for (size_t off = 0; off < length; off += kPieceLen) {
    size_t n = length - off < kPieceLen ? length - off : kPieceLen;
    HV_SM4_CTX sm4;
    hv_sm4_setkey(&sm4, data->key, data->iv);
    if (encrypt) {
      hv_sm4_encrypt(&sm4, mode, in + off, n, out + off);
    } else {
      hv_sm4_decrypt(&sm4, mode, in + off, n, out + off);
    }
    memset(&sm4, 0, sizeof(sm4));
  }
  return 1;
}

int hv_smx_cipher_cleanup(EVP_CIPHER_CTX*) {
  return 1;
}

EVP_CIPHER* MakeCipher(unsigned long mode_flag) {
  EVP_CIPHER* c = EVP_CIPHER_meth_new(HV_SMX_CIPHER_NID, 16, 16);
  if (c == nullptr) return nullptr;
  if (EVP_CIPHER_meth_set_iv_length(c, 16) != 1 || EVP_CIPHER_meth_set_flags(c, mode_flag) != 1 ||
      EVP_CIPHER_meth_set_init(c, hv_smx_cipher_init) != 1 ||
      EVP_CIPHER_meth_set_do_cipher(c, hv_smx_cipher_do) != 1 ||
      EVP_CIPHER_meth_set_cleanup(c, hv_smx_cipher_cleanup) != 1 ||
      EVP_CIPHER_meth_set_impl_ctx_size(c, sizeof(SmxCipherData)) != 1) {
    EVP_CIPHER_meth_free(c);
    return nullptr;
  }
  return c;
}

// The two definitions live for the process; OpenSSL's name table points at them.
const EVP_CIPHER* Definition(bool ecb) {
  static EVP_CIPHER* ecb_def = MakeCipher(EVP_CIPH_ECB_MODE);
  static EVP_CIPHER* cbc_def = MakeCipher(EVP_CIPH_CBC_MODE);
  return ecb ? ecb_def : cbc_def;
}

const int kNids[] = {HV_SMX_CIPHER_NID};

int hv_smx_engine_ciphers(ENGINE*, const EVP_CIPHER** cipher, const int** nids, int) {
  if (cipher == nullptr) {
    *nids = kNids;
    return 1;
  }
  *cipher = Definition(hv_ssl_get_sm4_ecb());
  return 1;
}

int EngineNoop(ENGINE*) {
  return 1;
}

// The one reference the process keeps.
ENGINE* g_engine = nullptr;
std::mutex g_engine_mutex;

}  // namespace

bool hv_smx_engine_load() {
  ENGINE* e = ENGINE_new();
  if (e == nullptr) return false;
  const EVP_CIPHER* def = Definition(hv_ssl_get_sm4_ecb());
  if (def == nullptr || ENGINE_set_id(e, kEngineId) != 1 || ENGINE_set_name(e, kEngineId) != 1 ||
      ENGINE_set_ciphers(e, hv_smx_engine_ciphers) != 1 ||
      ENGINE_set_destroy_function(e, EngineNoop) != 1 ||
      ENGINE_set_init_function(e, EngineNoop) != 1 ||
      ENGINE_set_finish_function(e, EngineNoop) != 1 || EVP_add_cipher(def) != 1) {
    ENGINE_free(e);
    return false;
  }
  ENGINE_add(e);  // fails harmlessly when "smxengine" is listed already
  ENGINE_free(e);
  ERR_clear_error();
  return true;
}

ENGINE* hv_smx_engine_load_dynamic(const char* id) {
  ENGINE* e = ENGINE_by_id("dynamic");
  if (e == nullptr) return nullptr;
  if (ENGINE_ctrl_cmd_string(e, "SO_PATH", id, 0) != 1 ||
      ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0) != 1) {
    ENGINE_free(e);
    ERR_clear_error();
    return nullptr;
  }
  return e;
}

ENGINE* smx_engine_setup() {
  HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[sslsmx]smx_engine_setup ecb_mode=%s",
             hv_ssl_get_sm4_ecb() ? "Yes" : "No");
  hv_smx_engine_load();
  ENGINE_load_builtin_engines();
  ENGINE* e = ENGINE_by_id(kEngineId);
  if (e == nullptr) {
    ERR_clear_error();
    e = hv_smx_engine_load_dynamic(kEngineId);
  }
  if (e == nullptr) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
               "[sslsmx]smx_engine_setup error: cannot load engine '%s'", kEngineId);
    return nullptr;
  }
  if (ENGINE_set_default(e, ENGINE_METHOD_ALL) != 1) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
               "[sslsmx]smx_engine_setup error: ENGINE_set_default failed on engine '%s'",
               kEngineId);
    ERR_clear_error();
  }
  // One reference is kept for the process; later set-ups hand theirs back.
  std::lock_guard<std::mutex> lock(g_engine_mutex);
  if (g_engine == nullptr) {
    g_engine = e;
  } else {
    ENGINE_free(e);
  }
  return g_engine;
}
