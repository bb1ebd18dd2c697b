#pragma once
// UTF-8 and UTF-16 conversions for the kits: the kits' texts are UTF-8 std::strings, while
// several operations count or inspect UTF-16 units as the application's texts always did.

#include <cstddef>
#include <string>
#include <string_view>

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. "" is valid.
bool hv_utf8_valid(std::string_view text);
// Decodes the code point at pos and moves pos past it; false (pos unchanged) at the end or at
// a byte that does not start a valid sequence.
bool hv_utf8_next(std::string_view text, size_t& pos, char32_t& cp);
// Each invalid byte becomes U+FFFD.
std::u16string hv_utf8_to_utf16(std::string_view text);
// A lone surrogate becomes U+FFFD.
std::string hv_utf16_to_utf8(std::u16string_view text);
// Appends the UTF-8 form of cp.
void hv_utf8_append(std::string& out, char32_t cp);

// The value of an ASCII hex digit, or -1.
inline int hv_hex_digit(unsigned c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}
// The text without ASCII white space at both ends.
std::string hv_trim_space(const std::string& text);
