#pragma once
// Text helpers and digests of texts. Texts are UTF-8; "absent" is std::nullopt and differs from
// the empty text where an operation says so. Lengths and positions count UTF-16 units.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "core/runtime/hv_json.h"

class HVStringKit {
 public:
  // True when every character is a Unicode decimal digit (category Nd); "" gives true, absent
  // (or text that is not UTF-8) false.
  static bool isNumericString(const std::optional<std::string>& text);
  // MD5 of the file's bytes as 32 upper-case hex digits; "" when it cannot be read.
  static std::string md5Filepath(const std::string& path);
  // Digests of the text's bytes in upper-case hex. md5 and sha1 give "" for an absent or empty
  // text; sha256 gives the digest of no bytes for an empty text and "" for an absent one.
  static std::string md5String(const std::optional<std::string>& text);
  static std::string sha1String(const std::optional<std::string>& text);
  static std::string sha256String(const std::optional<std::string>& text);
  // Compact JSON ({"a":1}) of an object or array; none for other values.
  static std::optional<std::string> jsonEncode(const HVJSON& object);
  // The object or array a text holds; none when it holds anything else or does not parse.
  static std::optional<HVJSON> jsonDecode(const std::optional<std::string>& text);
  // True when a UTF-16 unit lies in U+4E00..U+9FA5.
  static bool containtsChinese(const std::optional<std::string>& text);
  // Percent-encodes a text for a URL (RFC 3986 fragment characters stay); a text that is
  // already escaped, or holds a broken escape, comes back unchanged; absent gives none.
  static std::optional<std::string> escapeUrlPath(const std::optional<std::string>& text);
  // The text with every byte for which keep(text, index) is false written as "%XX" (upper-case
  // hexadecimal).
  static std::string percentEncode(const std::string& text,
                                   const std::function<bool(const std::string&, size_t)>& keep);
  // When leading + trailing is below the length: the first leading units, one '*' per unit in
  // between, the last trailing units; otherwise the text unchanged.
  static std::optional<std::string> maskStringLeadingTrailing(
      const std::optional<std::string>& text, size_t leading, size_t trailing);
};
