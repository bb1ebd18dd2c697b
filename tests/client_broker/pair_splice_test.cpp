// Two pairing peers joined through the real core's splice, as the tunnel controller and the
// tunnel helper join.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/broker/hv_pair_peer.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/tunnel/hv_tap_link_pair.h"
#include "tests/support/hv_client_core.h"

// Joins two HVPairPeer ends through the running core. The first end names partner port 0 and waits
// in the core. The second names the first's opened port, and the two are spliced. Each delegate
// records every opened port and every request, so the tests read the link's life from those
// vectors, where a 0 marks a closed link. Context stages are read on the core's own thread by
// posting a task to the dock.
extern "C" void hv_test_main_setup() {
  HVLibHalvar::Install();
}

namespace {

// Keeps delegate calls in arrival order for RunUntil to poll; each new entry in opened is a new
// link state.
class SpliceRecorder : public HVPairPeerDelegate {
 public:
  void pairpeerHandleOpened(HVPairPeer&, int64_t port) override { opened.push_back(port); }
  void pairpeerHandleRequest(HVPairPeer&, const HVJSON& request) override {
    requests.push_back(request);
  }
  std::vector<int64_t> opened;
  std::vector<HVJSON> requests;
};

class PairSpliceIntegration : public hvtest::ClientCoreTest {
 protected:
  // The stage of the core's context of a local port (0 when it has none).
  static uint8_t StageOf(int64_t port) {
    // The lookup runs as a dock task so the context is read on the core's thread. The caller
    // blocks for at most five seconds, and stage stays 0 if the task has not run by then.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    uint8_t stage = 0;
    HVTapDock::PostTask(
        [&] {
          HV_TAP_CTX* ctx =
              HVTapDock::Instance()->CtxMgr().GetTap(0, static_cast<uint16_t>(port), false);
          std::lock_guard<std::mutex> lock(mu);
          stage = ctx != nullptr ? ctx->stage : 0;
          done = true;
          cv.notify_one();
        },
        false);
    std::unique_lock<std::mutex> lock(mu);
    // The predicate covers a notify that fires before the wait starts, and spurious wake-ups.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; });
    return stage;
  }
  // A first end, joined and waiting in the core.
  std::shared_ptr<HVPairPeer> First(const std::shared_ptr<SpliceRecorder>& rec) {
    auto first = HVPairPeer::create();
    first->setDelegate(rec);
    // Partner port 0 makes this end wait for a partner; its opened port is what the second end
    // must name.
    first->joinPeerName(port_, 0, "utun_control");
    EXPECT_TRUE(RunUntil([&] { return !rec->opened.empty(); }));
    EXPECT_TRUE(RunUntil([&] { return StageOf(rec->opened[0]) == HV_TAP_PAIR_WAITING; }));
    return first;
  }
};

TEST_F(PairSpliceIntegration, TwoPeersExchangeMessagesBothWays) {
  auto rec1 = std::make_shared<SpliceRecorder>();
  auto first = First(rec1);
  ASSERT_EQ(rec1->opened.size(), 1u);

  auto rec2 = std::make_shared<SpliceRecorder>();
  auto second = HVPairPeer::create();
  second->setDelegate(rec2);
  // Naming the first end's opened port as the partner selects the splice.
  second->joinPeerName(port_, rec1->opened[0], "utun_control");
  ASSERT_TRUE(RunUntil([&] { return !rec2->opened.empty(); }));
  EXPECT_GT(rec2->opened[0], 0);
  // Writing starts only once the first end's context reports the spliced stage, not merely once
  // the second end opened.
  ASSERT_TRUE(RunUntil([&] { return StageOf(rec1->opened[0]) == HV_TAP_PAIR_SPLICED; }));

  first->writeRequest(HVJSON(HVJSONObject{{"cmd", "utun_ping"}}));
  const std::string blob(40000, 'q');
  second->writeRequest(HVJSON(HVJSONObject{{"cmd", "utun_start"}, {"blob", blob}}));
  first->writeRequest(HVJSON(HVJSONObject{{"cmd", "utun_alive"}}));
  // The first end's two requests keep their order at the second end, with the 40,000-byte blob
  // crossing the other way meanwhile.
  ASSERT_TRUE(RunUntil([&] { return rec2->requests.size() == 2 && rec1->requests.size() == 1; }));
  EXPECT_EQ(hv_json_get_str(rec2->requests[0], "cmd"), "utun_ping");
  EXPECT_EQ(hv_json_get_str(rec2->requests[1], "cmd"), "utun_alive");
  EXPECT_EQ(hv_json_get_str(rec1->requests[0], "blob"), blob);

  // One end leaving closes the other's link.
  second->disconnect();
  ASSERT_TRUE(RunUntil([&] { return rec1->opened.size() == 2; }));
  EXPECT_EQ(rec1->opened[1], 0);
  // The second end's record is exactly its port followed by 0, so its link closed as well.
  EXPECT_EQ(rec2->opened, (std::vector<int64_t>{rec2->opened[0], 0}));
}

TEST_F(PairSpliceIntegration, ASecondPeerWithoutItsPartnerIsClosed) {
  auto rec = std::make_shared<SpliceRecorder>();
  auto lone = HVPairPeer::create();
  lone->setDelegate(rec);
  // Nobody waits with this source port: the handshake goes out, then the core closes.
  lone->joinPeerName(port_, 1, "utun_control");
  ASSERT_TRUE(RunUntil([&] { return rec->opened.size() == 2; }));
  EXPECT_GT(rec->opened[0], 0);
  EXPECT_EQ(rec->opened[1], 0);
  EXPECT_FALSE(lone->connected());
}

}  // namespace
