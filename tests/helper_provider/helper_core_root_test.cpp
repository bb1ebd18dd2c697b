// halvlink under the tunnel controller's driver (tests/helper): the real core's port, its
// pairing splice and its access rule between them, in network and mount namespaces of the test.
#include <gtest/gtest.h>

#include <string>

#include "tests/helper_provider/driver_fixture.h"

namespace {

class HelperCoreRoot : public hvtest::DriverRootTest {
 protected:
  void SetUp() override {
    DriverRootTest::SetUp();
    // A skipped or fatally failed base setup returns here, so StartDriver never runs in an
    // environment that was only half built.
    if (IsSkipped() || HasFatalFailure()) return;
    StartDriver("192.0.2.80", "443");
  }
};

TEST_F(HelperCoreRoot, ControlLinkThroughTheCoresSplice) {
  // Replies are compared as exact text, so field order and spacing matter. Ping and stop carry
  // errcode as the string "0". With no tunnel brought up, utun_alive answers with the number -1.
  EXPECT_EQ(Reply(R"({"utun_cmd": "utun_ping"})"),
            R"({"utun_cmd": "utun_ping", "utun_errcode": "0", "utun_errmsg": ""})");
  EXPECT_EQ(Reply(R"({"utun_cmd": "utun_alive"})"),
            R"({"utun_cmd": "utun_alive", "utun_errcode": -1, "utun_errmsg": "utun error"})");
  EXPECT_EQ(Reply(R"({"utun_cmd": "utun_stop"})"),
            R"({"utun_cmd": "utun_stop", "utun_errcode": "0", "utun_errmsg": ""})");
  EXPECT_TRUE(Event("closed").is_object());
  EXPECT_EQ(Event("helper_exit")["status"], 0);
  EXPECT_TRUE(syslog_.WaitFor("[info ][utun]halvlink quit: Peer connection broken"));
  // An ordered stop exits with status 0 and writes no "[keeper]" line. Compare the killed case
  // below, which does.
  EXPECT_FALSE(syslog_.Contains("[keeper]"));
}

TEST_F(HelperCoreRoot, KilledHelperClosesTheLinkAndLeavesNothing) {
  ASSERT_EQ(Reply(R"({"utun_cmd": "utun_ping"})"),
            R"({"utun_cmd": "utun_ping", "utun_errcode": "0", "utun_errmsg": ""})");
  // After the kill the exit status is -1. The keeper then reports the missing teardown, yet no
  // tagged route remains and the resolver file is back to kResolv.
  ASSERT_TRUE(driver_->WriteLine("kill"));
  EXPECT_EQ(Event("helper_exit")["status"], -1);
  EXPECT_TRUE(Event("closed").is_object());
  EXPECT_TRUE(syslog_.WaitFor("[keeper]the helper ended without its teardown"));
  EXPECT_TRUE(hvtest::TaggedRouteSet().empty());
  EXPECT_EQ(hvtest::ReadFile("/etc/resolv.conf"), kResolv);
}

}  // namespace
