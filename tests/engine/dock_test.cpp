// The tap dock: handler order, posted actions and tasks, readiness polling, the core port,
// prepared tunnel options, the 1-second timer and the DNS servers of the core's DNS base.

#include <arpa/inet.h>
#include <event2/dns.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/runtime/hv_settings.h"
#include "tests/engine/engine_test_util.h"
#include "tests/engine/fake_dns.h"
#include "tests/support/hv_test_process.h"

namespace {

using hvtest::CoreLoop;
using hvtest::LogCapture;
using hvtest::TestHub;
using hvtest::TestHubInstalled;

// Records the order in which the dock opens and closes its handlers.
std::vector<std::string> g_calls;

// Records every open, close and drop with its tag so the exact sequence can be compared; open
// returns false, so no inner event is made.
class OrderProbe : public HVTapTunnelBase {
 public:
  explicit OrderProbe(const char* tag) { SetName(tag); }
  bool OnDelegateOpen(HVTapCtxManager*, event_base*, evdns_base*) override {
    g_calls.push_back(std::string("open ") + name);
    return false;
  }
  void OnDelegateClose() override { g_calls.push_back(std::string("close ") + name); }
  void OnTapDropped(HV_TAP_CTX*, uint8_t) override {
    g_calls.push_back(std::string("dropped ") + name);
  }
};

// One factory per slot index, each naming its probe after entry N of kNames.
template <int N>
std::unique_ptr<HVTapDelegate> MakeProbe() {
  // The order follows HVDockSlot indices, since slot i is given MakeProbe<i> below.
  static const char* const kNames[] = {"hub",       "mapping", "bypass",     "proxy", "nc",
                                       "msg",       "httpd",   "relay",      "load",  "http_client",
                                       "link_pair", "jrpc",    "udp_gateway"};
  return std::make_unique<OrderProbe>(kNames[N]);
}

// The system's resolver list as the tests set it.
std::string g_system = "";
int g_system_reads = 0;
// Installed as the dock's source of system resolvers; the call count shows when the dock read the
// system list.
std::string SystemResolvers() {
  ++g_system_reads;
  return g_system;
}

class Dock : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_system = "";
    g_system_reads = 0;
    // Every dock made in these tests takes its system resolvers from g_system.
    HVTapDock::SetSystemResolversForTesting(SystemResolvers);
    // Nothing here may ever reach a public resolver.
    HVSettings::SetString(kHVSettingDockFallbackResolvers, "127.0.0.71,127.0.0.72");
  }
  void TearDown() override {
    HVTapDock::SetSystemResolversForTesting(nullptr);
    // Both hooks are reset so other tests get the real lookup and sleep.
    HVTapDock::SetSleepForTesting(nullptr);
    HVSettings::Remove(kHVSettingDockFallbackResolvers);
  }

  static std::vector<std::string> Sorted(std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    return list;
  }
  // The servers of the DNS base (its own order is not the order they were added in).
  static std::vector<std::string> Nameservers(evdns_base* dns) {
    std::vector<std::string> out;
    // Stops at the first index without a server, where the call returns zero or less.
    for (int i = 0;; ++i) {
      sockaddr_storage ss{};
      const int len =
          evdns_base_get_nameserver_addr(dns, i, reinterpret_cast<sockaddr*>(&ss), sizeof(ss));
      if (len <= 0) break;
      char text[64] = "";
      const void* addr =
          ss.ss_family == AF_INET6
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr)
              : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&ss)->sin_addr);
      inet_ntop(ss.ss_family, addr, text, sizeof(text));
      out.emplace_back(text);
    }
    return out;
  }
};

