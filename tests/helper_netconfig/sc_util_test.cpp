/*
 * Drives the store utility against the fixture's in-memory store, whose recorded operations show
 * what each call did. Writing nil or JSON null removes a key, any other JSON value sets it, and
 * data or date values only announce the key with its old value kept. Reads answer only while a
 * session is open, and no session opens without an installed backend. Watch notices are queued to
 * the main queue and arrive only when the test runs queue_, whether the writes come from the main
 * thread or other threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "helper/netconfig/hvx_utun_sc_util.h"
#include "tests/helper_netconfig/netconfig_fixture.h"

namespace {

using hvtest::MemoryStoreTest;
using Op = HVXMemoryStore::Op;

TEST_F(MemoryStoreTest, ValuesAreSetRemovedOrOnlyAnnouncedByKind) {
  const std::string key = "State:/Network/Service/X/IPv4";
  const HVJSON before = {{"Addresses", {"203.0.113.2"}}};
  const struct {
    const char* what;
    HVXStoreValue value;
    std::optional<HVJSON> after;  // what the key reads afterwards
    const char* op;
  } cases[] = {
      {"nil removes", HVXStoreValue(), std::nullopt, "remove"},
      {"JSON null is nil", HVXStoreValue(HVJSON(nullptr)), std::nullopt, "remove"},
      {"object", HVJSON{{"a", 1}}, HVJSON{{"a", 1}}, "set"},
      {"array", HVJSON::array({"x"}), HVJSON::array({"x"}), "set"},
      {"text", HVJSON("t"), HVJSON("t"), "set"},
      {"number", HVJSON(7), HVJSON(7), "set"},
      {"boolean", HVJSON(true), HVJSON(true), "set"},
      {"data only announces", HVXStoreValue::data("\x01\x02"), before, "notify"},
      {"a date only announces", HVXStoreValue::date(1.7e9), before, "notify"},
  };
  for (const auto& c : cases) {
    // Reseeding and clearing before each case means each write must record exactly one operation.
    store_->seed(key, before);
    store_->clearOps();
    HVXUTUNSCUtil util;
    ASSERT_TRUE(util.openStore());
    util.setStoreKeyValue(key, c.value);
    util.closeStore();
    const auto ops = store_->ops();
    ASSERT_EQ(ops.size(), 1u) << c.what;
    EXPECT_EQ(ops[0].op, c.op) << c.what;
    EXPECT_EQ(ops[0].key, key) << c.what;
    // After a notify the key still reads the seeded value, and after a remove it reads nothing.
    EXPECT_EQ(store_->copyValue(key), c.after) << c.what;
  }
}

TEST_F(MemoryStoreTest, ReadsCopyPlistValuesAndGiveNilOtherwise) {
  store_->seed("k/object", {{"a", {1, 2}}});
  // A key seeded with JSON null reads as no value, the same as an absent key.
  store_->seed("k/null", nullptr);
  HVXUTUNSCUtil util;
  EXPECT_EQ(util.getStoreKey("k/object"), std::nullopt) << "no session yet";
  ASSERT_TRUE(util.openStore());
  EXPECT_TRUE(util.openStore()) << "a second open keeps the session";
  EXPECT_EQ(util.getStoreKey("k/object"), (HVJSON{{"a", {1, 2}}}));
  EXPECT_EQ(util.getStoreKey("k/null"), std::nullopt);
  EXPECT_EQ(util.getStoreKey("k/absent"), std::nullopt);
  util.closeStore();
  // Closing drops the session pointer, so the read after it answers nothing again.
  EXPECT_EQ(util.store(), nullptr);
  EXPECT_EQ(util.getStoreKey("k/object"), std::nullopt);
}

TEST_F(MemoryStoreTest, NoInstalledStoreMeansNoSessionAndNoChange) {
  // With no backend installed, opening fails and sets, removes and reads all do nothing, so the
  // fixture's store records no operation.
  HVXStoreBackend::setShared(nullptr);
  HVXUTUNSCUtil util;
  EXPECT_FALSE(util.openStore());
  util.setStoreKeyValue("k", HVJSON(1));
  util.removeStoreKey("k");
  EXPECT_EQ(util.getStoreKey("k"), std::nullopt);
  EXPECT_TRUE(store_->ops().empty());
}

TEST_F(MemoryStoreTest, WatchesHearTheirKeysOnTheMainQueue) {
  std::vector<std::string> heard;
  const uint64_t token =
      store_->addWatch({"State:/Network/Service"}, {".*/IPv4"}, [&](const HVXStoreKeys& keys) {
        EXPECT_TRUE(HVDispatch::isMainThread());
        heard.insert(heard.end(), keys.begin(), keys.end());
      });
  HVXUTUNSCUtil util;
  util.openStore();
  util.setStoreKeyValue("State:/Network/Service/A/IPv4", HVJSON::object());
  util.setStoreKeyValue("State:/Network/Service/A/DNS", HVJSON::object());
  util.setStoreKeyValue("State:/Network/Service/B/IPv4", HVXStoreValue::date(0));
  EXPECT_TRUE(heard.empty()) << "notices arrive on the main queue, not inline";
  ASSERT_TRUE(queue_->runUntil([&] { return heard.size() == 2; }, std::chrono::seconds(2)));
  EXPECT_EQ(heard, (std::vector<std::string>{"State:/Network/Service/A/IPv4",
                                             "State:/Network/Service/B/IPv4"}));
  // After removeWatch, the write to C/IPv4 adds nothing to heard.
  store_->removeWatch(token);
  util.setStoreKeyValue("State:/Network/Service/C/IPv4", HVJSON::object());
  queue_->runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(heard.size(), 2u);
}

TEST_F(MemoryStoreTest, WatchesHearWritesFromOtherThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  int heard = 0;
  // heard is a plain int because the callback runs on the main queue, and only this thread runs
  // that queue.
  const uint64_t token = store_->addWatch({}, {"Setup:/T/.*"},
                                          [&](const HVXStoreKeys& keys) { heard += keys.size(); });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        HVXUTUNSCUtil util;
        util.openStore();
        util.setStoreKeyValue("Setup:/T/" + std::to_string(t), HVJSON(i));
        // Each writer also sets the route config singleton's value for its own utun name, so that
        // object is written from four threads at once.
        HVXRouteConfig::getInstance().setUtunNameIncludesSha1("utun" + std::to_string(t),
                                                              std::to_string(i));
        util.closeStore();
      }
    });
  }
  for (auto& w : writers) w.join();
  // Every write is announced, 4 × 50 = 200 keys, and each key ends at the last value written, 49.
  ASSERT_TRUE(queue_->runUntil([&] { return heard == kThreads * kEach; }, std::chrono::seconds(5)));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(store_->copyValue("Setup:/T/" + std::to_string(t)), HVJSON(kEach - 1));
    EXPECT_EQ(HVXRouteConfig::getInstance().getRoutes4Sha1WithUtunName("utun" + std::to_string(t)),
              std::to_string(kEach - 1));
  }
  store_->removeWatch(token);
}

}  // namespace
