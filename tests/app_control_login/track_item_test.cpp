// Track items and pending portal tasks.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/control/login/hvx_auth_track_item.h"
#include "app/control/login/hvx_portal_msg_task.h"
#include "client/broker/gateway/hv_portal_broker.h"
#include "client/models/hv_auth_server_info.h"
#include "tests/support/hv_main_queue_test.h"

namespace {

TEST(AuthTrackItemTest, ItemsFromServers) {
  HVAuthServerInfo server;
  server.sub_id = 12;
  server.sub_type = 5;
  server.sub_name = "证书认证";
  EXPECT_EQ(HVXAuthTrackItem::keyWithAuth(server), "12-5");

  auto item = HVXAuthTrackItem::itemWithAuth(&server);
  EXPECT_EQ(item->key, "12-5");
  EXPECT_EQ(item->authSubID, 12);
  EXPECT_EQ(item->authSubType, 5u);
  EXPECT_EQ(item->authName, "证书认证") << "no name: the sub name";
  EXPECT_FALSE(item->username || item->password || item->emark);
  EXPECT_FALSE(item->storable || item->canResetPass || item->manualLogin);

  server.name = "";
  EXPECT_EQ(HVXAuthTrackItem::itemWithAuth(&server)->authName, "证书认证") << "an empty name too";
  server.name = "LDAP";
  EXPECT_EQ(HVXAuthTrackItem::itemWithAuth(&server)->authName, "LDAP");

  auto none = HVXAuthTrackItem::itemWithAuth(nullptr);
  EXPECT_EQ(none->key, "");
  EXPECT_EQ(none->authSubID, 0);
  EXPECT_EQ(none->authName, "");
}

class PortalMsgTaskTest : public hvtest::MainQueueTest {
 protected:
  // A request whose stream goes nowhere: only its abort matters here.
  static std::shared_ptr<HVPortalBrokerMsgReq> Request() {
    return HVPortalBrokerMsgReq::createWithStream(HVBrokerStream::createHostPort("127.0.0.1", 1));
  }
};

TEST_F(PortalMsgTaskTest, AbortReachesTheRequestOnceWhateverTheOrder) {
  HVPortalMsgTask task;
  EXPECT_FALSE(task.aborted());
  EXPECT_EQ(task.brokerRequest(), nullptr);
  task.abort();  // nothing held yet
  EXPECT_TRUE(task.aborted());

  // A request that arrives after the abort never goes out.
  auto late = Request();
  task.setBrokerRequest(late);
  EXPECT_TRUE(late->aborted());
  EXPECT_TRUE(late->stream()->aborted());
  EXPECT_EQ(task.brokerRequest(), late);

  HVPortalMsgTask held;
  auto request = Request();
  held.setBrokerRequest(request);
  EXPECT_FALSE(request->aborted());
  held.abort();
  held.abort();
  EXPECT_TRUE(request->aborted());
  EXPECT_TRUE(held.aborted());
}

// The abort from the main thread racing the attempt's thread that sets the request: whichever
// wins, the request ends aborted. Run under ThreadSanitizer too.
TEST_F(PortalMsgTaskTest, AbortRacingTheSendLetsNothingEscape) {
  for (int round = 0; round < 200; ++round) {
    HVPortalMsgTask task;
    auto request = Request();
    std::atomic<bool> go{false};
    std::thread sender([&] {
      while (!go.load()) {
      }
      task.setBrokerRequest(request);
    });
    std::thread aborter([&] {
      while (!go.load()) {
      }
      task.abort();
    });
    go = true;
    sender.join();
    aborter.join();
    ASSERT_TRUE(request->aborted()) << "round " << round;
    ASSERT_TRUE(task.aborted());
  }
}

}  // namespace
