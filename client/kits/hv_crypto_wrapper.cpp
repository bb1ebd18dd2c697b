/*
 * Thin front ends over hv_digest_hex: they choose MD5 or SHA-1 and turn absent input into an empty
 * text before any hashing is done.
 */
#include "client/kits/hv_crypto_wrapper.h"

#include <openssl/evp.h>

#include "client/kits/hv_digest.h"

std::string HVCryptoWrapper::MD5DataUppercase(const std::optional<HVData>& data, bool uppercase) {
  // A present but empty vector is still hashed, because hv_digest_hex accepts a null data pointer
  // with length 0.
  if (!data) return "";
  return hv_digest_hex(EVP_md5(), data->data(), data->size(), uppercase);
}

std::string HVCryptoWrapper::MD5BytesLengthUppercase(const void* bytes, size_t length,
                                                     bool uppercase) {
  if (bytes == nullptr || length == 0) return "";
  return hv_digest_hex(EVP_md5(), bytes, length, uppercase);
}

std::string HVCryptoWrapper::SHA1BytesLengthUppercase(const void* bytes, size_t length,
                                                      bool uppercase) {
  if (bytes == nullptr || length == 0) return "";
  return hv_digest_hex(EVP_sha1(), bytes, length, uppercase);
}