TEST_F(Dock, OpensHandlersTunnelsFirstAndClosesTheHubFirstAfterDroppingEveryContext) {
  using F = HVTapDock::HandlerFactory;
  const F factories[] = {MakeProbe<0>,  MakeProbe<1>,  MakeProbe<2>, MakeProbe<3>, MakeProbe<4>,
                         MakeProbe<5>,  MakeProbe<6>,  MakeProbe<7>, MakeProbe<8>, MakeProbe<9>,
                         MakeProbe<10>, MakeProbe<11>, MakeProbe<12>};
  for (size_t i = 0; i < kHVDockSlotCount; ++i) {
    // Factories have to be in place before the dock opens, which happens when CoreLoop is made.
    HVTapDock::SetHandlerFactory(static_cast<HVDockSlot>(i), factories[i]);
  }
  {
    CoreLoop loop;
    // A MSG context owned by the msg handler, so closing the dock has to drop it and notify that
    // owner.
    HV_TAP_CTX* ctx = loop.dock()->CtxMgr().GetTap(0, 0, true);
    ctx->owner = loop.dock()->Handler(HVDockSlot::kMsg);
    ctx->mode = HV_TAP_MODE_MSG;
  }
  // Reset so later docks build their usual handlers.
  for (size_t i = 0; i < kHVDockSlotCount; ++i) {
    HVTapDock::SetHandlerFactory(static_cast<HVDockSlot>(i), nullptr);
  }
  // Slots open in the order 2 to 7, 9 to 11, then 0, 1, 12 and 8; on close every live context is
  // dropped first, then handlers close in plain slot order.
  const std::vector<std::string> want = {
      "open bypass",   "open proxy",       "open nc",        "open msg",          "open httpd",
      "open relay",    "open http_client", "open link_pair", "open jrpc",         "open hub",
      "open mapping",  "open udp_gateway", "open load",      "dropped msg",       "close hub",
      "close mapping", "close bypass",     "close proxy",    "close nc",          "close msg",
      "close httpd",   "close relay",      "close load",     "close http_client", "close link_pair",
      "close jrpc",    "close udp_gateway"};
  EXPECT_EQ(want, g_calls);
}

TEST_F(Dock, ActionsRunDirectlyOnTheCoreThreadAndByEventFromOthers) {
  TestHubInstalled hub;
  CoreLoop loop;
  LogCapture log;
  TestHub::inner_events = 0;

  // On the core thread: at once.
  g_system = "127.0.0.81,";
  // On the core thread the action runs inside PostAction, so the resolver text is already updated
  // when it returns.
  HVTapDock::PostAction(HV_DOCK_ACTION_REFRESH_DNS, nullptr, 0);
  EXPECT_TRUE(log.Contains("[dock] Performing action 0800 directly"));
  EXPECT_EQ("127.0.0.81,", loop.dock()->ResolverText());

  // From another thread: through an event, performed on the core thread.
  g_system = "127.0.0.82,";
  // Posted from another thread with a two-byte payload; it is logged as by event and runs later on
  // the loop.
  std::thread([] { HVTapDock::PostAction(HV_DOCK_ACTION_REFRESH_DNS, "xy", 2); }).join();
  EXPECT_TRUE(log.Contains("[dock] Performing action 0800 by event"));
  ASSERT_TRUE(loop.RunUntil([&] { return loop.dock()->ResolverText() == "127.0.0.82,"; }));

  std::thread([] { HVTapDock::PostAction(HV_DOCK_ACTION_DROP_PROXIES, nullptr, 0); }).join();
  // The hub's inner event receives the action code itself as its value.
  ASSERT_TRUE(loop.RunUntil([] { return TestHub::inner_events == HV_DOCK_ACTION_DROP_PROXIES; }));

  // Codes without an action run nothing (and leave nothing behind).
  const int reads = g_system_reads;
  // None of these codes names an action; each is posted from another thread and from the core
  // thread.
  for (uint32_t code : {0x0300u, 0x0400u, 0x0001u, 0x8000u}) {
    TestHub::inner_events = 0;
    std::thread([code] { HVTapDock::PostAction(code, nullptr, 0); }).join();
    HVTapDock::PostAction(code, nullptr, 0);
    // A short run that never ends early gives any posted events time to fire.
    loop.RunUntil([] { return false; }, 20);
    EXPECT_EQ(0, TestHub::inner_events.load()) << code;
  }
  // No resolver read happened, so none of the codes ran the refresh.
  EXPECT_EQ(reads, g_system_reads);
}

