/*
 * Checks the dictionary, array, REST reply, application log and notification center helpers
 * against hand-built JSON and observers. The integer reads are lenient: numbers, booleans and
 * numeric text convert, clamped to the int64 range, while null, containers and missing keys fall
 * back to the default. The log test needs a sink before any line is kept. The notification tests
 * cover delivery order by name, an observer registered for every name, removal by token, and
 * removal blocking until a call on another thread returns.
 */
#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "client/kits/hv_app_log.h"
#include "client/kits/hv_array_kit.h"
#include "client/kits/hv_dictionary_kit.h"
#include "client/kits/hv_notification_center.h"
#include "client/kits/hv_rest_rsp.h"

namespace {

// The clamping targets for values outside the int64 range.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Floats truncate toward zero (3.9 gives 3, -3.9 gives -3). Text reads a decimal prefix after
// leading blanks and one sign: "42x" gives 42, "0x10" stops after the 0, and a blank after the
// sign gives 0. Out-of-range numbers and text clamp to kMax or kMin. null, arrays, objects and
// missing keys take the default, but false gives 0.
TEST(DictionaryKitTest, IntegerReadIsLenient) {
  const HVJSON dict = HVJSON::parse(R"({
    "int": 8443, "neg": -7, "float": 3.9, "negfloat": -3.9, "huge": 1e300, "nan_text": "nan",
    "big_unsigned": 18446744073709551615, "true": true, "false": false, "null": null,
    "text": "8443", "blanks": " \t\n 42x", "plus": "+5", "minus": "-12abc", "hex": "0x10",
    "letters": "abc", "empty": "", "overflow": "99999999999999999999",
    "underflow": "-99999999999999999999", "min": "-9223372036854775808",
    "arr": [1], "obj": {"a": 1}, "space_sign": "- 5", "fullwidth": "\uFF11"
  })");
  struct Case {
    const char* key;
    int64_t want;
  } cases[] = {
      {"int", 8443},
      {"neg", -7},
      {"float", 3},
      {"negfloat", -3},
      {"huge", kMax},
      {"nan_text", 0},
      {"big_unsigned", kMax},
      {"true", 1},
      {"false", 0},
      {"null", 443},
      {"text", 8443},
      {"blanks", 42},
      {"plus", 5},
      {"minus", -12},
      {"hex", 0},
      {"letters", 0},
      {"empty", 0},
      {"overflow", kMax},
      {"underflow", kMin},
      {"min", kMin},
      {"arr", 443},
      {"obj", 443},
      {"missing", 443},
      {"space_sign", 0},
      {"fullwidth", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HVDictionaryKit::dictionaryIntegerForKeyWithDefault(dict, c.key, 443), c.want)
        << c.key;
  }
  // The form without a default uses 0. A container that is not an object, or a null one, reads
  // every key as missing.
  EXPECT_EQ(HVDictionaryKit::dictionaryIntegerForKey(dict, "missing"), 0);
  EXPECT_EQ(HVDictionaryKit::dictionaryIntegerForKey(HVJSON::array({1}), "0"), 0);
  EXPECT_EQ(HVDictionaryKit::dictionaryIntegerForKeyWithDefault(HVJSON(), "a", 9), 9);
}

