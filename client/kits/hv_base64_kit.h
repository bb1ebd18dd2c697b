#pragma once
// Base64 of texts.

#include <optional>
#include <string>

class HVBase64Kit {
 public:
  // Base64 (standard alphabet, padded, no line breaks) of the text's bytes; "" for absent or
  // empty.
  static std::string encodeString(const std::optional<std::string>& text);
  // The bytes of a Base64 text as UTF-8 text: characters outside the alphabet are skipped;
  // "" for absent or empty; none when what remains is not Base64 or the bytes are not UTF-8.
  static std::optional<std::string> decodeString(const std::optional<std::string>& text);
};
