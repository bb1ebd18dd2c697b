// Text, list and dictionary reads of reply dictionaries: a value of another kind reads as
// missing.
#include <gtest/gtest.h>

#include "client/kits/hv_dictionary_kit.h"

namespace {

// Each key goes through all three reads. Text comes back only for strings, including the empty
// one; a pointer only for a list or only for an object.
TEST(DictionaryKitTest, KindedReads) {
  const HVJSON dict = HVJSON::parse(R"({"text": "t", "empty": "", "num": 5, "null": null,
                                        "list": [1], "dict": {"a": 1}})");
  struct Case {
    const char* key;
    std::optional<std::string> text;
    bool list, object;
  } cases[] = {
      {"text", "t", false, false},
      {"empty", "", false, false},
      {"num", std::nullopt, false, false},
      {"null", std::nullopt, false, false},
      {"list", std::nullopt, true, false},
      {"dict", std::nullopt, false, true},
      {"missing", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HVDictionaryKit::dictionaryStringForKey(dict, c.key), c.text) << c.key;
    EXPECT_EQ(HVDictionaryKit::dictionaryArrayForKey(dict, c.key) != nullptr, c.list) << c.key;
    EXPECT_EQ(HVDictionaryKit::dictionaryDictionaryForKey(dict, c.key) != nullptr, c.object)
        << c.key;
  }
  // The array read points into dict itself rather than at a copy.
  EXPECT_EQ(HVDictionaryKit::dictionaryArrayForKey(dict, "list"), &dict["list"]);
  // A null, an array or a string as the container reads every key as missing.
  for (const HVJSON& other : {HVJSON(), HVJSON::array({"text"}), HVJSON("text")}) {
    EXPECT_EQ(HVDictionaryKit::dictionaryStringForKey(other, "text"), std::nullopt);
    EXPECT_EQ(HVDictionaryKit::dictionaryDictionaryForKey(other, "dict"), nullptr);
  }
}

}  // namespace
