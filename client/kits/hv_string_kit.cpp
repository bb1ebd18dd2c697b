/*
 * Provides text helpers: checks for digits and CJK characters, hex digests through OpenSSL
 * digests, JSON encoding and decoding limited to objects and arrays, percent-encoding, and masking
 * the middle of a text. escapeUrlPath() pairs the decoder and the encoder in this file. A text
 * that already decodes to something else is treated as escaped and left alone. Other text is
 * percent-encoded for a URL fragment.
 */
#include "client/kits/hv_string_kit.h"

#include <openssl/evp.h>

#include "client/kits/hv_digest.h"
#include "client/kits/hv_unicode_digits.h"
#include "client/kits/hv_utf.h"

namespace {

// Percent-decoding that fails on a broken escape or on bytes that are not UTF-8.
std::optional<std::string> RemovePercentEncoding(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int hi = i + 1 < text.size() ? hv_hex_digit(static_cast<unsigned char>(text[i + 1])) : -1;
    const int lo = i + 2 < text.size() ? hv_hex_digit(static_cast<unsigned char>(text[i + 2])) : -1;
    // A '%' without two hex digits after it, as in "100%" or "%G1", fails the whole decode. "%2F"
    // gives 2*16+15 = 0x2F, which is '/'.
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!hv_utf8_valid(out)) return std::nullopt;
  return out;
}

// RFC 3986 characters allowed in a fragment: unreserved, sub-delimiters, ':', '@', '/', '?'.
bool FragmentAllowed(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '?':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool HVStringKit::isNumericString(const std::optional<std::string>& text) {
  if (!text) return false;
  size_t pos = 0;
  while (pos < text->size()) {
    char32_t cp;
    // The loop never runs for an empty text, so "" counts as numeric.
    if (!hv_utf8_next(*text, pos, cp) || !hv_unicode_is_decimal_digit(cp)) return false;
  }
  return true;
}

std::string HVStringKit::md5Filepath(const std::string& path) {
  return hv_digest_file_hex(EVP_md5(), path.c_str(), true);
}

std::string HVStringKit::md5String(const std::optional<std::string>& text) {
  // An empty text gives "" here and in sha1String, while sha256String below hashes the empty
  // input.
  if (!text || text->empty()) return "";
  return hv_digest_hex(EVP_md5(), text->data(), text->size(), true);
}

std::string HVStringKit::sha1String(const std::optional<std::string>& text) {
  if (!text || text->empty()) return "";
  return hv_digest_hex(EVP_sha1(), text->data(), text->size(), true);
}

std::string HVStringKit::sha256String(const std::optional<std::string>& text) {
  if (!text) return "";
  return hv_digest_hex(EVP_sha256(), text->data(), text->size(), true);
}

std::optional<std::string> HVStringKit::jsonEncode(const HVJSON& object) {
  if (!object.is_object() && !object.is_array()) return std::nullopt;
  // The indent of -1 gives compact output, and invalid UTF-8 in strings is replaced instead of
  // throwing.
  return object.dump(-1, ' ', false, HVJSON::error_handler_t::replace);
}

std::optional<HVJSON> HVStringKit::jsonDecode(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  HVJSON value;
  std::string error;
  if (!hv_json_parse_text(value, *text, error)) return std::nullopt;
  if (!value.is_object() && !value.is_array()) return std::nullopt;
  return value;
}

bool HVStringKit::containtsChinese(const std::optional<std::string>& text) {
  if (!text) return false;
  for (char16_t unit : hv_utf8_to_utf16(*text)) {
    // The test runs on single UTF-16 units in the range U+4E00..U+9FA5 of the CJK Unified
    // Ideographs block, so characters outside the Basic Multilingual Plane never match.
    if (unit >= 0x4E00 && unit <= 0x9FA5) return true;
  }
  return false;
}

std::optional<std::string> HVStringKit::escapeUrlPath(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Bytes that are not UTF-8 cannot have come from decoding: they are escaped one by one.
  if (hv_utf8_valid(*text)) {
    const std::optional<std::string> plain = RemovePercentEncoding(*text);
    // "a%20b" decodes to "a b", which differs, so it is returned as given. A broken escape such as
    // "50%" also returns unchanged. "a b" decodes to itself, so it falls through to encoding and
    // becomes "a%20b".
    if (!plain || *plain != *text) return text;
  }
  return percentEncode(*text, [](const std::string& t, size_t i) {
    return FragmentAllowed(static_cast<unsigned char>(t[i]));
  });
}

std::string HVStringKit::percentEncode(
    const std::string& text, const std::function<bool(const std::string&, size_t)>& keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (keep(text, i)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // Each byte outside the kept set becomes '%' plus two upper-case hex digits; a space is
      // "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::optional<std::string> HVStringKit::maskStringLeadingTrailing(
    const std::optional<std::string>& text, size_t leading, size_t trailing) {
  if (!text) return std::nullopt;
  std::u16string units = hv_utf8_to_utf16(*text);
  // Positions count UTF-16 units. When the two ends cover the whole text, nothing is left to mask
  // and the text returns unchanged.
  if (leading > units.size() || trailing > units.size() || leading + trailing >= units.size()) {
    return text;
  }
  // "13812345678" with leading 3 and trailing 4 has 11 units, so units 3 to 6 become '*', giving
  // "138****5678".
  for (size_t i = leading; i < units.size() - trailing; ++i) units[i] = u'*';
  return hv_utf16_to_utf8(units);
}
