/*
 * Keeps a random HMAC key, its hex text and the latest signature. Init makes the key and its hex
 * form, Free wipes and drops all three buffers, and SignQuery and SignParams both end in Sign,
 * which replaces the signature text on each call.
 */
#include "core/security/hv_hmac_signer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/runtime/hv_codec.h"
#include "core/runtime/hv_string_list.h"
#include "core/security/hv_crypto_algo.h"

bool HVHmacSigner::Init(uint64_t n) {
  Free();
  // Example: n = 100 gives a 32-byte key and n = 0 a 4-byte key.
  key_len_ = std::clamp<uint64_t>(n, 4, 32);
  key_.Resize(key_len_);
  if (!hv_random_bytes(key_.Data(), key_len_)) {
    Free();
    return false;
  }
  key_hex_.Resize(key_len_ * 2);
  hv_hex_encode(key_.Data(), key_hex_.Text(), key_len_, true);
  return true;
}

void HVHmacSigner::Free() {
  // Wipes the whole capacity, not just key_len_, before the buffer is released.
  if (key_.Data() != nullptr) OPENSSL_cleanse(key_.Data(), key_.Capacity());
  key_ = HVByteBuffer();
  key_hex_ = HVByteBuffer();
  signature_ = HVByteBuffer();
  key_len_ = 0;
}

int HVHmacSigner::Sign(const void* data, size_t length) {
  uint8_t mac[20] = {};
  // mac is zeroed beforehand, so an HMAC failure yields forty '0' digits.
  hv_hmac_ex(key_.Data(), key_len_, data, length, mac, sizeof(mac), "sha1", false);
  signature_.Resize(40);
  hv_hex_encode(mac, signature_.Text(), sizeof(mac), true);
  return 0;
}

void HVHmacSigner::SignParams(const HVJSON& object, const std::set<std::string>& keys) {
  std::vector<std::string> names;
  if (object.is_object()) {
    for (const auto& item : object.items()) {
      if (keys.count(item.key()) != 0) names.push_back(item.key());
    }
  }
  // Sorting puts the names in byte order whatever order the object's members had.
  std::sort(names.begin(), names.end());
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += '&';
    text += name + "=" + hv_json_get_str(object, name.c_str(), "");
  }
  Sign(text.data(), text.size());
}

void HVHmacSigner::SignQuery(const char* query, const std::set<std::string>& keys) {
  HVJSON object = HVJSON::object();
  HVStringList pieces(query, "&");
  for (uint64_t i = 0; i < pieces.Count(); ++i) {
    const std::string piece = pieces[i];
    const size_t eq = piece.find('=');
    // A repeated name keeps its last value; with no '=', substr(0, npos) makes the whole piece the
    // name.
    object[piece.substr(0, eq)] = eq == std::string::npos ? "" : piece.substr(eq + 1);
  }
  SignParams(object, keys);
}
