// The core port under idle, slow and huge clients: what one client may hold (time, head bytes,
// body bytes, descriptors) is bounded, the core thread stays idle once such a client left, and
// the user's own request is still answered at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/ctx/hv_tap_port_guard.h"
#include "core/engine/ctx/hv_tap_splice_pipes.h"
#include "core/runtime/hv_settings.h"
#include "tests/engine/core_fixture.h"
#include "tests/support/hv_test_loopback.h"
#include "tests/support/hv_test_process.h"

namespace {

using hvtest::LocalClient;
using Clock = std::chrono::steady_clock;

// CPU seconds the clock has counted.
double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The process's resident set in bytes.
size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// The status line of what the core answered before it closed ("" when it answered nothing).
std::string StatusOf(LocalClient& client, int timeout_ms = 5000) {
  std::string got;
  EXPECT_TRUE(client.WaitClosed(timeout_ms, &got));
  return got.substr(0, got.find("\r\n"));
}

class CorePortLimitsIntegration : public hvtest::CoreThread {
 protected:
  void TearDown() override {
    hvtest::CoreThread::TearDown();
    for (const char* key : {kHVSettingCorePortHeadMax, kHVSettingCorePortBodyMax,
                            kHVSettingCorePortPendingMax, kHVSettingCorePortMaxConnections}) {
      HVSettings::Remove(key);
    }
  }

  // Live contexts of the core's table.
  size_t Live() {
    size_t live = 0;
    OnCore([&] { live = HVTapDock::Instance()->CtxMgr().LiveCount(); });
    return live;
  }

  // The CPU clock of the core thread.
  clockid_t CoreClock() {
    pthread_t core{};
    OnCore([&] { core = pthread_self(); });
    clockid_t clock{};
    EXPECT_EQ(pthread_getcpuclockid(core, &clock), 0);
    return clock;
  }

  // CPU seconds the core thread uses within the next window_ms (stops early at `bound`).
  double CoreCpuOver(clockid_t core, int window_ms, double bound) {
    const double start = CpuSeconds(core);
    const auto until = Clock::now() + std::chrono::milliseconds(window_ms);
    double used = 0;
    while (Clock::now() < until && used < bound) {
      hvtest::WaitFor([] { return false; }, 200, 200);  // the measuring window itself
      used = CpuSeconds(core) - start;
    }
    return used;
  }
};

// A head far past the read buffer's high mark, never finished, then the client goes: the core
// thread must not keep waking for a connection that can deliver nothing more.
TEST_F(CorePortLimitsIntegration, AClosedHugeHeadLeavesTheCoreThreadIdle) {
  // Above the buffer's mark, so that the wait for the blank line itself is what is tried.
  HVSettings::SetString(kHVSettingCorePortHeadMax, "1048576");
  const clockid_t core = CoreClock();
  {
    LocalClient client(port_);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " +
                            std::string(70 * 1024, 'a')));
  }
  EXPECT_LT(CoreCpuOver(core, 10000, 0.1), 0.1) << "the core thread kept running";
}

// Nothing, or a head that trickles in, ends ten seconds after the connection began.
TEST_F(CorePortLimitsIntegration, SilentAndTricklingClientsEndTenSecondsAfterConnecting) {
  const auto start = Clock::now();
  LocalClient silent(port_);
  LocalClient trickle(port_);
  ASSERT_TRUE(trickle.Send("GET http://example.test/ HTTP/1.1\r\nX-Slow: "));
  bool silent_closed = false;
  bool trickle_closed = false;
  auto trickle_end = start;
  auto silent_end = start;
  while (!(silent_closed && trickle_closed) && Clock::now() - start < std::chrono::seconds(20)) {
    if (!trickle_closed && trickle.WaitClosed(1000)) {
      trickle_closed = true;
      trickle_end = Clock::now();
    } else if (!trickle_closed) {
      trickle.Send("a");  // one byte a second never extends the deadline
    }
    if (!silent_closed && silent.WaitClosed(trickle_closed ? 1000 : 1)) {
      silent_closed = true;
      silent_end = Clock::now();
    }
  }
  ASSERT_TRUE(silent_closed);
  ASSERT_TRUE(trickle_closed);
  EXPECT_GE(silent_end - start, std::chrono::milliseconds(9500));
  EXPECT_GE(trickle_end - start, std::chrono::milliseconds(9500));
  EXPECT_LT(trickle_end - start, std::chrono::milliseconds(13000));
}