TEST_F(Dock, TasksRunOnTheCoreThreadAndPendingOnesAreDroppedWhenTheDockCloses) {
  // The reference count shows whether the posted lambda, which copies token, still exists.
  auto token = std::make_shared<int>(1);
  bool ran_on_core = false;
  {
    CoreLoop loop;
    bool posted = false;
    std::thread([&] {
      posted =
          HVTapDock::PostTask([&ran_on_core] { ran_on_core = HVTapDock::IsCoreThread(); }, false);
    }).join();
    EXPECT_TRUE(posted);
    ASSERT_TRUE(loop.RunUntil([&] { return ran_on_core; }));

    // Posted and never run: the dock closes first; the task goes without running.
    std::thread([&] { HVTapDock::PostTask([token] { *token = 2; }, false); }).join();
    // The second reference is held by the task still waiting in the dock.
    EXPECT_EQ(2, token.use_count());
  }
  // Closing the dock destroyed the waiting task without running it: the count is back to one and
  // the value unchanged.
  EXPECT_EQ(1, token.use_count());
  EXPECT_EQ(1, *token);
  // No dock: nothing is accepted.
  EXPECT_FALSE(HVTapDock::PostTask([] {}, false));
}

TEST_F(Dock, IsOpenedWaitsFiftyPollsAtMostAndNeverOnTheCoreThread) {
  static std::atomic<int> polls{0};
  // The hook counts polls instead of sleeping, and each wait has to be asked for as 20.
  HVTapDock::SetSleepForTesting([](int mills) {
    EXPECT_EQ(20, mills);
    ++polls;
  });
  polls = 0;
  bool answer = true;
  // With no dock, a thread other than the core thread polls 50 times and then answers false.
  std::thread([&] { answer = HVTapDock::IsOpened(true); }).join();
  EXPECT_FALSE(answer);
  EXPECT_EQ(50, polls.load());

  CoreLoop loop;
  polls = 0;
  // An open dock answers at once, without polling.
  std::thread([&] { answer = HVTapDock::IsOpened(true); }).join();
  EXPECT_TRUE(answer);
  EXPECT_EQ(0, polls.load());

  loop.dock()->Close();
  polls = 0;
  // This thread runs the loop, so after Close the call answers false without polling.
  EXPECT_FALSE(HVTapDock::IsOpened(true));  // the core thread would only wait for itself
  EXPECT_EQ(0, polls.load());
}

TEST_F(Dock, GetLocalPortIsTheHubsPortWhileOpenAndZeroOnceClosing) {
  TestHubInstalled hub;
  CoreLoop loop;
  // A null host asks for the hub's port.
  const uint16_t port = HVTapDock::GetLocalPort(nullptr, 0, 0);
  EXPECT_NE(0, port);
  // An empty host with a port gives the same hub port.
  EXPECT_EQ(port, HVTapDock::GetLocalPort("", 443, 0));
  // No listener mappings in this dock.
  EXPECT_EQ(0, HVTapDock::GetLocalPort("gw.example", 443, 0));
  // The hub listens on IPv4 and IPv6 loopback at the same port.
  for (const char* host : {"127.0.0.1", "::1"}) {
    sockaddr_storage ss{};
    socklen_t len;
    if (host[0] == ':') {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(port);
      inet_pton(AF_INET6, host, &s6->sin6_addr);
      len = sizeof(*s6);
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(port);
      inet_pton(AF_INET, host, &s4->sin_addr);
      len = sizeof(*s4);
    }
    const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&ss), len)) << host;
    close(fd);
  }
  loop.dock()->Close();
  // After Close the port is zero and the dock reports itself closed.
  EXPECT_EQ(0, HVTapDock::GetLocalPort(nullptr, 0, 0));
  EXPECT_FALSE(HVTapDock::IsOpened(false));
}

// A client bound to a chosen source port; the port is free when returned.
int BoundClient(const char* source, uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, source, &sa.sin_addr);
  // The port in sa is zero, so the system picks the source port, which getsockname reads back.
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

