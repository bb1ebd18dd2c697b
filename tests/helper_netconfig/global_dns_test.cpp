// The tunnel's servers in the primary service's DNS list: appended, kept, removed, restored.
#include <gtest/gtest.h>

#include "helper/netconfig/hvx_utun_sc_util.h"
#include "helper/netconfig/hvx_utun_shell.h"
#include "tests/helper_netconfig/netconfig_fixture.h"

namespace {

using hvtest::MemoryStoreTest;

// S1 and S2 are the tunnel's servers. S3 is seeded as the primary service's own server in most
// cases.
const char* S1 = "198.51.100.1";
const char* S2 = "198.51.100.2";
const char* S3 = "192.0.2.53";

// Opens a store handle for this one call and closes it after. The change lands in the fixture's
// store_, which the tests then inspect through PrimaryList and ops.
HVJSON Alter(const HVJSON& input, bool add) {
  HVXUTUNSCUtil store;
  store.openStore();
  HVJSON result = HVXUTUNShell::alterGlobalDNSAddtoStore(input, add, store);
  store.closeStore();
  return result;
}

// An addition appends only the servers missing from the list as it was before the call. It answers
// a record of the service and exactly the appended servers, or an empty object when nothing was
// appended. A removal takes out one occurrence per listed server and always answers an empty
// object. That is why "a duplicate twice" appends S1 twice, and "removes one of two equal" leaves
// one S1.
TEST_F(MemoryStoreTest, AdditionsAndRemovals) {
  const struct {
    const char* what;
    HVJSON primary;  // the primary service's list before
    HVJSON input;
    bool add;
    HVJSON after;   // the list afterwards
    HVJSON result;  // the record answered
  } cases[] = {
      {"appends the missing",
       {S3, S1},
       {{"servers", {S1, S2}}},
       true,
       {S3, S1, S2},
       {{"serviceid", "en0"}, {"servers", {S2}}}},
      {"all present", {S3, S1, S2}, {{"servers", {S1, S2}}}, true, {S3, S1, S2}, HVJSON::object()},
      {"a duplicate twice",
       {S3},
       {{"servers", {S1, S1}}},
       true,
       {S3, S1, S1},
       {{"serviceid", "en0"}, {"servers", {S1, S1}}}},
      {"empty list", {S3}, {{"servers", HVJSON::array()}}, true, {S3}, HVJSON::object()},
      {"no servers", {S3}, HVJSON::object(), true, {S3}, HVJSON::object()},
      {"removes the record's",
       {S3, S1, S2},
       {{"serviceid", "en0"}, {"servers", {S2}}},
       false,
       {S3, S1},
       HVJSON::object()},
      {"removes one of two equal",
       {S3, S1, S1},
       {{"serviceid", "en0"}, {"servers", {S1}}},
       false,
       {S3, S1},
       HVJSON::object()},
      {"removal of absent servers",
       {S3},
       {{"serviceid", "en0"}, {"servers", {S2}}},
       false,
       {S3},
       HVJSON::object()},
      {"removal from an empty list",
       HVJSON::array(),
       {{"serviceid", "en0"}, {"servers", {S2}}},
       false,
       HVJSON::array(),
       HVJSON::object()},
  };
  // Each case reseeds the list and clears ops and the log, so counts and log checks see only this
  // call.
  for (const auto& c : cases) {
    SeedPrimary(c.primary);
    store_->clearOps();
    log_.clear();
    EXPECT_EQ(Alter(c.input, c.add), c.result) << c.what;
    EXPECT_EQ(PrimaryList(), c.after) << c.what;
    const bool changed = c.after != c.primary;
    // A changed list costs exactly one store write; an unchanged one costs none.
    EXPECT_EQ(store_->ops().size(), changed ? 1u : 0u) << c.what;
    EXPECT_TRUE(log_.contains("Attempt change the the global dns: action=")) << c.what;
    // The "no need" line is only required when the input carried servers; an empty or missing list
    // can return before reaching it.
    if (!changed && !hv_json_get_arr(c.input, "servers").empty()) {
      EXPECT_TRUE(log_.contains("Don't need change the global dns")) << c.what;
    }
  }
}

// Before resolving, the input's missing serviceid logs as (null). The second line shows the
// service the call settled on and the list before and after.
TEST_F(MemoryStoreTest, LogLinesCarryActionServiceAndLists) {
  SeedPrimary({S3});
  Alter({{"servers", {S1}}}, true);
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "[info ][HVXUTUNShell alterGlobalDNSAddtoStore] Attempt change the the global "
                "dns: action=ADD, serviceid=(null), servers=[\"198.51.100.1\"]",
                "[info ][HVXUTUNShell alterGlobalDNSAddtoStore]changing the global dns: "
                "action=ADD, serviceid=en0, old=[\"192.0.2.53\"], new=[\"192.0.2.53\", "
                "\"198.51.100.1\"]"}));
}

