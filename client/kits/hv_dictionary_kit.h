#pragma once
// Lenient reads of reply dictionaries (JSON objects): a value that has an integer value counts
// whatever its JSON type, and nothing here throws on data from a peer.

#include <cstdint>
#include <optional>
#include <string>

#include "core/runtime/hv_json.h"

class HVDictionaryKit {
 public:
  // The integer value of dict[key]: numbers (fractions cut toward zero), booleans 1 / 0, and
  // texts read as a decimal integer after leading blanks, with an optional sign, up to the
  // first other character ("12abc" is 12, "abc" and "0x10" are 0); out-of-range values clamp to
  // the int64 range. A missing key, a null, an array, an object, or a dict that is not an
  // object give the default.
  static int64_t dictionaryIntegerForKeyWithDefault(const HVJSON& dict, const std::string& key,
                                                    int64_t def);
  static int64_t dictionaryIntegerForKey(const HVJSON& dict, const std::string& key);
  // True when the key is missing or its value is the empty text; null, 0, [] and {} are not
  // empty.
  static bool dictionaryEmptyForKey(const HVJSON& dict, const std::string& key);
  // Stores the integer as decimal text. A null dict becomes an object; any other non-object is
  // left alone.
  static void dictionarySetStringOfIntegerForKey(HVJSON& dict, int64_t value,
                                                 const std::string& key);

  // The text at key; none when the key is missing or holds a value of another kind (a number
  // is not a text here: a model field that expects a text treats it as missing).
  static std::optional<std::string> dictionaryStringForKey(const HVJSON& dict,
                                                           const std::string& key);
  // The list (dictionary) at key, borrowed from dict; null when the key is missing or holds a
  // value of another kind.
  static const HVJSON* dictionaryArrayForKey(const HVJSON& dict, const std::string& key);
  static const HVJSON* dictionaryDictionaryForKey(const HVJSON& dict, const std::string& key);

  // The integer value of a text as dictionaryIntegerForKeyWithDefault reads it.
  static int64_t integerValueOfString(const std::string& text);
};
