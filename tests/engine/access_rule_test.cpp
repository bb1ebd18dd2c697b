// The core port's access rule, as root: a connection opened by another user is refused for every
// privileged kind, while the same bytes from our own user are served; the local proxies stay
// open to every user.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/engine/tap/hv_tap_ctx_manager.h"
#include "tests/engine/core_fixture.h"
#include "tests/engine/engine_test_util.h"
#include "tests/support/hv_test_other_uid.h"
#include "tests/support/hv_test_process.h"

namespace {

using hvtest::Catcher;
using hvtest::Framed;
using hvtest::LocalClient;
using hvtest::WaitFor;

class HubAccessRoot : public hvtest::CoreThread {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to open a connection as another user";
    CoreThread::SetUp();
  }
  void TearDown() override {
    if (geteuid() == 0) CoreThread::TearDown();
  }
  hvtest::SlotFactories Handlers() override { return hvtest::CatcherSlots(); }
};

TEST_F(HubAccessRoot, AnotherUserIsRefusedEveryPrivilegedKindThatOurOwnUserIsServed) {
  hvtest::LogCapture log;
  const std::string frame = Framed("{\"peer_port\": 0}");
  struct Case {
    const char* name;
    std::string bytes;
    HVDockSlot slot;
    bool ipv6;
  } cases[] = {
      {"PMSG", "PMSG" + frame, HVDockSlot::kMsg, false},
      {"PTUN", "PTUN" + frame, HVDockSlot::kNC, false},
      {"PAIR", "PAIR" + frame, HVDockSlot::kLinkPair, false},
      {"QDNS", "QDNS" + frame, HVDockSlot::kUDPGateway, false},
      {"JRPC", "JRPC" + frame, HVDockSlot::kJRPC, false},
      {"JRPC over IPv6", "JRPC" + frame, HVDockSlot::kJRPC, true},
      {"relayed frame", std::string("\x02\x00\x02\x03\x00\x00\x00\x04", 8), HVDockSlot::kRelay,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Catcher* catcher = Get<Catcher>(c.slot);
    const size_t before = catcher->Seen().size();
    const size_t refusals = log.Lines("Refused").size();
    hvtest::OtherUidClient other;
    ASSERT_TRUE(other.Start(port_, c.bytes, 5000, c.ipv6));
    const hvtest::OtherUidResult result = other.Finish();
    EXPECT_EQ(result.status, 0) << "the core closes the connection";
    EXPECT_TRUE(result.received.empty());
    EXPECT_EQ(catcher->Seen().size(), before);
    EXPECT_EQ(log.Lines("Refused").size(), refusals + 1);
    EXPECT_FALSE(log.Lines("uid 65534").empty());

    LocalClient own(port_, c.ipv6);
    ASSERT_TRUE(own.Send(c.bytes));
    EXPECT_TRUE(WaitFor([&] { return catcher->Seen().size() == before + 1; }));
  }
}

TEST_F(HubAccessRoot, TheTrustedProxyPrefaceIsOursButTheProxiesAreEveryonesToo) {
  hvtest::OtherUidClient preface;
  ASSERT_TRUE(preface.Start(port_, "TPCONN\r\n\r\n", 5000));
  const hvtest::OtherUidResult refused = preface.Finish();
  EXPECT_EQ(refused.status, 0);
  EXPECT_TRUE(refused.received.empty());

  LocalClient own(port_);
  ASSERT_TRUE(own.Send("TPCONN\r\n\r\n"));
  EXPECT_EQ(own.Read(14), "TPCONN/1.0 200");

  // A SOCKS5 greeting from any user is answered.
  hvtest::OtherUidClient socks;
  ASSERT_TRUE(socks.Start(port_, std::string("\x05\x01\x00", 3), 300));
  EXPECT_EQ(socks.Finish().received, std::string("\x05\x00", 2));
}

}  // namespace
