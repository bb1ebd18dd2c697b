// The bridge between the VPN-service API and the application: notifications from worker threads
// run the application's blocks on the main queue, and the login window's results set the status
// and code that the API's hooks read.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/control/service/hvx_vpn_service.h"
#include "app/control/service/hvx_vpn_service_controller.h"
#include "client/kits/hv_notification_center.h"
#include "tests/support/hv_main_queue_test.h"

namespace {

// Parses a JSON literal for the test tables and drops the parse error, so each case depends on its
// literal being well-formed.
HVJSON J(const char* text) {
  HVJSON out;
  std::string error;
  hv_json_parse(out, text, error);
  return out;
}

// Installs a login block and a logout block that each record one entry in calls_ and check that
// they run on the main thread, so calls_ is only touched there.
class VPNServiceBridge : public hvtest::MainQueueTest {
 protected:
  void SetUp() override {
    MainQueueTest::SetUp();
    controller_ = std::make_unique<HVXVPNServiceController>();
    controller_->setVpnServiceLoginCallback([this](const HVJSON& login) {
      EXPECT_TRUE(HVDispatch::isMainThread());
      calls_.push_back("login:" + hv_json_get_str(login, "vpn_user"));
    });
    controller_->setVpnServiceLogoutCallback([this] {
      EXPECT_TRUE(HVDispatch::isMainThread());
      calls_.push_back("logout");
    });
  }
  // The controller goes first so no block can run against a half-torn-down fixture. The static
  // status and code are then put back to 0 so the next test starts from the same values.
  void TearDown() override {
    controller_.reset();
    HVXVPNServiceController::setLoginStatus(0);
    HVXVPNServiceController::setLoginErrorCode(0);
    MainQueueTest::TearDown();
  }
  // Posts from another thread, as the API's workers do.
  static void PostFromWorker(const char* name, const HVJSON& object = HVJSON()) {
    // The worker is joined before returning, so the post itself has finished while any block it
    // schedules still waits for the main queue.
    std::thread([&] { HVNotificationCenter::defaultCenter().post(name, object); }).join();
  }

  std::unique_ptr<HVXVPNServiceController> controller_;
  std::vector<std::string> calls_;
};

TEST_F(VPNServiceBridge, RequestsRunTheBlocksOnTheMainQueueOnlyForADictionary) {
  HVJSONObject login;
  login["vpn_user"] = "alice";
  // A string, an array holding a dictionary, and no object at all must each be ignored; only the
  // dictionary posted next reaches the login block.
  PostFromWorker(kHVXVPNServiceLoginNotify, HVJSON("not a dictionary"));
  PostFromWorker(kHVXVPNServiceLoginNotify, HVJSON(HVJSONArray{HVJSON(login)}));
  PostFromWorker(kHVXVPNServiceLoginNotify);
  PostFromWorker(kHVXVPNServiceLoginNotify, HVJSON(login));
  PostFromWorker(kHVXVPNServiceLogoutNotify);
  // This is checked before the main queue runs, which shows the blocks were queued rather than run
  // on the worker.
  EXPECT_TRUE(calls_.empty()) << "the blocks wait for the main queue";
  ASSERT_TRUE(RunUntil([&] { return calls_.size() >= 2; }));
  // After the two expected calls, this extra 20 ms gives any wrongly accepted login a chance to
  // show up, so the exact comparison below catches it.
  RunFor(20);
  EXPECT_EQ(calls_, (std::vector<std::string>{"login:alice", "logout"}));
}

TEST_F(VPNServiceBridge, WithoutBlocksOrAfterTheControllerWentNothingRuns) {
  // With no logout block set, the post must find nothing to run.
  controller_->setVpnServiceLogoutCallback(nullptr);
  PostFromWorker(kHVXVPNServiceLogoutNotify);
  RunFor(20);
  EXPECT_TRUE(calls_.empty());

  HVJSONObject login;
  login["vpn_user"] = "bob";
  PostFromWorker(kHVXVPNServiceLoginNotify, HVJSON(login));
  // The first login's main-queue step is already pending when the controller is destroyed, and
  // that step must not reach the block. The second post comes after no controller exists.
  controller_.reset();  // the step is queued already
  PostFromWorker(kHVXVPNServiceLoginNotify, HVJSON(login));
  RunFor(50);
  EXPECT_TRUE(calls_.empty());
}

// A nonzero errcode gives status 3 with that code. Zero, a missing object, a missing errcode entry
// or a non-dictionary all give status 2 with code 0.
TEST_F(VPNServiceBridge, LoginResultsSetStatusAndCodeForTheApiHooks) {
  struct Case {
    const char* what;
    HVJSON object;
    int status;
    int code;
  } cases[] = {
      {"failure", J(R"({"errcode": 33555656})"), 3, 33555656},
      {"success", J(R"({"errcode": 0})"), 2, 0},
      {"failure again", J(R"({"errcode": -5})"), 3, -5},
      {"no object", HVJSON(), 2, 0},
      {"no entry", J(R"({"code": 7})"), 2, 0},
      {"not a dictionary", J("[1]"), 2, 0},
  };
  for (const Case& c : cases) {
    // Presetting 1 and 99 shows that each post overwrote both values.
    HVXVPNServiceController::setLoginStatus(1);
    HVXVPNServiceController::setLoginErrorCode(99);
    // The post is made on the main thread and the results are read right after it without running
    // the queue, so the result is applied synchronously.
    HVNotificationCenter::defaultCenter().post(kHVXVPNServiceLoginResultNotify, c.object);
    EXPECT_EQ(HVXVPNServiceController::loginStatus(), static_cast<uint32_t>(c.status)) << c.what;
    EXPECT_EQ(HVXVPNServiceController::loginErrorCode(), c.code) << c.what;
    // The API hooks must report the same values as the controller's static getters.
    EXPECT_EQ(hv_vpnservice_status(), c.status) << c.what;
    EXPECT_EQ(hv_vpnservice_errcode(), c.code) << c.what;
  }
}

TEST_F(VPNServiceBridge, HooksReadWhileTheMainThreadWrites) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      const int status = hv_vpnservice_status();
      // A torn or stray value would fall outside the range 0 to 3 that the writes produce.
      EXPECT_TRUE(status >= 0 && status <= 3) << status;
      (void)hv_vpnservice_errcode();
    }
  });
  // Even i posts errcode 0, giving status 2, and odd i posts errcode i, giving status 3. The last
  // post, i = 1999, is odd, so the final status is 3.
  for (int i = 0; i < 2000; ++i) {
    HVJSONObject result;
    result["errcode"] = i % 2 == 0 ? 0 : i;
    HVNotificationCenter::defaultCenter().post(kHVXVPNServiceLoginResultNotify, HVJSON(result));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(HVXVPNServiceController::loginStatus(), 3u);
}

}  // namespace
