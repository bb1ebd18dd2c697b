/*
 * Tests the HVSettings key-value store through its static interface: string lookups with a
 * fallback, removal, reading stored text as a boolean or a number, and use from several threads at
 * once. The fixture clears the store before and after each test, so no test sees keys left by
 * another.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/runtime/hv_settings.h"

class Settings : public testing::Test {
 protected:
  void SetUp() override { HVSettings::Clear(); }
  void TearDown() override { HVSettings::Clear(); }
};

TEST_F(Settings, FallbackUntilSetThenValue) {
  EXPECT_EQ("dflt", HVSettings::GetString("k", "dflt"));
  EXPECT_FALSE(HVSettings::Find("k").has_value());
  HVSettings::SetString("k", "");
  EXPECT_EQ("", HVSettings::GetString("k", "dflt"));  // an empty value is still a value
  HVSettings::Remove("k");
  EXPECT_EQ("dflt", HVSettings::GetString("k", "dflt"));
}

TEST_F(Settings, BoolWords) {
  struct Case { const char* text; bool fallback; bool want; };
  // Words are matched without regard to case. Any other text, such as "maybe", gives back the
  // fallback, so it is tried with both fallbacks.
  const Case cases[] = {{"1", false, true},    {"TRUE", false, true}, {"on", false, true},
                        {"Yes", false, true},  {"0", true, false},    {"off", true, false},
                        {"False", true, false}, {"maybe", true, true}, {"maybe", false, false}};
  for (const auto& c : cases) {
    HVSettings::SetString("b", c.text);
    EXPECT_EQ(c.want, HVSettings::GetBool("b", c.fallback)) << c.text;
  }
}

TEST_F(Settings, Numbers) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {{"30", 30}, {"0.25", 0.25}, {"-2", -2},  {"", 7},
               {"12s", 7}, {"nan", 7},     {"1e999", 7}};
  // An unset key gives the fallback. Below, empty text, trailing characters ("12s"), "nan" and the
  // out-of-range "1e999" all give it too.
  EXPECT_EQ(HVSettings::GetNumber("n", 7), 7);
  for (const auto& c : cases) {
    HVSettings::SetString("n", c.text);
    EXPECT_EQ(HVSettings::GetNumber("n", 7), c.want) << c.text;
  }
}

TEST_F(Settings, ConcurrentWritersAndReaders) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        HVSettings::SetString("key" + std::to_string(t), std::to_string(i));
        (void)HVSettings::GetString("key" + std::to_string((t + 1) % 4), "");
      }
    });
  }
  for (auto& th : threads) th.join();
  // Only thread t writes "key" + t, and its last write is i = 499. So every key ends as "499",
  // however the reads interleave.
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ("499", HVSettings::GetString("key" + std::to_string(t), ""));
}