// Heads over the cap are answered 431; bodies a path does not take, or over the command cap,
// 413; and the bytes held for bodies still arriving have a total.
TEST_F(CorePortLimitsIntegration, HeadsAndBodiesAreCapped) {
  HVSettings::SetString(kHVSettingCorePortPendingMax, "100000");
  const std::string pad(15 * 1024, 'h');
  struct Case {
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      // No blank line yet, but already over the cap; and a whole head over it.
      {"GET /pac HTTP/1.1\r\nX-Pad: " + pad + pad, "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /pac HTTP/1.1\r\nX-Pad: " + pad + pad + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /pac HTTP/1.1\r\nX-Pad: " + pad + "\r\n\r\n", "HTTP/1.1 200 OK"},
      // The script paths take no body at all.
      {"POST /get_pac HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n", "HTTP/1.1 413 Content Too Large"},
      {"POST /pac HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", "HTTP/1.1 413 Content Too Large"},
      {"POST /get_pac HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200 OK"},
      // A command's body is capped at 1 MiB.
      {"POST /_inner/control/get_debug HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n",
       "HTTP/1.1 413 Content Too Large"},
      {"POST /_inner/control/get_debug HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    LocalClient client(port_);
    client.Send(c.request);  // the core may close before all of it was taken
    EXPECT_EQ(StatusOf(client), c.status) << c.request.substr(0, 60);
  }

  // Two bodies still arriving may not hold more than the total between them.
  LocalClient first(port_);
  ASSERT_TRUE(first.Send(
      "POST /_inner/cache/?action=set&key=a HTTP/1.1\r\nContent-Length: 60000\r\n\r\nabc"));
  ASSERT_TRUE(hvtest::WaitFor([&] {
    size_t held = 0;
    OnCore([&] { held = hv_tap_port_held_bytes(); });
    return held == 60000;
  }));
  LocalClient second(port_);
  ASSERT_TRUE(second.Send(
      "POST /_inner/cache/?action=set&key=b HTTP/1.1\r\nContent-Length: 60000\r\n\r\n"));
  EXPECT_EQ(StatusOf(second), "HTTP/1.1 503 Service Unavailable");
  ASSERT_TRUE(first.Send(std::string(60000 - 3, 'z')));
  EXPECT_EQ(StatusOf(first), "HTTP/1.1 200 OK");
  LocalClient third(port_);
  ASSERT_TRUE(third.Send("POST /_inner/cache/?action=set&key=c HTTP/1.1\r\nContent-Length: 60000"
                         "\r\n\r\n" +
                         std::string(60000, 'y')));
  EXPECT_EQ(StatusOf(third), "HTTP/1.1 200 OK");
  size_t held = 1;
  OnCore([&] { held = hv_tap_port_held_bytes(); });
  EXPECT_EQ(held, 0u);
}

// At the cap the oldest connection that has not said what it is makes room; connections that
// have are never closed for a newcomer, which is refused instead.
TEST_F(CorePortLimitsIntegration, TheConnectionCapClosesTheOldestUnclassified) {
  ASSERT_EQ(Live(), 0u);
  HVSettings::SetString(kHVSettingCorePortMaxConnections, "4");
  std::vector<std::unique_ptr<LocalClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<LocalClient>(port_));
    // Each is taken in before the next comes, so that their order is known.
    ASSERT_TRUE(hvtest::WaitFor([&] { return Live() == size_t(i + 1); }));
  }
  LocalClient user(port_);
  ASSERT_TRUE(user.Send("GET /pac HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(StatusOf(user), "HTTP/1.1 200 OK");
  EXPECT_TRUE(idle[0]->WaitClosed(5000));
  EXPECT_FALSE(idle[1]->WaitClosed(0));

  // Four SOCKS5 clients past their greeting: nothing unclassified is left to close.
  idle.clear();
  ASSERT_TRUE(hvtest::WaitFor([&] { return Live() == 0; }));
  std::vector<std::unique_ptr<LocalClient>> socks;
  for (int i = 0; i < 4; ++i) {
    socks.push_back(std::make_unique<LocalClient>(port_));
    ASSERT_TRUE(socks.back()->Send(std::string("\x05\x01\x00", 3)));
    ASSERT_EQ(socks.back()->Read(2), std::string("\x05\x00", 2));
  }
  ASSERT_EQ(Live(), 4u);
  LocalClient refused(port_);
  refused.Send("GET /pac HTTP/1.1\r\n\r\n");
  EXPECT_EQ(StatusOf(refused), "");
  for (auto& s : socks) EXPECT_FALSE(s->WaitClosed(0));
}

// Changes the process's descriptor limit for one test and puts it back.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min(soft, saved_.rlim_cur);
    setrlimit(RLIMIT_NOFILE, &low);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

class CorePortFloodIntegrationSerial : public CorePortLimitsIntegration {};

// No descriptor left for accept: the waiting client is closed and the core thread does not
// spin; once descriptors are free again, clients are served.
TEST_F(CorePortFloodIntegrationSerial, AcceptWithoutDescriptorsDoesNotSpin) {
  const clockid_t core = CoreClock();
  // Spare pipes of the relay (left by earlier tests) would be closed first and make room.
  OnCore([] { hv_tap_splice_close_spares(); });
  // A socket made now, connected once no descriptor is left.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  std::vector<int> fillers;
  double used = 0;
  {
    DescriptorLimit limit(4096);
    for (;;) {
      const int filler = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (filler < 0) break;
      fillers.push_back(filler);
    }
    sockaddr_storage ss;
    const socklen_t len = hvtest::LoopbackAddress(false, port_, &ss);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 5000), 1) << "the waiting client was never closed";
    used = CoreCpuOver(core, 1000, 0.1);
    for (int f : fillers) close(f);
  }
  close(fd);
  EXPECT_LT(used, 0.1) << "the core thread spun on accept";
  LocalClient user(port_);
  ASSERT_TRUE(user.Send("GET /pac HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(StatusOf(user), "HTTP/1.1 200 OK");
}

// 1,100 idle connections, ten endless heads and a hundred large bodies against a process of
// 1,024 descriptors: the user's own request is answered within 100 ms and memory stays bounded.
TEST_F(CorePortFloodIntegrationSerial, AFloodLeavesTheUsersRequestServed) {
  DescriptorLimit limit(1024);
  const size_t rss_before = ResidentBytes();
  int out = -1;
  int in = -1;
  const pid_t flood =
      hvtest::Spawn({"python3", std::string(HV_SOURCE_DIR) + "/tests/engine/port_flood.py",
                     std::to_string(port_), "1100", "10", "100"},
                    &out, hvtest::Stderr::kInherit, &in);
  ASSERT_GT(flood, 0);
  std::string ready;
  char c = 0;
  while (c != '\n') {
    pollfd p{out, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 120000), 1);
    ASSERT_EQ(read(out, &c, 1), 1);
    ready += c;
  }
  EXPECT_EQ(ready, "ready\n");
  size_t rss_peak = ResidentBytes();
  std::vector<Clock::duration> times;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    LocalClient user(port_);
    ASSERT_TRUE(user.Send("GET /pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string status = StatusOf(user);
    times.push_back(Clock::now() - start);
    EXPECT_EQ(status, "HTTP/1.1 200 OK") << i;
    // A starved core misses every bound; one request delayed by the machine's scheduler does not.
    EXPECT_LT(times.back(), std::chrono::seconds(1)) << i;
    rss_peak = std::max(rss_peak, ResidentBytes());
  }
  std::sort(times.begin(), times.end());
  EXPECT_LT(times[times.size() / 2], std::chrono::milliseconds(100)) << "the median request";
  EXPECT_LT(rss_peak - std::min(rss_peak, rss_before), size_t(64) << 20);
  ASSERT_EQ(write(in, "\n", 1), 1);
  hvtest::Stop(flood);
  close(out);
  close(in);
}

}  // namespace
