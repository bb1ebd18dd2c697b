/*
 * Implements the digests, the named-digest HMAC, the random fill and the BIO clean-up over
 * OpenSSL; SM3 alone goes to the in-house hv_sm3 routines. Every digest path turns a null data
 * pointer into a zero-length input, so OpenSSL never receives null. Digest names are looked up
 * without regard to case in a fixed table of four, which also gives each digest's output length
 * for the capacity check made before any HMAC runs. Calls that take int lengths are fed in pieces
 * of 2^30 bytes.
 */
#include "core/security/hv_crypto_algo.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "core/runtime/hv_codec.h"
#include "core/runtime/hv_log.h"
#include "core/security/hv_sm3.h"

namespace {

bool Digest(const EVP_MD* md, const void* data, size_t length, uint8_t* out) {
  // A real one-byte object gives EVP_Digest a valid address; with length 0 the result is the
  // digest of empty input.
  static const uint8_t kEmpty = 0;
  if (data == nullptr) {
    data = &kEmpty;
    length = 0;
  }
  return EVP_Digest(data, length, out, nullptr, md, nullptr) == 1;
}

struct HmacDigest {
  const char* name;
  const EVP_MD* (*md)();
  int length;
};

// Each length is the digest's output size in bytes; HmacEx compares it with out_cap before running
// HMAC.
const HmacDigest kHmacDigests[] = {
    {"sha1", EVP_sha1, 20},
    {"sha256", EVP_sha256, 32},
    {"sha512", EVP_sha512, 64},
    {"md5", EVP_md5, 16},
};

const HmacDigest* FindHmacDigest(const char* name) {
  if (name == nullptr) return nullptr;
  for (const auto& d : kHmacDigests) {
    if (strcasecmp(d.name, name) == 0) return &d;
  }
  return nullptr;
}

int32_t HmacEx(const void* key, size_t key_len, const void* data, size_t data_len, uint8_t* out,
               size_t out_cap, const char* digest, bool fit) {
  const HmacDigest* d = FindHmacDigest(digest);
  if (d == nullptr || out == nullptr || static_cast<size_t>(d->length) > out_cap) return -1;
  if (key == nullptr) key_len = 0;
  // A zeroed working copy at least as long as the key and the digest: with fit the key is cut
  // or zero-padded to the digest length.
  std::vector<uint8_t> work(std::max(key_len, static_cast<size_t>(d->length)), 0);
  if (key_len > 0) memcpy(work.data(), key, key_len);
  const size_t use_len = fit ? static_cast<size_t>(d->length) : key_len;
  // HMAC takes the key length as an int.
  if (use_len > INT_MAX) return -1;
  static const uint8_t kEmpty = 0;
  if (data == nullptr) {
    data = &kEmpty;
    data_len = 0;
  }
  unsigned int out_len = 0;
  if (HMAC(d->md(), work.data(), static_cast<int>(use_len), static_cast<const uint8_t*>(data),
           data_len, out, &out_len) == nullptr) {
    return -1;
  }
  return static_cast<int32_t>(out_len);
}

}  // namespace

std::string hv_md5_hex(const void* data, size_t length) {
  // 32 hex digits plus the terminator, the 33 bytes hv_md5_hex_buf requires.
  char text[33];
  hv_md5_hex_buf(data, length, text);
  return text;
}

void hv_md5_hex_buf(const void* data, size_t length, char* out) {
  // Zeroed first and the Digest result not checked, so a failed digest comes out as 32 '0' digits.
  uint8_t md[16] = {};
  Digest(EVP_md5(), data, length, md);
  hv_hex_encode(md, out, sizeof(md), true);
}

bool hv_sha1(const void* data, size_t length, uint8_t* out) {
  if (Digest(EVP_sha1(), data, length, out)) return true;
  memset(out, 0, 20);
  return false;
}

void hv_sm3_digest(const void* data, size_t length, uint8_t* out) {
  HV_SM3_CTX ctx;
  hv_sm3_starts(&ctx);
  // The in-house SM3 takes int lengths; feed longer inputs in pieces.
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (p != nullptr && length > 0) {
    // 1 << 30 is 1073741824, which fits in an int; a null data pointer skips the loop and yields
    // the digest of nothing.
    const size_t piece = std::min(length, static_cast<size_t>(1) << 30);
    hv_sm3_update(&ctx, p, static_cast<int>(piece));
    p += piece;
    length -= piece;
  }
  hv_sm3_finish(&ctx, out);
}

int32_t hv_hmac_ex(const void* key, size_t key_len, const void* data, size_t data_len, uint8_t* out,
                   size_t out_cap, const char* digest, bool fit) {
  const int32_t result = HmacEx(key, key_len, data, data_len, out, out_cap, digest, fit);
  // Logged at trace level; -1 marks any of the failures HmacEx reports.
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[crypt]HMac result: %d", result);
  return result;
}

int32_t hv_hmac(const void* key, size_t key_len, const void* data, size_t data_len, uint8_t* out,
                size_t out_cap, const char* digest) {
  return hv_hmac_ex(key, key_len, data, data_len, out, out_cap, digest, false);
}

int32_t hv_hmac_fit(const void* key, size_t key_len, const void* data, size_t data_len,
                    uint8_t* out, size_t out_cap, const char* digest) {
  return hv_hmac_ex(key, key_len, data, data_len, out, out_cap, digest, true);
}

bool hv_random_bytes(void* buf, size_t count) {
  if (count == 0) return true;
  if (buf == nullptr) return false;
  // RAND_bytes takes an int count.
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (count > 0) {
    // When a later piece fails, the bytes of earlier pieces stay written and false is returned.
    const size_t piece = std::min(count, static_cast<size_t>(1) << 30);
    if (RAND_bytes(p, static_cast<int>(piece)) != 1) return false;
    p += piece;
    count -= piece;
  }
  return true;
}

void hv_bio_free_guard(BIO** bio) {
  if (bio == nullptr || *bio == nullptr) return;
  // BIO_CLOSE makes BIO_free_all release the BIO's memory as well; clearing the pointer afterwards
  // makes a second call do nothing.
  BIO_set_close(*bio, BIO_CLOSE);
  BIO_free_all(*bio);
  *bio = nullptr;
}
