#pragma once
// HMAC-SHA1 signatures of parameter lists under a random key of 4 to 32 bytes, kept as lower-case
// hex texts. One signer belongs to one caller at a time.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_json.h"

class HVHmacSigner {
 public:
  // Key length n cut to 4..32; the key comes from OpenSSL's random generator. False when that
  // fails (the signer then has no key).
  bool Init(uint64_t n);
  void Free();
  // HMAC-SHA1 of the data with the key; the signature text becomes its 40 hex digits. Returns 0.
  int Sign(const void* data, size_t length);
  // Signs "k1=v1&k2=v2..." made of the object's members named in keys, in ascending byte order
  // of the names, each value read as text.
  void SignParams(const HVJSON& object, const std::set<std::string>& keys);
  // The same for the '&'-separated pairs of a query text (a piece without '=' has an empty
  // value; empty pieces are skipped).
  void SignQuery(const char* query, const std::set<std::string>& keys);

  uint64_t KeyLength() const { return key_len_; }
  const HVByteBuffer& Key() const { return key_; }
  const char* KeyHex() const { return key_hex_.CStr(); }
  const char* Signature() const { return signature_.CStr(); }

 private:
  uint64_t key_len_ = 0;
  HVByteBuffer key_;
  HVByteBuffer key_hex_;
  HVByteBuffer signature_;
};
