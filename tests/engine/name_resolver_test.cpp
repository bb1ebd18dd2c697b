// The name resolver thread: answers on the base's thread, failures, cancellation before and
// during a lookup, recycling, refused names, idle exit and restart, and many threads at once.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/ctx/hv_tap_name_resolver.h"
#include "tests/engine/engine_test_util.h"
#include "tests/engine/fake_dns.h"
#include "tests/support/hv_test_mount_ns.h"
#include "tests/support/hv_test_process.h"

namespace {

using hvtest::CoreLoop;
using hvtest::FakeDns;

// Tests for HVTapNameResolver, which takes lookups through Resolve, runs them on a worker thread
// and answers each one through a callback on the thread that drives the given event base (here the
// test thread, through CoreLoop). FakeDns scripts the answers, holds names that are in flight and
// counts calls, so tests can cancel a task while it is queued or while it is being looked up.
// Record copies every callback argument into g_heard, and SetUp resets it for each test. Other
// tests cover task recycling, refused names, a worker that ends when idle and restarts, many
// threads at once, and the real system resolver with its own hosts file.
struct Heard {
  int count = 0;
  HV_TAP_CTX* ctx = nullptr;
  uint32_t value = 0;
  // It starts at 1, and addr_len at -1, which are values no callback in these tests gives (error 0
  // or -1, length 0, 16 or 28), so an unanswered request cannot look answered.
  int error = 1;
  int addr_len = -1;
  uint16_t port = 0;
  std::string ip;
  std::string host;
  pthread_t thread{};
};
Heard g_heard;

void Record(HV_TAP_CTX* ctx, uint32_t value, const char* host, int error, const sockaddr* addr,
            int addr_len, const char* ip) {
  ++g_heard.count;
  g_heard.ctx = ctx;
  g_heard.value = value;
  g_heard.error = error;
  g_heard.addr_len = addr_len;
  g_heard.ip = ip != nullptr ? ip : "";
  g_heard.host = host != nullptr ? host : "";
  g_heard.thread = pthread_self();
  // The port is read only when an address came back, because a failed lookup passes a length of 0.
  if (addr_len > 0) g_heard.port = ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
}

class Resolver : public ::testing::Test {
 protected:
  void SetUp() override { g_heard = Heard(); }
  FakeDns dns_;
  CoreLoop loop_{false};
  // Members are destroyed in reverse order, so the resolver goes before the loop and the fake DNS
  // it uses.
  HVTapNameResolver resolver_;
};

TEST_F(Resolver, AnswersOnTheBasesThreadAndClearsTheContextsHandle) {
  dns_.Answer("gw.test", "10.1.2.3");
  HV_TAP_CTX ctx{};
  ctx.ns_request = resolver_.Resolve(loop_.base(), "gw.test", 8443, Record, &ctx, 2);
  ASSERT_NE(nullptr, ctx.ns_request);
  ASSERT_TRUE(loop_.RunUntil([] { return g_heard.count > 0; }));
  EXPECT_EQ(1, g_heard.count);
  EXPECT_EQ(&ctx, g_heard.ctx);
  EXPECT_EQ(2u, g_heard.value);
  EXPECT_EQ(0, g_heard.error);
  // 16 is the length of an IPv4 socket address. The test also checks that the callback ran on the
  // loop's thread and that the context's handle was reset to null before the callback.
  EXPECT_EQ(16, g_heard.addr_len);
  EXPECT_EQ("10.1.2.3", g_heard.ip);
  EXPECT_EQ(8443, g_heard.port);
  EXPECT_EQ("gw.test", g_heard.host);
  EXPECT_TRUE(pthread_equal(pthread_self(), g_heard.thread));
  EXPECT_EQ(nullptr, ctx.ns_request);
}

TEST_F(Resolver, AFailedLookupAnswersWithAnErrorAndNoAddress) {
  HV_TAP_CTX ctx{};
  ASSERT_NE(nullptr, resolver_.Resolve(loop_.base(), "nowhere.test", 80, Record, &ctx, 1));
  ASSERT_TRUE(loop_.RunUntil([] { return g_heard.count > 0; }));
  EXPECT_EQ(-1, g_heard.error);
  EXPECT_EQ(0, g_heard.addr_len);
  EXPECT_EQ("", g_heard.ip);
}

// slow.test is held so that the worker stays busy. queued.test then waits in the queue and is
// cancelled there, before the worker can take it.
TEST_F(Resolver, ACancelBeforeTheWorkerTakesTheTaskIsNeverLookedUpOrAnswered) {
  dns_.Answer("slow.test", "10.0.0.1");
  dns_.Answer("queued.test", "10.0.0.2");
  dns_.Hold("slow.test");
  HV_TAP_CTX slow{}, queued{};
  ASSERT_NE(nullptr, resolver_.Resolve(loop_.base(), "slow.test", 80, Record, &slow, 0));
  ASSERT_TRUE(dns_.WaitInFlight("slow.test"));
  HV_NS_ASYNC_REQUEST* later =
      resolver_.Resolve(loop_.base(), "queued.test", 80, Record, &queued, 0);
  resolver_.Cancel(later);
  dns_.Release("slow.test");
  ASSERT_TRUE(loop_.RunUntil([] { return g_heard.count > 0; }));
  // The loop runs for another 100 ms, so a stray answer for the cancelled task would show up in
  // the count.
  loop_.RunUntil([] { return false; }, 100);
  EXPECT_EQ(1, g_heard.count);
  EXPECT_EQ(&slow, g_heard.ctx);
  EXPECT_EQ(0, dns_.Calls("queued.test"));
  EXPECT_EQ(0u, resolver_.QueuedForTesting());
}

TEST_F(Resolver, AnAnswerThatArrivesAfterTheCancelIsDiscardedAndItsTaskReused) {
  dns_.Answer("slow.test", "10.0.0.1");
  dns_.Hold("slow.test");
  HV_TAP_CTX ctx{};
  HV_NS_ASYNC_REQUEST* task = resolver_.Resolve(loop_.base(), "slow.test", 80, Record, &ctx, 0);
  ASSERT_TRUE(dns_.WaitInFlight("slow.test"));
  resolver_.Cancel(task);
  dns_.Release("slow.test");
  // The answer that came after the cancel must still leave the queue empty, and no callback may
  // run.
  ASSERT_TRUE(hvtest::WaitFor([&] { return resolver_.QueuedForTesting() == 0; }));
  loop_.RunUntil([] { return false; }, 100);
  EXPECT_EQ(0, g_heard.count);
  // The recycled record serves the next request.
  dns_.Answer("next.test", "10.0.0.3");
  // Getting back the same pointer shows that the cancelled task's record was reused.
  EXPECT_EQ(task, resolver_.Resolve(loop_.base(), "next.test", 80, Record, &ctx, 0));
  ASSERT_TRUE(loop_.RunUntil([] { return g_heard.count > 0; }));
  EXPECT_EQ("10.0.0.3", g_heard.ip);
}

TEST_F(Resolver, TasksAreRecycledAndOverlongNamesRefused) {
  dns_.Answer("a.test", "10.0.0.9");
  HV_TAP_CTX ctx{};
  for (int i = 0; i < 20; ++i) {
    const int before = g_heard.count;
    ASSERT_NE(nullptr, resolver_.Resolve(loop_.base(), "a.test", 80, Record, &ctx, 0));
    ASSERT_TRUE(loop_.RunUntil([&] { return g_heard.count > before; }));
  }
  // Twenty requests made one after another leave a pool of 8 records.
  EXPECT_EQ(8u, resolver_.PoolSizeForTesting());

  // A name of 128 characters would be cut into another name: refused, never looked up.
  const std::string longest(127, 'a'), too_long(128, 'a');
  EXPECT_EQ(nullptr, resolver_.Resolve(loop_.base(), too_long.c_str(), 80, Record, &ctx, 0));
  // Empty and null names are refused in the same way as the overlong one.
  EXPECT_EQ(nullptr, resolver_.Resolve(loop_.base(), "", 80, Record, &ctx, 0));
  EXPECT_EQ(nullptr, resolver_.Resolve(loop_.base(), nullptr, 80, Record, &ctx, 0));
  dns_.Answer(longest, "10.0.0.10");
  ASSERT_NE(nullptr, resolver_.Resolve(loop_.base(), longest.c_str(), 80, Record, &ctx, 0));
  ASSERT_TRUE(loop_.RunUntil([&] { return g_heard.ip == "10.0.0.10"; }));
  EXPECT_EQ(0, dns_.Calls(too_long));
}

TEST_F(Resolver, TheIdleWorkerEndsAndTheNextRequestStartsItAgain) {
  // With a 20 ms idle time, the worker stops after each round. The next Resolve must start it
  // again, or the round's answer would never come.
  resolver_.SetIdleMillsForTesting(20);
  dns_.Answer("a.test", "10.0.0.1");
  HV_TAP_CTX ctx{};
  for (int round = 1; round <= 3; ++round) {
    ASSERT_NE(nullptr, resolver_.Resolve(loop_.base(), "a.test", 80, Record, &ctx, 0));
    ASSERT_TRUE(loop_.RunUntil([&] { return g_heard.count == round; }));
    ASSERT_TRUE(hvtest::WaitFor([&] { return !resolver_.IsRunning(); }));
  }
}

// Many threads ask at once while the worker keeps ending and starting again, and the thread
// that hears the answers cancels some before they arrive: every request that was not cancelled
// is answered exactly once, no cancelled one ever is.
TEST_F(Resolver, ConcurrentRequestsFromManyThreads) {
  // An idle time of 1 ms makes the worker stop and start again often while requests keep arriving.
  resolver_.SetIdleMillsForTesting(1);
  dns_.Answer("a.test", "10.0.0.1");
  constexpr int kThreads = 4;
  constexpr int kEach = 60;
  constexpr int kAll = kThreads * kEach;
  // The counting lambda has no captures, so the arrays it uses must be static. The callback finds
  // its slot from the context's offset, ctx - contexts.
  static HV_TAP_CTX contexts[kAll];
  static int answers[kAll];
  for (int& a : answers) a = 0;
  auto count = [](HV_TAP_CTX* ctx, uint32_t, const char*, int, const sockaddr*, int, const char*) {
    ++answers[ctx - contexts];
  };
  std::mutex mu;
  std::vector<std::pair<int, HV_NS_ASYNC_REQUEST*>> handles;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int idx = t * kEach + i;
        HV_NS_ASYNC_REQUEST* task =
            resolver_.Resolve(loop_.base(), "a.test", 80, count, &contexts[idx], 0);
        // Requester threads and the loop thread share the handles list, so it is guarded by mu.
        std::lock_guard<std::mutex> lock(mu);
        handles.emplace_back(idx, task);
      }
      ++done;
    });
  }
  std::vector<bool> cancelled(kAll, false);
  int seen = 0;
  // settled runs on the loop thread, which is also where answers arrive, so it can read answers
  // without a lock. Every third index is cancelled if it has not been answered yet.
  auto settled = [&] {
    std::vector<std::pair<int, HV_NS_ASYNC_REQUEST*>> batch;
    {
      std::lock_guard<std::mutex> lock(mu);
      batch.swap(handles);
    }
    for (auto& [idx, task] : batch) {
      ++seen;
      // Answers arrive on this thread: one not heard yet cannot be on its way to us.
      if (idx % 3 == 0 && answers[idx] == 0) {
        resolver_.Cancel(task);
        cancelled[idx] = true;
      }
    }
    // The run is settled only when every thread has finished and all 240 handles have been seen.
    if (done < kThreads || seen < kAll) return false;
    for (int idx = 0; idx < kAll; ++idx) {
      if (!cancelled[idx] && answers[idx] == 0) return false;
    }
    return true;
  };
  ASSERT_TRUE(loop_.RunUntil(settled, 20000));
  for (auto& th : threads) th.join();
  // The extra 50 ms gives any late answer for a cancelled task the chance to arrive and fail the
  // check.
  loop_.RunUntil([] { return false; }, 50);
  for (int idx = 0; idx < kAll; ++idx) EXPECT_EQ(cancelled[idx] ? 0 : 1, answers[idx]) << idx;
}

}  // namespace

