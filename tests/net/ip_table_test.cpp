/*
 * Exercises the IPv4, IPv6 and port range tables. The tests cover adding ranges, prefixes and
 * masks, merging in Normalize, splitting into CIDR blocks, subtracting one table from another, and
 * resolving host names through the DNS cache with a fake resolver. Small tests compare exact
 * "start-end" or "start/prefix" strings built by local formatters. Two randomized tests build
 * table pairs and print their CIDR lists and differences, then compare the output line by line
 * with a python3 script using ipaddress.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/net/hv_ip_table.h"
#include "core/net/hv_net_addr.h"
#include "core/net/hv_net_dns.h"
#include "tests/support/hv_test_process.h"

namespace {

// Yields the numeric form that T4 prints most significant byte first, so table entries compare as
// plain integers.
uint32_t A4(const char* text) {
  return hv_ipv4_pton(text, false);
}

struct Bytes16 {
  uint8_t b[16];
};
// An unparsable string records a test failure and returns all-zero bytes.
Bytes16 A6(const char* text) {
  Bytes16 out{};
  EXPECT_EQ(inet_pton(AF_INET6, text, out.b), 1) << text;
  return out;
}

std::string T4(uint32_t v) {
  char buf[20];
  snprintf(buf, sizeof(buf), "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
  return buf;
}
std::string T6(const uint8_t* b) {
  char buf[64];
  return inet_ntop(AF_INET6, b, buf, sizeof(buf));
}

// "start-end" per entry, for compact expectations.
std::string Ranges(const HVIPv4Table& t) {
  std::string out;
  for (const auto& r : t.Ranges()) out += T4(r.start) + "-" + T4(r.end) + " ";
  return out;
}
std::string Ranges(const HVIPv6Table& t) {
  std::string out;
  for (const auto& r : t.Ranges()) out += T6(r.start) + "-" + T6(r.end) + " ";
  return out;
}
// The prefix field is only meaningful after SplitRange or ToCIDR has set it.
std::string Cidrs(const HVIPv4Table& t) {
  std::string out;
  for (const auto& r : t.Ranges()) out += T4(r.start) + "/" + std::to_string(r.prefix) + " ";
  return out;
}

TEST(HVIPTable, AddRangeDropsReversedAndZeroEnded) {
  HVIPv4Table t;
  t.AddRange(5, 0);
  t.AddRange(0, 0);
  t.AddRange(9, 3);
  t.AddRange(0, 1);
  EXPECT_EQ(Ranges(t), "0.0.0.5-0.0.0.5 0.0.0.0-0.0.0.1 ");
  t.Clear();
  t.AddPrefix(A4("10.1.2.3"), 24);
  t.AddPrefix(A4("10.9.9.9"), 40);
  t.AddMasked(A4("172.16.0.0"), A4("255.240.0.0"));
  t.AddPrefixText("192.168.0.0", 16);
  t.AddPrefixText("not-an-address", 16);
  EXPECT_EQ(Ranges(t),
            "10.1.2.3-10.1.2.255 10.9.9.9-10.9.9.9 172.16.0.0-172.31.255.255 "
            "192.168.0.0-192.168.255.255 ");

  // A null end means a single address, a zero start with no end is dropped, and IPv4 text is
  // ignored by the IPv6 table.
  HVIPv6Table t6;
  Bytes16 zero{};
  t6.AddRange(zero.b, nullptr);
  t6.AddRange(A6("::5").b, A6("::3").b);
  t6.AddRange(A6("::5").b, nullptr);
  t6.AddPrefixText("2001:db8::1", 64);
  t6.AddPrefixText("10.0.0.1", 8);
  EXPECT_EQ(Ranges(t6), "::5-::5 2001:db8::1-2001:db8::ffff:ffff:ffff:ffff ");

  // (80,0) is the single port 80, and (0,0) and the reversed (90,85) are dropped. Normalize joins
  // 80-80, 80-90 and 91-100 into 80-100 because 90 and 91 touch.
  HVPortTable p;
  p.AddRange(80, 0);
  p.AddRange(0, 0);
  p.AddRange(90, 85);
  p.AddRange(91, 100);
  p.AddRange(80, 90);
  p.Normalize();
  ASSERT_EQ(p.Count(), 1u);
  EXPECT_EQ(p.Ranges()[0].from, 80);
  EXPECT_EQ(p.Ranges()[0].to, 100);
  // The single port 65535 merges into 65000-65535 without wrapping to 0.
  p.AddRange(65535, 0);
  p.AddRange(65000, 65535);
  p.Normalize();
  EXPECT_EQ(p.Count(), 2u);
  EXPECT_EQ(p.Ranges()[1].to, 65535);
  p.Dump("ports");
}

TEST(HVIPTable, NormalizeMergesTouchingAndSaturatesAtTheEnds) {
  HVIPv4Table t;
  t.AddRange(A4("10.0.0.10"), A4("10.0.0.20"));
  t.AddRange(A4("10.0.0.0"), A4("10.0.0.9"));
  t.Normalize();
  EXPECT_EQ(Ranges(t), "10.0.0.0-10.0.0.20 ");
  t.Clear();
  t.AddRange(A4("10.0.0.11"), A4("10.0.0.20"));
  t.AddRange(A4("10.0.0.0"), A4("10.0.0.9"));
  t.Normalize();
  EXPECT_EQ(Ranges(t), "10.0.0.0-10.0.0.9 10.0.0.11-10.0.0.20 ");
  t.Clear();
  t.AddRange(A4("255.255.255.0"), A4("255.255.255.255"));
  t.AddRange(A4("255.255.255.255"), 0);
  t.AddRange(A4("0.0.0.1"), A4("0.0.0.9"));
  t.AddRange(A4("0.0.0.0"), A4("0.0.0.1"));
  t.Normalize();
  EXPECT_EQ(Ranges(t), "0.0.0.0-0.0.0.9 255.255.255.0-255.255.255.255 ");

  // A contained range is absorbed, and two ranges both ending at all-ones merge into one.
  HVIPv6Table t6;
  t6.AddRange(A6("::").b, A6("::5").b);
  t6.AddRange(A6("::3").b, A6("::4").b);
  t6.Normalize();
  EXPECT_EQ(Ranges(t6), "::-::5 ");
  t6.Clear();
  t6.AddRange(A6("ff80::").b, A6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff").b);
  t6.AddRange(A6("8000::").b, A6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff").b);
  t6.Normalize();
  EXPECT_EQ(Ranges(t6), "8000::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ");
}

TEST(HVIPTable, SplitAndToCIDR) {
  std::vector<HV_IP_RANGE4> blocks;
  HVIPv4Table::SplitRange(blocks, A4("10.0.0.1"), A4("10.0.0.6"));
  HVIPv4Table b;
  b.Ranges() = blocks;
  EXPECT_EQ(Cidrs(b), "10.0.0.1/32 10.0.0.2/31 10.0.0.4/31 10.0.0.6/32 ");
  EXPECT_EQ(blocks[1].mask, A4("255.255.255.254"));

  // The whole space comes out as two /1 blocks, not one /0.
  HVIPv4Table all;
  all.AddRange(0, 0xFFFFFFFFu);
  all.ToCIDR(0);
  EXPECT_EQ(Cidrs(all), "0.0.0.0/1 128.0.0.0/1 ");
  EXPECT_EQ(all.Ranges()[1].mask, 0x80000000u);

  HVIPv4Table five;
  for (const char* a : {"10.0.0.1", "10.0.0.5", "10.0.0.9", "10.0.0.13", "10.0.0.17"}) {
    five.AddRange(A4(a), 0);
  }
  five.ToCIDR(4);
  EXPECT_EQ(Cidrs(five), "10.0.0.0/28 10.0.0.16/30 ");

  HVIPv6Table all6;
  all6.AddRange(A6("::").b, A6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff").b);
  // ToCIDRList appends, so the existing "kept" stays first.
  std::vector<std::string> list;
  list.push_back("kept");
  all6.ToCIDRList(list);
  EXPECT_EQ(list, (std::vector<std::string>{"kept", "::/1", "8000::/1"}));

  // 1-6 splits as in IPv4, 100-1ff is exactly one /120, and a null end gives a /128.
  HVIPv6Table some;
  some.AddRange(A6("2001:db8::1").b, A6("2001:db8::6").b);
  some.AddRange(A6("2001:db8::100").b, A6("2001:db8::1ff").b);
  some.AddRange(A6("2001:db8::400").b, nullptr);
  list.clear();
  some.ToCIDRList(list);
  EXPECT_EQ(list, (std::vector<std::string>{"2001:db8::1/128", "2001:db8::2/127", "2001:db8::4/127",
                                            "2001:db8::6/128", "2001:db8::100/120",
                                            "2001:db8::400/128"}));
  // After merging down to at most 3 entries, every entry must still be an exact prefix block: its
  // end equals the network end computed from start and prefix.
  some.ToCIDR(3);
  EXPECT_LE(some.Count(), 3u);
  for (const auto& r : some.Ranges()) {
    uint8_t end[16];
    hv_ipv6_network_end(end, r.start, r.prefix);
    EXPECT_EQ(memcmp(end, r.end, 16), 0);
  }
  some.Dump("v6", true);
  some.Dump("v6", false);

  // "::1"-"::6" adds the same four blocks as above, and an unparsable end adds nothing, so the
  // count stays 4.
  HVIPv6Table cidr;
  cidr.AddRangeCIDR("::1", "::6");
  cidr.AddRangeCIDR("::1", "bad");
  EXPECT_EQ(cidr.Count(), 4u);
}

TEST(HVIPTable, SubtractAtBothEnds) {
  HVIPv4Table all;
  all.AddRange(0, 0xFFFFFFFFu);
  HVIPv4Table ten;
  ten.AddPrefix(A4("10.0.0.0"), 8);
  // Removing 10/8 from the whole space leaves one range on each side of it.
  all.Subtract(ten);
  EXPECT_EQ(Ranges(all), "0.0.0.0-9.255.255.255 11.0.0.0-255.255.255.255 ");

  HVIPv4Table top;
  top.AddRange(A4("200.0.0.0"), A4("255.255.255.255"));
  HVIPv4Table t;
  t.AddRange(A4("100.0.0.0"), A4("255.255.255.255"));
  t.Subtract(top);
  EXPECT_EQ(Ranges(t), "100.0.0.0-199.255.255.255 ");

  // A remainder of 0.0.0.0 alone cannot be stored.
  HVIPv4Table low;
  low.AddRange(0, 10);
  HVIPv4Table cut;
  cut.AddRange(1, 5);
  low.Subtract(cut);
  EXPECT_EQ(Ranges(low), "0.0.0.6-0.0.0.10 ");

  HVIPv6Table all6;
  all6.AddRange(A6("::").b, A6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff").b);
  HVIPv6Table ends;
  ends.AddRange(A6("::1").b, A6("::ff").b);
  ends.AddRange(A6("ffff::").b, A6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff").b);
  all6.Subtract(ends);
  EXPECT_EQ(Ranges(all6), "::100-fffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff ");
}

// Stands in for the system resolver, so that names resolve the same on every machine.
int FakeTableResolve(const char* host, const char* service, const addrinfo*, addrinfo** res) {
  // Known names map to fixed literals that AI_NUMERICHOST parses without any lookup, and any other
  // name gets EAI_NONAME. The v6.test answer is pure IPv6, and mapped.test gets an IPv4-mapped
  // IPv6 address.
  const char* answer = nullptr;
  if (strcmp(host, "mapped.test") == 0) answer = "::ffff:1.2.3.4";
  if (strcmp(host, "v4.test") == 0) answer = "10.20.30.40";
  if (strcmp(host, "v6.test") == 0) answer = "2001:db8::99";
  if (answer == nullptr) return EAI_NONAME;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  return getaddrinfo(answer, service, &hints, res);
}

// The cache is cleared and the resolver is reset at both ends, so neither cached answers nor the
// fake leak into other tests. A mapped address counts as IPv4, and a pure IPv6 answer is refused.
TEST(HVIPTable, NamesResolveThroughTheCache) {
  HVNetDNS::ClearCache();
  HVNetDNS::SetResolverForTesting(FakeTableResolve, nullptr);
  uint32_t v = 0;
  EXPECT_FALSE(hv_ipv4_resolve("", &v));
  EXPECT_FALSE(hv_ipv4_resolve(nullptr, &v));
  EXPECT_TRUE(hv_ipv4_resolve("mapped.test", &v));
  EXPECT_EQ(v, A4("1.2.3.4"));
  EXPECT_TRUE(hv_ipv4_resolve("v4.test", &v));
  EXPECT_EQ(v, A4("10.20.30.40"));
  EXPECT_FALSE(hv_ipv4_resolve("v6.test", &v));
  EXPECT_FALSE(hv_ipv4_resolve("missing.test", &v));

  HVIPv4Table t;
  // An unresolvable end leaves a single address at the resolved start, while an unresolvable start
  // drops the whole range.
  t.AddRangeText("v4.test", "missing.test");
  t.AddRangeText("missing.test", "1.1.1.1");
  t.AddRangeText("10.0.0.1", "10.0.0.9");
  EXPECT_EQ(Ranges(t), "10.20.30.40-10.20.30.40 10.0.0.1-10.0.0.9 ");

  HVIPv6Table t6;
  // An empty end, like a null one, gives a single address.
  t6.AddRangeText("v6.test", "");
  t6.AddRangeText("v4.test", nullptr);  // only an IPv4 answer (now cached): refused
  t6.AddRangeText("::1", "::9");
  EXPECT_EQ(Ranges(t6), "2001:db8::99-2001:db8::99 ::1-::9 ");
  HVNetDNS::SetResolverForTesting(nullptr, nullptr);
  HVNetDNS::ClearCache();
}

// --- Against python3's ipaddress on generated tables ----------------------------------------

std::string RunOracle(const std::string& input) {
  // Passes the generated text to the script in the source tree and returns its output; a non-zero
  // exit fails the test and shows that output.
  const hvtest::ProcessResult r = hvtest::RunProcess(
      {"python3", std::string(HV_SOURCE_DIR) + "/tests/net/ip_table_oracle.py"}, input);
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

// Line by line, so that a mismatch shows where it starts instead of two walls of text.
void ExpectSameLines(const std::string& ours, const std::string& oracle) {
  std::istringstream a(ours);
  std::istringstream b(oracle);
  std::string la;
  std::string lb;
  // The loop stops once both streams run out. The shorter side shows as "<end>", and ASSERT halts
  // at the first differing line.
  for (int line = 1;; ++line) {
    bool ha = static_cast<bool>(std::getline(a, la));
    bool hb = static_cast<bool>(std::getline(b, lb));
    if (!ha && !hb) return;
    ASSERT_EQ(ha ? la : "<end>", hb ? lb : "<end>") << "line " << line;
  }
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

// Ranges near 0, near the top and in the middle of the space, so both ends are exercised.
uint64_t Pick(std::mt19937_64& rng, uint64_t top) {
  // Case 1 can return top itself when the random remainder is 0.
  switch (rng() % 3) {
    case 0:
      return rng() % 5000;
    case 1:
      return top - rng() % 5000;
    default:
      return rng() % top;
  }
}

// Each round writes "v4" and then an A line and a B line of ranges. The CIDR list is taken from a
// copy of A, so the subtraction still starts from A as it was added. B is normalized before being
// subtracted from A.
TEST(HVIPTableIntegration, IPv4MatchesPythonIpaddress) {
  std::mt19937_64 rng(20261212);
  std::string input;
  std::string ours;
  for (int round = 0; round < 40; ++round) {
    HVIPv4Table tables[2];
    input += "v4\n";
    for (int side = 0; side < 2; ++side) {
      input += side == 0 ? "A" : "B";
      std::vector<std::pair<uint64_t, uint64_t>> ranges;
      // Only round 0 covers the whole space, testing the /1 split and subtraction from it.
      if (round == 0 && side == 0) ranges.push_back({0, 0xFFFFFFFFu});  // the whole space
      for (int i = 0; i < (side == 0 ? 12 : 6); ++i) {
        uint64_t s = Pick(rng, 0xFFFFFFFFu);
        // B spans stay under 20000, while A alternates between 300 and 70000 by round, so overlaps
        // come both sparse and dense.
        uint64_t span = side == 1 ? 20000 : (round % 2 ? 70000 : 300);
        ranges.push_back({s, std::min<uint64_t>(0xFFFFFFFFu, s + rng() % span)});
      }
      for (const auto& [s, e] : ranges) {
        if (e == 0) continue;  // a range ending at 0.0.0.0 cannot be stored
        tables[side].AddRange(uint32_t(s), uint32_t(e));
        input += " " + T4(uint32_t(s)) + "-" + T4(uint32_t(e));
      }
      input += "\n";
    }
    HVIPv4Table a_copy = tables[0];
    std::vector<std::string> cidr;
    a_copy.ToCIDRList(cidr);
    ours += "cidr\n" + Join(cidr);
    tables[1].Normalize();
    tables[0].Subtract(tables[1]);
    std::vector<std::string> diff;
    tables[0].ToCIDRList(diff);
    ours += "diff\n" + Join(diff);
  }
  ExpectSameLines(ours, RunOracle(input));
}

// Big-endian: the least significant byte lands at index 15.
Bytes16 FromU128(unsigned __int128 v) {
  Bytes16 out;
  for (int i = 15; i >= 0; --i) {
    out.b[i] = uint8_t(v);
    v >>= 8;
  }
  return out;
}

TEST(HVIPTableIntegration, IPv6MatchesPythonIpaddress) {
  std::mt19937_64 rng(6);
  const unsigned __int128 top = ~(unsigned __int128)0;
  auto pick = [&]() -> unsigned __int128 {
    switch (rng() % 3) {
      case 0:
        return rng() % 5000;
      case 1:
        return top - rng() % 5000;
      default:
        // The random case fills all 128 bits from two 64-bit draws.
        return ((unsigned __int128)rng() << 64) | rng();
    }
  };
  std::string input;
  std::string ours;
  for (int round = 0; round < 20; ++round) {
    HVIPv6Table a;
    HVIPv6Table b;
    for (int side = 0; side < 2; ++side) {
      // The layout matches the IPv4 rounds: "v6", the A line, then the B line, ended by the
      // newline after the loop.
      input += side == 0 ? "v6\nA" : "\nB";
      for (int i = 0; i < (side == 0 ? 10 : 5); ++i) {
        unsigned __int128 s = pick();
        // A value below 100000 is shifted left by up to 89 bits, giving spans from tiny to huge.
        unsigned __int128 span = (unsigned __int128)(rng() % 100000) << (rng() % 90);
        // Comparing top - s with span avoids the overflow s + span could cause, clamping the end
        // to all-ones.
        unsigned __int128 e = top - s < span ? top : s + span;
        if (e == 0) continue;
        Bytes16 sb = FromU128(s);
        Bytes16 eb = FromU128(e);
        (side == 0 ? a : b).AddRange(sb.b, eb.b);
        input += " " + T6(sb.b) + "-" + T6(eb.b);
      }
    }
    input += "\n";
    HVIPv6Table a_copy = a;
    std::vector<std::string> cidr;
    a_copy.ToCIDRList(cidr);
    ours += "cidr\n" + Join(cidr);
    b.Normalize();
    a.Subtract(b);
    std::vector<std::string> diff;
    a.ToCIDRList(diff);
    ours += "diff\n" + Join(diff);
  }
  ExpectSameLines(ours, RunOracle(input));
}

}  // namespace
