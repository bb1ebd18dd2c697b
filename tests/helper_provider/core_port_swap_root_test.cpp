// The provider's later connections to the core port after its listener passed the first check
// and then gave the port up to another account's: none may carry a byte of ours there.
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "helper/provider/hvx_core_port.h"
#include "tests/helper_provider/provider_fixture.h"
#include "tests/support/hv_test_other_uid.h"

namespace {

using hvtest::FakeCore;

// The provider over the recording device, with the stand-ins made by the test itself.
class CoreListenerSwapRoot : public hvtest::ProviderTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
    MemoryStoreTest::SetUp();
    SeedPrimary(HVJSON::array({"192.0.2.53"}));
    system_ = std::make_shared<hvtest::FakeTunSystem>(store_);
  }
  void TearDown() override {
    if (geteuid() != 0) return;
    other_.reset();
    ProviderTest::TearDown();
  }

  // The caller's core stops listening (its connections stay) and another account listens at
  // its port.
  void Swap() {
    ASSERT_TRUE(core_->Command("unlisten"));
    const int port = core_->port();
    other_ = std::make_unique<FakeCore>(*queue_, port, static_cast<int>(hvtest::kOtherUid));
    ASSERT_EQ(other_->port(), port);
  }

  std::unique_ptr<FakeCore> other_;
};

TEST_F(CoreListenerSwapRoot, EveryLaterConnectionToAnotherAccountsListenerCarriesNothing) {
  // Where the port changes hands: before the control link joins, before "utun_start" opens
  // the data channel, before the bring-up's report is posted.
  for (const std::string stage : {"control link", "data channel", "report"}) {
    SCOPED_TRACE(stage);
    ends_.clear();
    core_ = std::make_unique<FakeCore>(*queue_);
    ASSERT_GT(core_->port(), 0);
    ASSERT_TRUE(hvx_core_port_trusted(core_->port(), getuid()));
    provider_ = HVXUTUNProvider::create(
        [this](const std::string& reason) { ends_.push_back(reason); }, system_);
    if (stage == "control link") {
      Swap();
      provider_->connectProxyPortPeerPort(core_->port(), hvtest::kClientPort);
    } else {
      provider_->connectProxyPortPeerPort(core_->port(), hvtest::kClientPort);
      ASSERT_FALSE(core_->Next("pair").is_null());
      if (stage == "data channel") {
        Swap();
        ASSERT_TRUE(core_->Send(StartRequest()));
      } else {
        ASSERT_TRUE(core_->Send(StartRequest()));
        ASSERT_FALSE(core_->Next("ptun").is_null());
        Swap();
        ASSERT_TRUE(core_->Data({FakeCore::ReplyFrame(HandshakeReply())}));
      }
    }
    // The other account's server met the connection, and it ended without a byte.
    const HVJSON met = other_->Next("short");
    EXPECT_FALSE(met.is_null()) << "no connection ended there before its first bytes";
    EXPECT_EQ(hv_json_get_str(met, "hex"), "");
    EXPECT_TRUE(Ended());
    for (const char* kind : {"pair", "ptun", "post"}) EXPECT_FALSE(other_->Seen(kind)) << kind;
    // The client heard of no tunnel.
    EXPECT_FALSE(core_->Seen("ctl"));
    provider_.reset();
    other_.reset();
    core_.reset();
  }
}

}  // namespace
