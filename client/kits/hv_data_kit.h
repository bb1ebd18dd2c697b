#pragma once
// Hex and byte conversions of the application side.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Bytes as the application side passes them around.
using HVData = std::vector<uint8_t>;

class HVDataKit {
 public:
  // length / 2 bytes (length in UTF-16 units; an odd last character has no partner): each pair
  // of characters read as a base-16 number, either case; reading a pair stops at its first
  // character that is not a hex digit (so "z1" gives 0 and "1z" gives 1). Only the low 8 bits of
  // each UTF-16 unit are looked at. An absent text gives no bytes.
  static HVData dataWithHexString(const std::optional<std::string>& text);
  // Two lower-case hex digits per byte; with gap, one space before every byte after the first.
  static std::string hexStringByDataGap(const HVData& data, bool gap);
  // The bytes decoded as GB 18030 and re-encoded as UTF-8; none when they do not decode.
  static std::optional<std::string> utf8WithGBKData(const HVData& data);

  // The UTF-8 bytes of a text, and a text from bytes (none when they are not valid UTF-8).
  static HVData dataFromString(const std::string& text);
  static std::optional<std::string> stringFromData(const HVData& data);
};
