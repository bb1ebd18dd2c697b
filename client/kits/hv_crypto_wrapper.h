#pragma once
// MD5 and SHA-1 of bytes as hex text.

#include <cstddef>
#include <optional>
#include <string>

#include "client/kits/hv_data_kit.h"

class HVCryptoWrapper {
 public:
  // 32 hex digits; absent bytes give "", empty bytes the digest of no bytes.
  static std::string MD5DataUppercase(const std::optional<HVData>& data, bool uppercase);
  // A null pointer or a length of 0 gives "".
  static std::string MD5BytesLengthUppercase(const void* bytes, size_t length, bool uppercase);
  static std::string SHA1BytesLengthUppercase(const void* bytes, size_t length, bool uppercase);
};
