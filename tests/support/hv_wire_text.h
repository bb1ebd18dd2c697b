#pragma once
// Bytes for scripted peers: a 4-byte big-endian length before a text, and lower-case hex (the
// form the python peers take their bytes in).

#include <cstdint>
#include <string>

namespace hvtest {

inline std::string LengthPrefixed(const std::string& text) {
  const auto n = static_cast<uint32_t>(text.size());
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  return out + text;
}

inline std::string HexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

}  // namespace hvtest