// The service is taken from the input's "serviceid" when present, otherwise from the primary at
// the time of the call.
TEST_F(MemoryStoreTest, TheServiceComesFromTheInputOrThePrimary) {
  SeedPrimary({S3});
  store_->seed("State:/Network/Service/en1/DNS", {{"ServerAddresses", {S3}}});
  // An addition without "serviceid" takes the primary service of the moment.
  EXPECT_EQ(Alter({{"servers", {S1}}}, true), (HVJSON{{"serviceid", "en0"}, {"servers", {S1}}}));
  // An explicit en1 wins even though en0 is still primary.
  EXPECT_EQ(Alter({{"serviceid", "en1"}, {"servers", {S1}}}, true),
            (HVJSON{{"serviceid", "en1"}, {"servers", {S1}}}));
  // The primary moves to en1; a removal record still names en0.
  store_->seed("State:/Network/Global/IPv4", {{"PrimaryService", "en1"}});
  // The removal follows the record, not the new primary. en0 loses S1, while en1 keeps the S1
  // appended to it above.
  Alter({{"serviceid", "en0"}, {"servers", {S1}}}, false);
  EXPECT_EQ(PrimaryList(), HVJSON({S3}));
  EXPECT_EQ(store_->copyValue("State:/Network/Service/en1/DNS").value()["ServerAddresses"],
            HVJSON({S3, S1}));
  // A service without a DNS entity, and no primary at all: nothing.
  EXPECT_EQ(Alter({{"serviceid", "en9"}, {"servers", {S1}}}, true), HVJSON::object());
  store_->unseed("State:/Network/Global/IPv4");
  store_->clearOps();
  // With the Global/IPv4 key gone there is no primary, and no write happens at all.
  EXPECT_EQ(Alter({{"servers", {S2}}}, true), HVJSON::object());
  EXPECT_TRUE(store_->ops().empty());
}

// checkAndAlterGlobalDNS compares the tunnel's list with the primary's current list. It appends
// what is missing and answers only those servers, like an addition.
TEST_F(MemoryStoreTest, StatusCheckAppendsAgainWhatTheSystemDropped) {
  SeedPrimary({S3});
  const HVJSON tunnel = {S1, S2};
  HVJSON held = Alter({{"servers", tunnel}}, true);
  ASSERT_EQ(held, (HVJSON{{"serviceid", "en0"}, {"servers", {S1, S2}}}));
  // Nothing missing: no change.
  store_->clearOps();
  // S1 and S2 are both still present, so the check answers empty and writes nothing.
  EXPECT_EQ(HVXUTUNShell::checkAndAlterGlobalDNS(tunnel), HVJSON::object());
  EXPECT_TRUE(store_->ops().empty());
  // The system drops S2; the next check appends it again and answers S2 alone.
  SeedPrimary({S3, S1});
  const HVJSON again = HVXUTUNShell::checkAndAlterGlobalDNS(tunnel);
  EXPECT_EQ(again, (HVJSON{{"serviceid", "en0"}, {"servers", {S2}}}));
  EXPECT_EQ(PrimaryList(), HVJSON({S3, S1, S2}));
  // Kept as it is, that record would leave S1 behind at teardown; merged, it takes both out.
  held = HVXUTUNShell::mergeDNSRecord(held, again);
  EXPECT_EQ(held, (HVJSON{{"serviceid", "en0"}, {"servers", {S1, S2}}}));
  HVXUTUNShell::buildVPNOptionsIpv4Ipv6Underlying(
      "", {{"cleanup", "1"}, {"dns_global_appends", held}}, "", "", nullptr);
  EXPECT_EQ(PrimaryList(), HVJSON({S3}));
  // No primary, or no tunnel list: nothing to check.
  store_->unseed("State:/Network/Global/IPv4");
  // Without a primary, or with an empty tunnel list, the check does nothing and answers empty.
  EXPECT_EQ(HVXUTUNShell::checkAndAlterGlobalDNS(tunnel), HVJSON::object());
  EXPECT_EQ(HVXUTUNShell::checkAndAlterGlobalDNS(HVJSON::array()), HVJSON::object());
}

