#include "client/kits/hv_base64_kit.h"

#include <cstdint>

#include "client/kits/hv_utf.h"
#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"

namespace {

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes after dropping every character outside the alphabet; '=' only at the end, at most
// two of them, and data and padding must make whole groups of four (padding is required).
std::optional<std::string> Decode(const std::string& text) {
  std::string digits;
  size_t pad = 0;
  for (char c : text) {
    if (c == '=') {
      ++pad;
    } else if (Sextet(c) >= 0) {
      if (pad > 0) return std::nullopt;  // data after padding
      digits.push_back(c);
    }
  }
  if (pad > 2 || (digits.size() + pad) % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(digits.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : digits) {
    acc = (acc << 6) | static_cast<uint32_t>(Sextet(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::string HVBase64Kit::encodeString(const std::optional<std::string>& text) {
  if (!text || text->empty()) return "";
  HVByteBuffer buf;
  hv_base64_encode(buf, text->data(), text->size());
  return std::string(reinterpret_cast<const char*>(buf.Data()), buf.Length());
}

std::optional<std::string> HVBase64Kit::decodeString(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::string();
  std::optional<std::string> bytes = Decode(*text);
  if (!bytes || !hv_utf8_valid(*bytes)) return std::nullopt;
  return bytes;
}
