// Command threads rebuild the session's tables while a core-thread loop queries them: every
// answer comes from one whole table (ThreadSanitizer checks the rest).

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/session/hv_session.h"
#include "tests/engine/engine_test_util.h"

namespace {

// Services of generation g: 16 services, all answering for 10.0.0.x:80 with id g * 100 + x.
HVJSONArray Generation(int g) {
  HVJSONArray list;
  for (int x = 1; x <= 16; ++x) {
    list.push_back({{"id", g * 100 + x},
                    {"orig_servername", "s" + std::to_string(x) + ".test"},
                    {"orig_serverip", "10.0.0." + std::to_string(x)},
                    {"orig_typeport", "80"},
                    {"hostname_includes", "inc" + std::to_string(x) + ".test"}});
  }
  list.push_back(
      {{"id", 9}, {"access", 1}, {"orig_servername", "nc.test"}, {"orig_serverip", "10.9.0.0/16"}});
  return list;
}

// Two writer threads rebuild the service list and the other session tables while one reader thread
// queries them. A broken answer is counted in bad, and ThreadSanitizer reports any unsynchronised
// access.
TEST(SessionThreads, CommandThreadsReplaceTablesWhileTheCoreThreadQueries) {
  HVSession session;
  session.SetVpnServer("gw.test", 443, "gw.test");
  // The user info is set before any query so that the lookups run against an online session.
  session.SetOnlineUserInfo(1, 0, "", "u", std::string(64, 'd').c_str(), 1, nullptr);
  // A first table is in place before the reader starts, so even its first query has a whole table
  // to read.
  session.SetServiceList(Generation(1), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<uint64_t> queries{0};

  std::thread core([&] {
    const HV_PEER_ADDR dst = hvtest::PeerAddr("10.0.0.5", 80);
    while (!stop.load()) {
      const uint32_t id = session.QueryServiceIdByAddress(dst);
      // Zero is tolerated as "no match". Any other id must come from the entry for x = 5 of some
      // generation, or the answer mixed two tables.
      if (id != 0 && id % 100 != 5) bad.fetch_add(1);
      HV_PEER_ADDR zero = hvtest::PeerAddr("0.0.0.0", 80);
      const uint32_t by_name = session.QueryServiceIdByDest("inc5.test", 80, &zero);
      if (by_name != 0 && by_name % 100 != 5) bad.fetch_add(1);
      // The answers from here on are discarded. These calls exist so that their reads overlap the
      // writers' rebuilds under ThreadSanitizer.
      session.QueryServiceIdByHostname("s7.test", 80, nullptr);
      session.IsBypassAddress(hvtest::PeerAddr("100.64.0.1", 1));
      session.PolicyHosts().MatchHost("s3.test", nullptr);
      session.NC().Filter()->Contains(dst.ip);
      session.AddFlows(10, 1, 3, by_name);
      HV_IP_ADDR ip{};
      session.LookupIPHostPair(ip, "s2.test", nullptr, 0);
      session.BuildPacScript();
      session.Ticket();
      queries.fetch_add(1);
    }
  });

  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    // The offset w keeps the two writers on different generations at the same step. With i = 0,
    // writer 0 sets generation 2 and writer 1 sets generation 3, and (i + w) % 5 cycles through
    // generations 2 to 6.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 60; ++i) {
        session.SetServiceList(Generation(2 + (i + w) % 5), 0);
        session.PutIPHostPair("10.8.0.1", ("pair" + std::to_string(i % 7) + ".test").c_str());
        // Every tenth pass sets an empty bypass list, so replacing a table with an empty one is
        // exercised too.
        session.AddBypassAddresses(i % 10 == 0 ? "" : "100.64.0.0/10");
        session.SetBlockingExcludes(i % 2 == 0 ? "192.0.2.0/24" : "");
        session.SetPolicy(HVJSON::parse(R"({"dns_split": {"enable": 1,
            "include_hosts": {"s3.test": "10.0.0.3"}, "public_servers": ["9.9.9.9"]}})"));
        session.NC().SetUtunAddress(i % 2 == 0 ? "172.16.0.2" : "172.16.0.3", nullptr);
        session.SetAuthExtra(HVJSON::parse(R"({"extra_n": 1})"));
        session.UpdateLoadBalance(nullptr, 0);
        session.Resolvers();
      }
    });
  }
  // The writers are joined before stop is set, so the reader keeps querying through every rebuild.
  for (std::thread& t : writers) t.join();
  stop.store(true);
  core.join();
  EXPECT_EQ(bad.load(), 0);
  // This guards against a reader that never ran a single query, which would make bad = 0
  // meaningless.
  EXPECT_GT(queries.load(), 0u);
  EXPECT_EQ(session.QueryServiceIdByAddress(hvtest::PeerAddr("10.0.0.5", 80)) % 100, 5u);
}

}  // namespace