// With the same service, held servers come first and new ones not yet held are added: S1,S2 plus
// S2,S3 gives S1,S2,S3. A different service replaces the record. An empty side yields the other
// unchanged.
TEST_F(MemoryStoreTest, MergeKeepsTheUsersServersAndOnlyOneService) {
  const HVJSON held = {{"serviceid", "en0"}, {"servers", {S1, S2}}};
  const struct {
    const char* what;
    HVJSON held, added, merged;
  } cases[] = {
      {"same service",
       held,
       {{"serviceid", "en0"}, {"servers", {S2, S3}}},
       {{"serviceid", "en0"}, {"servers", {S1, S2, S3}}}},
      {"another service replaces",
       held,
       {{"serviceid", "en1"}, {"servers", {S3}}},
       {{"serviceid", "en1"}, {"servers", {S3}}}},
      {"nothing added", held, HVJSON::object(), held},
      {"nothing held", HVJSON::object(), held, held},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HVXUTUNShell::mergeDNSRecord(c.held, c.added), c.merged) << c.what;
}

// Restore issues six removes first, then removes the primary's Setup: DNS entity if it exists. It
// writes Global/DNS only when its list differs from the primary's, keeping other fields such as
// "X", and a sweep always comes last.
TEST_F(MemoryStoreTest, RestoreResetsTheGlobalListAndRemovesTheService) {
  const std::string setup = "Setup:/Network/Service/en0/DNS";
  const struct {
    const char* what;
    HVJSON global;  // "State:/Network/Global/DNS" before (null: absent)
    bool setup;     // the primary's "Setup:" DNS entity exists
    HVJSON global_after;
  } cases[] = {
      {"differs",
       {{"ServerAddresses", {S3, S1}}, {"X", 1}},
       true,
       {{"ServerAddresses", {S3}}, {"X", 1}}},
      {"missing list", {{"X", 1}}, false, {{"ServerAddresses", {S3}}, {"X", 1}}},
      {"already equal", {{"ServerAddresses", {S3}}}, true, {{"ServerAddresses", {S3}}}},
      {"no global key", nullptr, false, nullptr},
  };
  for (const auto& c : cases) {
    SeedPrimary({S3});
    store_->unseed("State:/Network/Global/DNS");
    if (!c.global.is_null()) store_->seed("State:/Network/Global/DNS", c.global);
    store_->unseed(setup);
    if (c.setup) store_->seed(setup, {{"ServerAddresses", {"192.0.2.99"}}});
    store_->clearOps();
    HVXUTUNShell::restoreGlobalDNS();
    const auto ops = store_->ops();
    // At least the six removes and the final sweep.
    ASSERT_GE(ops.size(), 7u) << c.what;
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(ops[i].op, "remove") << c.what;
    size_t next = 6;
    if (c.setup) {
      EXPECT_EQ(ops[next++], (HVXMemoryStore::Op{"remove", setup, nullptr})) << c.what;
    }
    // A missing list counts as differing, so it is set too; an absent global key gets no write.
    if (c.global_after != c.global) {
      EXPECT_EQ(ops[next++],
                (HVXMemoryStore::Op{"set", "State:/Network/Global/DNS", c.global_after}))
          << c.what;
    }
    // Nothing may follow the sweep.
    ASSERT_EQ(ops.size(), next + 1) << c.what;
    EXPECT_EQ(ops[next].op, "sweep") << c.what;
    EXPECT_EQ(store_->copyValue(setup), std::nullopt) << c.what;
  }
  // "setncdns" changes nothing.
  store_->clearOps();
  // setNCDNS touches the store not at all.
  HVXUTUNShell::setNCDNS();
  EXPECT_TRUE(store_->ops().empty());
}

}  // namespace