// Only an empty string or a missing key counts as empty; a blank, 0, null, an empty container or
// false do not. A non-object container counts as empty for any key.
TEST(DictionaryKitTest, EmptyForKey) {
  const HVJSON dict = HVJSON::parse(
      R"({"empty": "", "blank": " ", "zero": 0, "null": null, "arr": [], "obj": {}, "f": false})");
  struct Case {
    const char* key;
    bool empty;
  } cases[] = {{"empty", true}, {"missing", true}, {"blank", false}, {"zero", false},
               {"null", false}, {"arr", false},    {"obj", false},   {"f", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(HVDictionaryKit::dictionaryEmptyForKey(dict, c.key), c.empty) << c.key;
  }
  EXPECT_TRUE(HVDictionaryKit::dictionaryEmptyForKey(HVJSON("text"), "a"));
}

// The default-constructed (null) value becomes an object holding the decimal text. An array is
// left untouched.
TEST(DictionaryKitTest, SetStringOfInteger) {
  HVJSON dict;
  HVDictionaryKit::dictionarySetStringOfIntegerForKey(dict, -42, "port");
  HVDictionaryKit::dictionarySetStringOfIntegerForKey(dict, kMax, "max");
  EXPECT_EQ(dict, HVJSON({{"port", "-42"}, {"max", "9223372036854775807"}}));
  HVJSON list = HVJSON::array();
  HVDictionaryKit::dictionarySetStringOfIntegerForKey(list, 1, "a");
  EXPECT_EQ(list, HVJSON::array());
}

// The first matching index is returned, so the duplicated "c" gives 2.
TEST(ArrayKitTest, IndexOfAndFilter) {
  const std::vector<std::string> texts = {"a", "b", "c", "c"};
  EXPECT_EQ(HVArrayKit::indexOfInArray(std::string("c"), texts), 2);
  EXPECT_EQ(HVArrayKit::indexOfInArray(std::string("z"), texts), HVArrayKit::kNotFound);
  EXPECT_EQ(HVArrayKit::indexOfInArray(std::string("a"), std::vector<std::string>()),
            HVArrayKit::kNotFound);

  auto one = std::make_shared<int>(1);
  const std::vector<std::shared_ptr<int>> shared = {std::make_shared<int>(0), nullptr, one};
  EXPECT_EQ(HVArrayKit::indexOfInArray(one, shared), 2);
  // A different pointer with an equal pointee still matches, and a null pointer matches the null
  // entry.
  EXPECT_EQ(HVArrayKit::indexOfInArray(std::make_shared<int>(1), shared), 2);  // equal value
  EXPECT_EQ(HVArrayKit::indexOfInArray(std::shared_ptr<int>(), shared), 1);

  const HVJSON arr = HVJSON::parse(R"([1, "x", {"a": 1}, "x"])");
  EXPECT_EQ(HVArrayKit::indexOfInArray(HVJSON("x"), arr), 1);
  EXPECT_EQ(HVArrayKit::indexOfInArray(HVJSON({{"a", 1}}), arr), 2);
  // A JSON value that is not an array gives kNotFound.
  EXPECT_EQ(HVArrayKit::indexOfInArray(HVJSON("x"), HVJSON("x")), HVArrayKit::kNotFound);

  const std::vector<int> numbers = {5, 2, 8, 1};
  // The filter keeps the kept elements in their original order.
  EXPECT_EQ(HVArrayKit::filteredArrayUsingBlock<int>(numbers, [](const int& v) { return v > 2; }),
            (std::vector<int>{5, 8}));
}

// A fresh reply reads status 404 and empty message. From a dictionary, the status text "200" reads
// as a number. A null dictionary, or values of the wrong kind, read as 0 and an empty optional.
TEST(RESTRspTest, DefaultsAndDictionary) {
  HVRESTRsp fresh;
  EXPECT_EQ(fresh.status(), 404);
  EXPECT_EQ(fresh.message(), "");
  const HVJSON dict = HVJSON::parse(R"({"status": "200", "message": "ok"})");
  HVRESTRsp read(&dict);
  EXPECT_EQ(read.status(), 200);
  EXPECT_EQ(read.message(), "ok");
  HVRESTRsp none(nullptr);
  EXPECT_EQ(none.status(), 0);
  EXPECT_EQ(none.message(), std::nullopt);
  const HVJSON odd = HVJSON::parse(R"({"status": [1], "message": 5})");
  HVRESTRsp odd_rsp(&odd);
  EXPECT_EQ(odd_rsp.status(), 0);
  EXPECT_EQ(odd_rsp.message(), std::nullopt);
}

// The sink is a plain function taking a pointer and a length, so lines are stored in a global.
std::vector<std::string> g_lines;
void Collect(const char* line, size_t length) {
  g_lines.emplace_back(line, length);
}

TEST(AppLogTest, LinesCarryATwelveHourStampAndNeedASink) {
  g_lines.clear();
  // With no sink set, the line is dropped.
  HVLog(2, "[trace][vpncli]dropped %d", 1);
  EXPECT_TRUE(g_lines.empty());
  HVLogSetSink(&Collect);
  HVLog(2, "[trace][vpncli]HVSessionCallback %s, %s", "session_status", "{}");
  // A 20000-character message is not cut. With no level prefix, the line is the 10-character
  // "[hh:mm:ss]" stamp followed by the message.
  HVLog(4, "%s", std::string(20000, 'x').c_str());
  // Clearing the sink stops later logging from appending to g_lines.
  HVLogSetSink(nullptr);
  ASSERT_EQ(g_lines.size(), 2u);
  const std::regex form(
      R"(\[(0[1-9]|1[0-2]):[0-5][0-9]:[0-5][0-9]\]\[trace\]\[vpncli\]HVSessionCallback session_status, \{\})");
  EXPECT_TRUE(std::regex_match(g_lines[0], form)) << g_lines[0];
  EXPECT_EQ(g_lines[1].size(), 10u + 20000u);
}

TEST(NotificationCenterTest, ObserversByNameInOrderOnThePostingThread) {
  HVNotificationCenter center;
  std::vector<std::string> seen;
  const auto poster = std::this_thread::get_id();
  // The "topic" observers run in registration order on the posting thread. The "" observer
  // receives every name at its own place in that order, and "other" is not called.
  const uint64_t a = center.addObserver("topic", [&](const HVNotification& n) {
    EXPECT_EQ(std::this_thread::get_id(), poster);
    seen.push_back("a:" + n.object.value("topic", ""));
  });
  center.addObserver("other", [&](const HVNotification&) { seen.push_back("other"); });
  center.addObserver("", [&](const HVNotification& n) { seen.push_back("all:" + n.name); });
  center.addObserver("topic", [&](const HVNotification&) { seen.push_back("b"); });
  center.post("topic", HVJSON({{"topic", "session_status"}, {"content", HVJSON::object()}}));
  EXPECT_EQ(seen, (std::vector<std::string>{"a:session_status", "all:topic", "b"}));
  seen.clear();
  center.removeObserver(a);
  // Removing the same token twice is harmless; the second post carries no object.
  center.removeObserver(a);
  center.post("topic");
  EXPECT_EQ(seen, (std::vector<std::string>{"all:topic", "b"}));
}

TEST(NotificationCenterTest, RemovalWaitsForACallOnAnotherThread) {
  HVNotificationCenter center;
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  // The observer spins inside its call until release is set. The remover starts while the call is
  // running and must not return before finished is set.
  const uint64_t token = center.addObserver("n", [&](const HVNotification&) {
    inside = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread poster([&] { center.post("n"); });
  while (!inside) std::this_thread::yield();
  std::thread remover([&] {
    center.removeObserver(token);
    EXPECT_TRUE(finished.load());  // removal returned only after the running call ended
  });
  release = true;
  poster.join();
  remover.join();
  // An observer may remove itself from inside its call.
  uint64_t self = 0;
  int calls = 0;
  self = center.addObserver("n", [&](const HVNotification&) {
    ++calls;
    center.removeObserver(self);
  });
  center.post("n");
  center.post("n");
  EXPECT_EQ(calls, 1);
}

}  // namespace
