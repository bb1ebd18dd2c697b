// The whole tunnel with the kernel as judge: the driver (the real core with a session) and
// halvlink in the client's namespace behind en0; the test gateway in a second namespace on the
// far end of en0, its TUN device moved into a third that stands for the intranet (a web server
// and a DNS server). ping, curl and dig reach the intranet through utunN; other addresses stay
// on en0; after the tunnel's end nothing of it is left.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/helper_provider/intranet_fixture.h"

namespace {

// The intranet is the session's one address resource: it is what the tunnel routes.
const char kUserdata[] =
    R"({"service": [{"id": 1, "access": 1, "orig_servername": "", "orig_serverip": "203.0.113.0/24"}]})";

class TunnelEndToEndRoot : public hvtest::IntranetRootTest,
                           public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    IntranetRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartDriver("192.0.2.1", std::to_string(gateway_.Port()), {"--userdata", kUserdata});
  }

  // A 50 MB file of random bytes from the client to the intranet's web host and another back,
  // each compared by its sha256 where it lands: a lost, doubled or reordered byte shows.
  void MoveFilesEachWay() {
    const std::string up = (scratch_ / "up.bin").string();
    const std::string down = (scratch_ / "down.bin").string();
    for (const std::string& path : {up, down}) {
      ASSERT_EQ(
          hvtest::Run({"dd", "if=/dev/urandom", "of=" + path, "bs=1M", "count=50", "status=none"}),
          0);
    }
    // The far ends wait for one connection each; the near ends try until they listen. A stalled
    // transfer ends after 30 s without a byte and fails below instead of hanging the test.
    const pid_t sink = hvtest::Spawn(
        InIntranet({"socat", "-T", "30", "-u", "TCP-LISTEN:9000,bind=203.0.113.80,reuseaddr",
                    "CREATE:" + up + ".got"}),
        nullptr, hvtest::Stderr::kDiscard);
    const pid_t source = hvtest::Spawn(InIntranet({"socat", "-T", "30", "-u", "FILE:" + down,
                                                   "TCP-LISTEN:9001,bind=203.0.113.80,reuseaddr"}),
                                       nullptr, hvtest::Stderr::kDiscard);
    ASSERT_GT(sink, 0);
    ASSERT_GT(source, 0);
    const std::string retry = ",retry=400,interval=0.05";
    EXPECT_EQ(
        hvtest::Run({"socat", "-T", "30", "-u", "FILE:" + up, "TCP:203.0.113.80:9000" + retry}), 0);
    EXPECT_EQ(hvtest::Run({"socat", "-T", "30", "-u", "TCP:203.0.113.80:9001" + retry,
                           "CREATE:" + down + ".got"}),
              0);
    // The sink has its file whole once it ended.
    int status = 0;
    EXPECT_TRUE(
        hvtest::WaitFor([&] { return waitpid(sink, &status, WNOHANG) == sink; }, 60000, 20));
    hvtest::Stop(source);
    const auto sum = [](const std::string& path) {
      std::string out;
      hvtest::Run({"sha256sum", path}, &out);
      return out.substr(0, 64);
    };
    EXPECT_EQ(sum(up + ".got"), sum(up)) << "upload";
    EXPECT_EQ(sum(down + ".got"), sum(down)) << "download";
  }
};

TEST_P(TunnelEndToEndRoot, ReachesTheIntranetAndLeavesNothingBehind) {
  ASSERT_TRUE(driver_->WriteLine("start"));
  const HVJSON up = hv_json_get_obj(Event("message", 20000), "message");
  ASSERT_EQ(hv_json_get_str(up, "utun_cmd"), "utun_start") << hv_json_dump(up);
  EXPECT_EQ(hv_json_get_str(up, "utun_errcode"), "0");
  EXPECT_EQ(hv_json_get_str(up, "utun_ipv4"), "198.51.100.10");
  EXPECT_EQ(hv_json_get_str(up, "underlying_gateway"), "192.0.2.1");
  const std::string utun = hv_json_get_str(up, "ifname");
  ASSERT_EQ(utun.rfind("utun", 0), 0u) << hv_json_dump(up);

  // The intranet through the tunnel, everything else on en0.
  ExpectIntranetThrough(utun);
  MoveFilesEachWay();

  const std::string end = GetParam();
  if (end == "utun_stop") {
    EXPECT_EQ(Reply(R"({"utun_cmd": "utun_stop"})"),
              R"({"utun_cmd": "utun_stop", "utun_errcode": "0", "utun_errmsg": ""})");
    EXPECT_EQ(Event("helper_exit")["status"], 0);
  } else {
    ASSERT_TRUE(driver_->WriteLine("kill"));
    EXPECT_EQ(Event("helper_exit")["status"], -1);
    EXPECT_TRUE(syslog_.WaitFor("[keeper]the helper ended without its teardown"));
  }
  EXPECT_TRUE(Event("closed").is_object());
  // The keeper of a killed helper works on after its end: wait for it, bounded.
  EXPECT_TRUE(hvtest::WaitFor(
      [&] {
        return !hvtest::HasLink(utun) && hvtest::TaggedRouteSet().empty() &&
               hvtest::ReadFile("/etc/resolv.conf") == kResolv;
      },
      10000, 50))
      << hvtest::ReadFile("/etc/resolv.conf");
  EXPECT_EQ(hvtest::RouteDevice("203.0.113.80"), "en0");
}

INSTANTIATE_TEST_SUITE_P(Ends, TunnelEndToEndRoot, ::testing::Values("utun_stop", "kill"));

}  // namespace
