/*
 * Decodes and encodes UTF-8 by hand and converts between UTF-8 and UTF-16. hv_utf8_next is the one
 * strict decoder: hv_utf8_valid loops over it and stops at the first failure, while
 * hv_utf8_to_utf16 loops over it and turns each rejected byte into U+FFFD before moving on by one
 * byte. hv_utf16_to_utf8 joins surrogate pairs and passes each code point to hv_utf8_append.
 * hv_trim_space is a separate ASCII-only trim.
 */
#include "client/kits/hv_utf.h"

#include <cctype>
#include <cstdint>

// The lead byte picks the sequence length, the payload bits it contributes and the smallest code
// point that length may encode. pos moves only on success, so every failure leaves it where it
// was.
bool hv_utf8_next(std::string_view text, size_t& pos, char32_t& cp) {
  if (pos >= text.size()) return false;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t b0 = byte(pos);
  size_t len;
  char32_t value;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    ++pos;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    // Example: 0xC3 0xA9 starts with value 0x03; the loop makes (0x03 << 6) | 0x29 = 0xE9, which
    // is at least 0x80, so cp is U+00E9.
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    // Continuation bytes (0x80..0xBF) and 0xF8..0xFF cannot start a sequence.
    return false;
  }
  // A sequence cut off by the end of the text fails instead of reading past it.
  if (pos + len > text.size()) return false;
  for (size_t i = 1; i < len; ++i) {
    const uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return false;
    value = (value << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (0xC0 0x80 decodes to 0, below 0x80), values above U+10FFFF and UTF-16
  // surrogate values.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  cp = value;
  pos += len;
  return true;
}

bool hv_utf8_valid(std::string_view text) {
  size_t pos = 0;
  char32_t cp;
  while (pos < text.size()) {
    if (!hv_utf8_next(text, pos, cp)) return false;
  }
  return true;
}

// Writes one to four bytes by range and does not check cp; a value above U+10FFFF or a surrogate
// is written as it is.
void hv_utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u16string hv_utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // A byte never yields more than one UTF-16 unit (four bytes give two), so the byte count is an
  // upper bound.
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp;
    if (!hv_utf8_next(text, pos, cp)) {
      cp = 0xFFFD;
      // Skips exactly one byte, so each bad byte gives one U+FFFD and decoding picks up again at
      // the next byte.
      ++pos;
    }
    // Example: U+1F600 minus 0x10000 is 0xF600; its high ten bits 0x3D give 0xD83D and its low ten
    // bits 0x200 give 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string hv_utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // A high surrogate is joined only when a low surrogate follows it directly; the pair takes
    // both units, so i moves one extra step.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A high surrogate without a following low one, or a low surrogate on its own, becomes
      // U+FFFD.
      cp = 0xFFFD;
    }
    hv_utf8_append(out, cp);
  }
  return out;
}

std::string hv_trim_space(const std::string& text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}