TEST_F(Dock, AConnectionFromAPreparedPortInheritsItsTunnelOptions) {
  TestHubInstalled hub;
  CoreLoop loop;
  const uint16_t core_port = HVTapDock::GetLocalPort(nullptr, 0, 0);
  struct Case {
    const char* source;
    bool adopted;
  };
  // 127.0.0.2 is a loopback address too, but not the one the option was prepared for.
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"127.0.0.2", false}}) {
    SCOPED_TRACE(c.source);
    uint16_t port = 0;
    const int fd = BoundClient(c.source, &port);
    ASSERT_GE(fd, 0);
    // Prepared from another thread for the first address and this source port; the context shows
    // up once the loop has handled the request.
    std::thread([port] { HVTapDock::SetTunnelOption(0x7F000001, port, true, true); }).join();
    HVTapCtxManager& table = loop.dock()->CtxMgr();
    HV_TAP_CTX* prepared = nullptr;
    ASSERT_TRUE(
        loop.RunUntil([&] { return (prepared = table.GetTap(0, port, false)) != nullptr; }));
    // The two true options end up as the two-way flag plus the SSL kind stored from bit 4 up.
    EXPECT_EQ(HV_TAP_FLAG_TWOWAY | (HV_TAP_SSL_KIND_SMX << 4), prepared->flags);
    // A prepared context comes with a timer.
    ASSERT_NE(nullptr, prepared->timer);

    sockaddr_in core{};
    core.sin_family = AF_INET;
    core.sin_port = htons(core_port);
    core.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&core), sizeof(core)));
    // Exactly one context gets the accepted connection: the prepared one for the matching source,
    // a new one otherwise.
    ASSERT_TRUE(loop.RunUntil([&] {
      int with_app = 0;
      table.ForEach([&](HV_TAP_CTX* ctx) { with_app += ctx->app_bev != nullptr ? 1 : 0; });
      return with_app == 1;
    }));
    EXPECT_EQ(c.adopted, prepared->app_bev != nullptr);
    close(fd);
    // Removes the prepared and accepted contexts before the next case.
    table.DropByMode(HV_TAP_MODE_NEW);
  }
}

TEST_F(Dock, TheTimerRefreshesResolversOnTheTenthSecondOnly) {
  CoreLoop loop;
  const int reads = g_system_reads;
  // The tick stores the time in milliseconds; second 1700000001 is not a multiple of ten, so no
  // resolver read happens.
  loop.dock()->OnTimerTick(1700000001234);
  EXPECT_EQ(reads, g_system_reads);
  EXPECT_EQ(1700000001234u, g_hv_dock_now_ms.load());
  // 1700000010000 ms is second 1700000010, a multiple of ten, so the system list is read once.
  loop.dock()->OnTimerTick(1700000010000);
  EXPECT_EQ(reads + 1, g_system_reads);
}

TEST(DockResolverList, SystemServersComeFirstThenEachFallbackNotYetPresent) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::string fallbacks = kHVDockFallbackResolversDefault;
  // System entries come first, with empty entries and spaces skipped, then each fallback that is
  // not already listed.
  const Case cases[] = {
      {"8.8.8.8,", {"8.8.8.8", "223.5.5.5", "114.114.114.114", "4.2.2.2", "9.9.9.9"}},
      {"", {"223.5.5.5", "114.114.114.114", "4.2.2.2", "8.8.8.8", "9.9.9.9"}},
      {"10.0.0.1, fe80::1,,9.9.9.9,",
       {"10.0.0.1", "fe80::1", "9.9.9.9", "223.5.5.5", "114.114.114.114", "4.2.2.2", "8.8.8.8"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, hv_dock_resolver_list(c.text, fallbacks)) << c.text;
}

TEST_F(Dock, TheDnsBaseGetsTheSystemServersThenTheFallbacksAndIsLeftAloneWhileNothingChanges) {
  g_system = "127.0.0.72,::1,";
  CoreLoop loop;
  HVTapDock* dock = loop.dock();
  const std::vector<std::string> want = {"127.0.0.72", "::1", "127.0.0.71"};
  EXPECT_EQ(want, dock->ResolverList());
  EXPECT_EQ(Sorted(want), Sorted(Nameservers(loop.dns())));

  // The same list again: the base is not touched (a server added behind the dock's back stays).
  ASSERT_EQ(0, evdns_base_nameserver_ip_add(loop.dns(), "127.0.0.99"));
  dock->RefreshResolvers(nullptr);
  EXPECT_EQ(4, evdns_base_count_nameservers(loop.dns()));

  // A change rebuilds the list.
  g_system = "127.0.0.73,";
  dock->RefreshResolvers(nullptr);
  // 73 is new, so both fallbacks follow it and the base is rebuilt to match.
  const std::vector<std::string> changed = {"127.0.0.73", "127.0.0.71", "127.0.0.72"};
  EXPECT_EQ(changed, dock->ResolverList());
  EXPECT_EQ(Sorted(changed), Sorted(Nameservers(loop.dns())));
}

}  // namespace
