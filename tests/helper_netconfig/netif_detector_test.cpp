#include <gtest/gtest.h>

#include "client/kits/hv_notification_center.h"
#include "helper/netconfig/hvx_netif_detector.h"
#include "tests/helper_netconfig/netconfig_fixture.h"

namespace {

using namespace std::chrono_literals;

class NetifDetectorTest : public hvtest::MemoryStoreTest {
 protected:
  void SetUp() override {
    MemoryStoreTest::SetUp();
    token_ = HVNotificationCenter::defaultCenter().addObserver(
        HVXNetifDetector::kChangedNotification, [this](const HVNotification&) { ++posted_; });
  }
  void TearDown() override {
    HVNotificationCenter::defaultCenter().removeObserver(token_);
    MemoryStoreTest::TearDown();
  }
  // Lets the queued notices run.
  void Settle() { queue_->runFor(30ms); }

  uint64_t token_ = 0;
  int posted_ = 0;
};

TEST_F(NetifDetectorTest, ListsServicesAndPostsOnlyWhenTheListChanges) {
  store_->seed("State:/Network/Service/en0/IPv4", {{"Addresses", {"192.0.2.2"}}});
  store_->seed("State:/Network/Service/en0/DNS", HVJSON::object());
  store_->seed("State:/Network/Service/en1/IPv4", {{"Addresses", {"198.51.100.2"}}});
  store_->seed("State:/Network/Service/en1/DNS", HVJSON::object());
  store_->seed("State:/Network/Global/IPv4", {{"PrimaryService", "en0"}});
  {
    HVXNetifDetector detector;
    detector.startDetect();
    EXPECT_EQ(detector.allNetworkService(), (std::vector<std::string>{"en0", "en1"}));
    const int first = posted_;

    // An IPv4 change that keeps the set of services: flagged (for the process, never cleared),
    // nothing posted.
    store_->seed("State:/Network/Service/en1/IPv4", {{"Addresses", {"198.51.100.3"}}}, true);
    Settle();
    EXPECT_TRUE(detector.isChangedNetif());
    EXPECT_EQ(posted_, first);

    // A new service: posted once, even with a second start in between.
    detector.startDetect();
    store_->seed("State:/Network/Service/utun1/IPv4", {{"Addresses", {"203.0.113.2"}}}, true);
    Settle();
    EXPECT_EQ(posted_, first + 1);
    EXPECT_EQ(detector.allNetworkService(), (std::vector<std::string>{"en0", "en1", "utun1"}));
    EXPECT_TRUE(hvx_netif_has_service(std::string("utun1")));
    EXPECT_FALSE(hvx_netif_has_service(std::string("en9")));
    EXPECT_TRUE(hvx_netif_has_service(std::nullopt));

    // Keys that are not a service's IPv4 state are not watched.
    store_->seed("State:/Network/Service/en2/DNS", HVJSON::object(), true);
    Settle();
    EXPECT_EQ(posted_, first + 1);
    detector.stopDetect();
    store_->seed("State:/Network/Service/en3/IPv4", HVJSON::object(), true);
    Settle();
    EXPECT_EQ(posted_, first + 1);
  }
  // A new detector starts with an empty list; its first snapshot only posts when the list
  // differs from the last one seen.
  HVXNetifDetector again;
  EXPECT_TRUE(again.allNetworkService().empty());
}

}  // namespace