namespace {

// The system resolver itself, with /etc/hosts of our own in a private mount namespace.
TEST(ResolverRoot, NamesFromTheHostsFileResolveOnTheWorker) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  // Names built from the process id cannot collide with real hosts or with other test runs.
  const std::string name = "hv-" + std::to_string(getpid()) + ".hosts.test";
  const std::string hosts = "/tmp/hv_hosts_" + std::to_string(getpid());
  std::ofstream(hosts) << "127.0.0.1 localhost\n127.3.4.5 " << name << "\nfd00::77 v6-" << name
                       << "\n";
  // Names not in the file must not reach a DNS server outside the machine.
  const std::string nss = hosts + ".nss", resolv = hosts + ".resolv";
  // nsswitch is limited to the files source, and resolv.conf points at the local machine.
  std::ofstream(nss) << "hosts: files\n";
  std::ofstream(resolv) << "nameserver 127.0.0.1\n";
  // The cache is cleared before and after, so results from the private hosts file do not leak into
  // other tests.
  HVNetDNS::ClearCache();
  std::vector<std::string> answers;
  const std::string error = hvtest::InPrivateMountNamespace([&] {
    if (!hvtest::BindOver(hosts, "/etc/hosts") || !hvtest::BindOver(nss, "/etc/nsswitch.conf") ||
        !hvtest::BindOver(resolv, "/etc/resolv.conf")) {
      return;
    }
    CoreLoop loop(false);
    HVTapNameResolver resolver;
    HV_TAP_CTX ctx{};
    for (const std::string& host : {name, "v6-" + name, "missing-" + name}) {
      g_heard = Heard();
      ctx.ns_request = resolver.Resolve(loop.base(), host.c_str(), 443, Record, &ctx, 0);
      // If the loop gives up, the early return leaves answers short and the final comparison
      // fails.
      if (!loop.RunUntil([] { return g_heard.count > 0; })) return;
      answers.push_back(g_heard.ip + "/" + std::to_string(g_heard.addr_len));
    }
    // The resolver is shut down while it is still inside the namespace whose files it reads.
    resolver.Shutdown();
  });
  for (const std::string& file : {hosts, nss, resolv}) std::remove(file.c_str());
  HVNetDNS::ClearCache();
  ASSERT_EQ("", error);
  // The lengths are those of an IPv4 address (16) and an IPv6 address (28). A missing name gives
  // an empty address with length 0.
  const std::vector<std::string> want = {"127.3.4.5/16", "fd00::77/28", "/0"};
  EXPECT_EQ(want, answers);
}

}  // namespace
