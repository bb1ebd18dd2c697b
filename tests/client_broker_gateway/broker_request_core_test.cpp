// The socket client of raw gateway requests against the real core: its tunnel flags on the
// core's context of its connection.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "client/broker/gateway/hv_client_socket.h"
#include "core/engine/tap/hv_tap_ctx.h"
#include "core/engine/tap/hv_tap_ctx_manager.h"
#include "tests/client_broker_gateway/gateway_core_fixture.h"

namespace {

constexpr const char* kSni = "gateway.test";

class BrokerRequestIntegration : public hvtest::GatewayCoreTest {
 protected:
  void SetUp() override {
    GatewayCoreTest::SetUp();
    if (HasFatalFailure()) return;
    // The relay carries raw frames to the session's gateway.
    std::atomic<bool> set{false};
    HVLibHalvar::setVPNHostnamePortSniFixedIPCompletion(
        "127.0.0.1", Port(), kSni, false, [&](const std::optional<HVJSON>&) { set = true; });
    ASSERT_TRUE(RunUntil([&] { return set.load(); }));
  }
  void TearDown() override {
    HVPortalBroker::setTimeoutOfConnectionReadWrite(30, 30);
    GatewayCoreTest::TearDown();
  }
};

TEST_F(BrokerRequestIntegration, SocketFlagsReachTheCoresContextOfItsConnection) {
  auto socket = HVClientSocket::socketOfLocalHalvar(0x30);
  EXPECT_EQ(socket->host(), "127.0.0.1");
  EXPECT_EQ(socket->port(), std::to_string(port_));
  ASSERT_TRUE(socket->openTunnel()) << socket->lastError().description.value_or("");
  uint16_t flags = 0xFFFF;
  OnCore([&] {
    HV_TAP_CTX* ctx = HVTapDock::Instance()->CtxMgr().GetTap(0x7F000001, socket->sockname(), false);
    if (ctx != nullptr) flags = ctx->flags;
  });
  ASSERT_NE(flags, 0xFFFF) << "no context for port " << socket->sockname();
  EXPECT_NE(flags & HV_TAP_FLAG_TWOWAY, 0);
  EXPECT_EQ((flags & HV_TAP_FLAG_SSL_KIND_MASK) >> 4, 4);

  HVClientSocket elsewhere("127.0.0.1", "1", 0);
  elsewhere.updateLoopbackPort();
  EXPECT_EQ(elsewhere.port(), std::to_string(port_));
}

}  // namespace
