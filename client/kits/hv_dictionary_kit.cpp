/*
 * Reads loosely typed values out of JSON objects through hv_json_find, and writes one integer back
 * as text. The integer reader switches on the JSON value's type, using ClampDouble for floats and
 * integerValueOfString for texts, so every path ends in an int64 without throwing. The typed
 * getters return either a copy or a pointer into dict.
 */
#include "client/kits/hv_dictionary_kit.h"

#include <cmath>
#include <limits>

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// NaN gives 0 and infinities clamp like the finite extremes. Anything in range is cut toward zero
// by the cast: 2.9 gives 2 and -2.9 gives -2.
int64_t ClampDouble(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; anything at or beyond it clamps.
  if (d >= 9223372036854775808.0) return kMax;
  if (d <= -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(d);
}

}  // namespace

int64_t HVDictionaryKit::integerValueOfString(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate as a negative number so that the int64 minimum fits.
  int64_t value = 0;
  bool clamped = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (clamped) continue;
    // Checks value * 10 - digit >= kMin without overflow; dividing a negative number rounds toward
    // zero, which is the rounding this bound needs. Once clamped, later digits are still consumed
    // but ignored.
    if (value < (kMin + digit) / 10) {
      clamped = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (clamped) return negative ? kMin : kMax;
  if (negative) return value;
  // Negating kMin would overflow. So "9223372036854775808", which accumulates to exactly kMin,
  // clamps to kMax, while "-9223372036854775808" was already returned unchanged above.
  return value == kMin ? kMax : -value;
}

int64_t HVDictionaryKit::dictionaryIntegerForKeyWithDefault(const HVJSON& dict,
                                                            const std::string& key, int64_t def) {
  const HVJSON* value = hv_json_find(dict, key.c_str());
  if (value == nullptr) return def;
  switch (value->type()) {
    case HVJSON::value_t::number_integer:
      return value->get_ref<const HVJSON::number_integer_t&>();
    case HVJSON::value_t::number_unsigned: {
      const uint64_t u = value->get_ref<const HVJSON::number_unsigned_t&>();
      // Unsigned values above the int64 maximum, such as 18446744073709551615, clamp to kMax.
      return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
    }
    case HVJSON::value_t::number_float:
      return ClampDouble(value->get_ref<const HVJSON::number_float_t&>());
    case HVJSON::value_t::boolean:
      return value->get_ref<const HVJSON::boolean_t&>() ? 1 : 0;
    case HVJSON::value_t::string:
      return integerValueOfString(value->get_ref<const HVJSON::string_t&>());
    default:
      return def;
  }
}

int64_t HVDictionaryKit::dictionaryIntegerForKey(const HVJSON& dict, const std::string& key) {
  return dictionaryIntegerForKeyWithDefault(dict, key, 0);
}

bool HVDictionaryKit::dictionaryEmptyForKey(const HVJSON& dict, const std::string& key) {
  const HVJSON* value = hv_json_find(dict, key.c_str());
  if (value == nullptr) return true;
  return value->is_string() && value->get_ref<const HVJSON::string_t&>().empty();
}

void HVDictionaryKit::dictionarySetStringOfIntegerForKey(HVJSON& dict, int64_t value,
                                                         const std::string& key) {
  // A non-object dict is left as it is rather than changed to another kind. An existing key is
  // overwritten.
  if (dict.is_null()) dict = HVJSON::object();
  if (!dict.is_object()) return;
  dict.get_ref<HVJSON::object_t&>()[key] = std::to_string(value);
}

std::optional<std::string> HVDictionaryKit::dictionaryStringForKey(const HVJSON& dict,
                                                                   const std::string& key) {
  const HVJSON* value = hv_json_find(dict, key.c_str());
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get_ref<const HVJSON::string_t&>();
}

// The returned pointer points into dict and stays usable only while dict lives and that entry is
// not replaced.
const HVJSON* HVDictionaryKit::dictionaryArrayForKey(const HVJSON& dict, const std::string& key) {
  const HVJSON* value = hv_json_find(dict, key.c_str());
  return value != nullptr && value->is_array() ? value : nullptr;
}

const HVJSON* HVDictionaryKit::dictionaryDictionaryForKey(const HVJSON& dict,
                                                          const std::string& key) {
  const HVJSON* value = hv_json_find(dict, key.c_str());
  return value != nullptr && value->is_object() ? value : nullptr;
}
