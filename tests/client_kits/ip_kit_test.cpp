/*
 * Checks the IPv4 and IPv6 helpers and the range pool models. CIDR splitting and range merging are
 * compared with a Python oracle script fed over stdin. The rest use fixed cases for text parsing,
 * masks, prefix ends, packet reading, local name resolution and the resolv.conf server list. The
 * pool tests cover in-place merging, range objects shared between pools, the push forms,
 * route-table output, and the text forms of ports, ranges and blocks.
 */
#include <arpa/inet.h>
#include <sys/socket.h>

#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "client/kits/hv_ip_kit.h"
#include "client/kits/hv_ip_model.h"
#include "tests/support/hv_test_process.h"

namespace {

uint32_t Ip(const char* text) {
  return HVIPKit::ipv4FromString(std::string(text));
}

// Renders the CIDR blocks covering start..end inclusive as decimal "address/prefix" items joined
// by spaces. The oracle's lines are compared with this form.
std::string Blocks(uint64_t start, uint64_t end) {
  std::vector<HVIPCIDR4> list;
  HVIPKit::rangeToCIDR4StartEnd(list, start, end);
  std::string out;
  for (const HVIPCIDR4& b : list) {
    out +=
        (out.empty() ? "" : " ") + std::to_string(b.address()) + "/" + std::to_string(b.prefix());
  }
  return out;
}

// Ranges with every kind of alignment and size, from a fixed seed.
std::vector<std::pair<uint32_t, uint32_t>> RandomRanges(size_t n, uint32_t seed) {
  // A fixed seed keeps the ranges the same on every run.
  std::mt19937 rng(seed);
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (size_t i = 0; i < n; ++i) {
    // align is a power of two from 1 to 2^19. The start is either a random value rounded down to
    // it, or a multiple of 64 below 2^26.
    const uint32_t align = 1u << (rng() % 20);
    const uint32_t start = (rng() % 4 == 0) ? (rng() & ~(align - 1)) : (rng() % 0x00100000) * 64;
    // span is below 2^21. rng() % 1 gives 0 when the inner draw is 0.
    const uint32_t span = rng() % (1u << (rng() % 22));
    // Unsigned addition wraps, so a sum below start means an overflow, and end is clamped to the
    // top address.
    const uint32_t end = start + span < start ? 0xFFFFFFFFu : start + span;
    out.emplace_back(start, end);
  }
  return out;
}

TEST(IPKitTest, CidrBlocksAndMergingAgainstPythonIpaddress) {
  std::vector<std::pair<uint32_t, uint32_t>> ranges = {
      {Ip("10.0.0.1"), Ip("10.0.0.6")}, {0, 0xFFFFFFFFu}, {Ip("1.2.3.4"), Ip("1.2.3.4")},
      {0x80000000u, 0xFFFFFFFFu},       {1, 0xFFFFFFFEu}, {Ip("10.0.0.0"), Ip("10.0.1.255")}};
  const auto random = RandomRanges(300, 20240601);
  ranges.insert(ranges.end(), random.begin(), random.end());
  std::string input;
  // One "start end" line per range. The oracle answers with one blocks line per range, then a
  // final MERGED line for the union.
  for (const auto& [s, e] : ranges) input += std::to_string(s) + " " + std::to_string(e) + "\n";
  std::string out;
  // HV_SOURCE_DIR locates the oracle script in the source tree.
  ASSERT_EQ(hvtest::Run({"python3", std::string(HV_SOURCE_DIR) + "/tests/client_kits/ip_oracle.py"},
                        &out, hvtest::Stderr::kInherit, input),
            0);
  std::istringstream lines(out);
  std::string line;
  HVIPPool4 pool;
  for (const auto& [s, e] : ranges) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(Blocks(s, e), line) << s << "-" << e;
    // Every range also goes into one pool, so combine must reproduce the oracle's union.
    pool.pushIPStartEnd(s, e);
  }
  ASSERT_TRUE(std::getline(lines, line));
  std::string merged = "MERGED";
  for (const auto& r : pool.combine().iprangeList()) {
    merged += " " + std::to_string(r->start()) + "-" + std::to_string(r->end());
  }
  EXPECT_EQ(merged, line);
}

// Each block must be aligned to its own size. .1 is odd, so it stands alone as /32; then .2–.3 and
// .4–.5 form /31 blocks, and .6 is left alone.
TEST(IPKitTest, CidrEdgeCases) {
  EXPECT_EQ(Blocks(Ip("10.0.0.1"), Ip("10.0.0.6")),
            std::to_string(Ip("10.0.0.1")) + "/32 " + std::to_string(Ip("10.0.0.2")) + "/31 " +
                std::to_string(Ip("10.0.0.4")) + "/31 " + std::to_string(Ip("10.0.0.6")) + "/32");
  EXPECT_EQ(Blocks(0, 0xFFFFFFFFu), "0/0");
  EXPECT_EQ(Blocks(7, 7), "7/32");
  // A start above the end covers nothing; counting its size would wrap into a huge block.
  EXPECT_EQ(Blocks(0x80000000u, 0x7FFFFFFFu), "");
  EXPECT_EQ(Blocks(5, 4), "");
}

// Dotted text must be exactly four parts, with no leading zeros and no trailing blank. IPv6 text
// gives its first 32 bits (2001:db8 gives 0x20010DB8), except that an IPv4-mapped address gives
// the embedded IPv4.
TEST(IPKitTest, TextAndNumbers) {
  struct Case {
    std::optional<std::string> text;
    uint32_t want;
  } cases[] = {
      {"10.0.0.1", 0x0A000001u},
      {"::ffff:10.1.2.3", 0x0A010203u},
      {"2001:db8::1", 0x20010DB8u},
      {"::1", 0},
      {"1.2.3", 0},
      {"abc", 0},
      {"", 0},
      {std::nullopt, 0},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"01.2.3.4", 0},
      {"::", 0},
      {"1.2.3.4 ", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HVIPKit::ipv4FromString(c.text), c.want) << c.text.value_or("<absent>");
  }
  EXPECT_EQ(HVIPKit::ipv4FromLong(0x0A000001u), "10.0.0.1");
  EXPECT_EQ(HVIPKit::ipv4FromLong(0xFFFFFFFFu), "255.255.255.255");
  // The result is the address family constant, or 0 when the text is neither form.
  EXPECT_EQ(HVIPKit::validateIpAddress(std::string("10.1.1.1")), AF_INET);
  EXPECT_EQ(HVIPKit::validateIpAddress(std::string("fe80::1")), AF_INET6);
  EXPECT_EQ(HVIPKit::validateIpAddress(std::string("10.1.1")), 0);
  EXPECT_EQ(HVIPKit::validateIpAddress(std::string()), 0);
  EXPECT_EQ(HVIPKit::validateIpAddress(std::nullopt), 0);
}

TEST(IPKitTest, MasksAndPrefixes) {
  // Lengths are not clamped to 0–32. The table fixes 33–63 as all ones, 64 as no bits, 65 as one
  // bit, and negatives as no bits.
  struct MaskCase {
    int length;
    const char* mask;
  } masks[] = {{0, "0.0.0.0"},          {24, "255.255.255.0"},   {1, "128.0.0.0"},
               {31, "255.255.255.254"}, {32, "255.255.255.255"}, {40, "255.255.255.255"},
               {63, "255.255.255.255"}, {64, "0.0.0.0"},         {65, "128.0.0.0"},
               {-1, "0.0.0.0"},         {-24, "0.0.0.0"}};
  for (const MaskCase& c : masks) EXPECT_EQ(HVIPKit::maskFromLength(c.length), c.mask) << c.length;
  EXPECT_EQ(HVIPKit::maskIPFromLength(24), 0xFFFFFF00u);

  struct LengthCase {
    const char* mask;
    int length;
  } lengths[] = {{"255.255.255.255", 32},
                 {"255.255.255.254", 31},
                 {"255.255.255.0", 24},
                 {"0.0.0.0", 0},
                 {"abc", 0},
                 {"255.0.255.0", 24},
                 {"128.0.0.0", 1},
                 {"", 0}};
  for (const LengthCase& c : lengths)
    EXPECT_EQ(HVIPKit::lengthFromMask(c.mask), c.length) << c.mask;

  // The end sets every host bit. A length of 0 or below gives the all-ones address.
  EXPECT_EQ(HVIPKit::ipv4EndFromNetworkBits("10.0.0.0", 24), "10.0.0.255");
  EXPECT_EQ(HVIPKit::ipv4EndFromNetworkBits("10.0.0.0", 32), "10.0.0.0");
  EXPECT_EQ(HVIPKit::ipv4EndFromNetworkBits("10.0.0.0", 0), "255.255.255.255");
  EXPECT_EQ(HVIPKit::ipv4EndFromNetworkBits("10.0.0.0", -3), "255.255.255.255");
  EXPECT_EQ(HVIPKit::ipv4EndFromNetworkBits("10.0.0.0", 1), "127.255.255.255");
  EXPECT_EQ(HVIPKit::startIPFromNetworkMask(0x0A0000FFu, 0xFFFFFF00u), 0x0A000000u);
  EXPECT_EQ(HVIPKit::endIPFromNetworkMask(0x0A000001u, 0xFFFFFF00u), 0x0A0000FFu);

  // Host bits past the prefix are set to ones. A prefix of 128 or more returns the network
  // unchanged, and unparsable text acts as "::", so /120 gives ::ff.
  EXPECT_EQ(HVIPKit::ipv6FromNetworkPrefixLength("2001:db8::", 32),
            "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_EQ(HVIPKit::ipv6FromNetworkPrefixLength("2001:db8::", 128), "2001:db8::");
  EXPECT_EQ(HVIPKit::ipv6FromNetworkPrefixLength("2001:db8::", 200), "2001:db8::");
  EXPECT_EQ(HVIPKit::ipv6FromNetworkPrefixLength("2001:db8::", 60),
            "2001:db8:0:f:ffff:ffff:ffff:ffff");
  EXPECT_EQ(HVIPKit::ipv6FromNetworkPrefixLength("junk", 120), "::ff");
  EXPECT_EQ(HVIPKit::ipv6FromNetworkPrefixLength("::", 0),
            "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
}

TEST(IPKitTest, Ipv6CompareAndPacketDestination) {
  // The 16 bytes compare one by one as unsigned values, returning -1, 0 or 1.
  uint8_t a[16] = {0x20, 0x01};
  uint8_t b[16] = {0x20, 0x01};
  EXPECT_EQ(HVIPKit::ipv6CompareIp2(a, b), 0);
  b[15] = 1;
  EXPECT_EQ(HVIPKit::ipv6CompareIp2(a, b), -1);
  a[3] = 0x80;  // an early byte wins, compared unsigned
  EXPECT_EQ(HVIPKit::ipv6CompareIp2(a, b), 1);

  // 0x45 marks IPv4 with a 20-byte header. The destination is bytes 16–19, read into host order. A
  // buffer shorter than 20 bytes, or a null one, gives 0.
  uint8_t packet[20] = {0x45};
  packet[16] = 10, packet[17] = 1, packet[18] = 2, packet[19] = 3;
  EXPECT_EQ(HVIPKit::dstIPFromIPv4Packet(packet, sizeof(packet)), 0x0A010203u);
  EXPECT_EQ(HVIPKit::dstIPFromIPv4Packet(packet, 19), 0u);
  EXPECT_EQ(HVIPKit::dstIPFromIPv4Packet(nullptr, 20), 0u);
}

TEST(IPKitTest, ResolutionOfLocalNamesAndTheIpv4Filter) {
  EXPECT_EQ(HVIPKit::ipv4FromHost(std::string("127.0.0.1")), 0x7F000001u);
  EXPECT_EQ(HVIPKit::ipv4FromHost(std::string("localhost")), 0x7F000001u);
  // The reserved .invalid name never resolves, so failure must give 0 and an empty list.
  EXPECT_EQ(HVIPKit::ipv4FromHost(std::string("no-such-host.invalid")), 0u);
  EXPECT_EQ(HVIPKit::ipv4FromHost(std::nullopt), 0u);
  const auto all = HVIPKit::ipaddrsByName("127.0.0.1");
  EXPECT_EQ(all, std::vector<std::string>{"127.0.0.1"});
  // With the flag set, IPv6 results are dropped.
  EXPECT_EQ(HVIPKit::addrByNameIpv4Only("::1", true), std::vector<std::string>());
  EXPECT_EQ(HVIPKit::addrByNameIpv4Only("::1", false), std::vector<std::string>{"::1"});
  EXPECT_TRUE(HVIPKit::ipaddrsByName("no-such-host.invalid").empty());

  // Plain IPv4 is kept, and ::ffff: mapped forms are unwrapped in either letter case. Malformed or
  // other prefixes are dropped, and order is kept.
  EXPECT_EQ(HVIPKit::ipv4OnlyAddresses({"::ffff:1.2.3.4", "fe80::1", "10.0.0.1", "::FFFF:5.6.7.8",
                                        "::ffff:1.2.3", "::ffff:0:1.2.3.4", "1::ffff:1.2.3.4"}),
            (std::vector<std::string>{"1.2.3.4", "10.0.0.1", "5.6.7.8"}));
}

TEST(IPKitTest, SystemResolversAreTheResolvConfServers) {
  std::ifstream conf("/etc/resolv.conf");
  std::vector<std::string> expected;
  std::string line;
  // Builds the expected list from "nameserver" lines only, keeping at most the first three.
  while (std::getline(conf, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (words >> key >> value && key == "nameserver" && expected.size() < 3) {
      expected.push_back(value);
    }
  }
  EXPECT_EQ(HVIPKit::systemResolvers(), expected);
}

// combine merges overlapping and directly adjacent ranges and orders them by start. A gap of one
// address, as between 10 and 12, keeps two ranges.
TEST(IPModelTest, PoolMergesInPlaceAndSharesRanges) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> in;
    std::vector<std::string> out;
  } cases[] = {
      {{{"10.0.0.0", "10.0.0.255"}, {"10.0.1.0", "10.0.1.255"}}, {"10.0.0.0-10.0.1.255"}},
      {{{"0.0.0.1", "0.0.0.5"}, {"0.0.0.3", "0.0.0.4"}}, {"0.0.0.1-0.0.0.5"}},
      {{{"0.0.0.5", "0.0.0.10"}, {"0.0.0.12", "0.0.0.20"}},
       {"0.0.0.5-0.0.0.10", "0.0.0.12-0.0.0.20"}},
      {{{"10.0.0.9", "10.0.0.9"}, {"10.0.0.1", "10.0.0.8"}}, {"10.0.0.1-10.0.0.9"}},
      {{{"0.0.0.0", "0.0.0.0"}, {"0.0.0.0", "0.0.0.3"}}, {"0.0.0.0-0.0.0.3"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    HVIPPool4 pool;
    for (const auto& [s, e] : c.in) pool.pushIPAddrStartEnd(s, e);
    std::vector<std::string> got;
    for (const auto& r : pool.combine().iprangeList()) got.push_back(r->stringRange());
    EXPECT_EQ(got, c.out);
  }

  HVIPPool4 first;
  first.pushIPStartEnd(1, 5);
  first.pushIPStartEnd(6, 9);
  // The new pool copies the list of pointers, not the ranges. Combining it stretches the shared
  // first range's end to 9, while the first pool still lists two entries.
  HVIPPool4 second(first.iprangeList());
  second.combine();
  ASSERT_EQ(second.iprangeList().size(), 1u);
  EXPECT_EQ(first.iprangeList().size(), 2u);     // the lists are apart...
  EXPECT_EQ(first.iprangeList()[0]->end(), 9u);  // ...the range objects are shared
}

TEST(IPModelTest, PushFormsAndRouteTable) {
  HVIPPool4 pool;
  // Empty text or a null range is ignored; the inverted 9..1 range is kept, which gives 4 entries.
  pool.pushNetworkMask("10.0.0.0", "255.255.255.0");
  pool.pushNetworkMask("", "255.0.0.0");
  pool.pushIPAddrStartEnd("", "1.1.1.1");
  pool.pushIP(Ip("192.168.1.1"));
  pool.pushIPRange(HVIPRange4::rangeWithStartIPEndIP("172.16.0.1", "172.16.0.6"));
  pool.pushIPRange(nullptr);
  pool.pushIPStartEnd(9, 1);  // inverted: kept, but covers no route
  ASSERT_EQ(pool.iprangeList().size(), 4u);
  EXPECT_EQ(pool.iprangeList()[0]->stringRange(), "10.0.0.0-10.0.0.255");
  std::vector<std::string> routes;
  // Each range is split into CIDR routes in pool order, and the inverted range yields none.
  for (const HVIPRoute& r : pool.makeRouteTable()) routes.push_back(r.description());
  EXPECT_EQ(routes,
            (std::vector<std::string>{
                "HVIPRoute[10.0.0.0/255.255.255.0]", "HVIPRoute[192.168.1.1/255.255.255.255]",
                "HVIPRoute[172.16.0.1/255.255.255.255]", "HVIPRoute[172.16.0.2/255.255.255.254]",
                "HVIPRoute[172.16.0.4/255.255.255.254]", "HVIPRoute[172.16.0.6/255.255.255.255]"}));
  // network + NOT mask wraps in 32 bits.
  HVIPPool4 wrap;
  // 0xFFFFFF01 + 0xFF = 0x100000000, which wraps to 0, so the end prints as 0.0.0.0.
  wrap.pushNetworkMask("255.255.255.1", "255.255.255.0");
  EXPECT_EQ(wrap.iprangeList()[0]->stringRange(), "255.255.255.1-0.0.0.0");
}

TEST(IPModelTest, TextForms) {
  // The constructor orders the two ports so from is the smaller.
  HVPortRange ports(6, 443, 80);
  EXPECT_EQ(ports.from(), 80);
  EXPECT_EQ(ports.to(), 443);
  EXPECT_EQ(ports.description(), "tcp:80-443");
  ports.setFrom(500);  // setters store as given
  EXPECT_EQ(ports.from(), 500);
  struct Proto {
    uint16_t proto;
    const char* text;
  } protos[] = {{1, "icmp"}, {58, "icmp"}, {6, "tcp"}, {17, "udp"}, {0, "any"}, {47, "any"}};
  for (const Proto& p : protos) EXPECT_EQ(HVPortRange(p.proto, 0, 0).protoString(), p.text);
  EXPECT_EQ(HVPortRange().description(), "any:0-0");

  // Comparison goes by protocol, then from, then to. Because the constructor orders the ports, (9,
  // 2) equals (2, 9).
  EXPECT_EQ(HVPortRange(6, 1, 2).comparePortRage(HVPortRange(17, 0, 0)), -1);
  EXPECT_EQ(HVPortRange(6, 3, 4).comparePortRage(HVPortRange(6, 2, 9)), 1);
  EXPECT_EQ(HVPortRange(6, 2, 4).comparePortRage(HVPortRange(6, 2, 9)), -1);
  EXPECT_EQ(HVPortRange(6, 2, 9).comparePortRage(HVPortRange(6, 9, 2)), 0);

  HVIPRange4 range(0x0A000000u, 0x0A0000FFu);
  EXPECT_EQ(range.stringRange(), "10.0.0.0-10.0.0.255");
  // The encoded form is eight lowercase hex digits on each side.
  EXPECT_EQ(range.stringEncode(), "0a000000-0a0000ff");
  EXPECT_EQ(range.description(), "HVIPRange[0x0a000000 - 0x0a0000ff]");
  // Starts compare unsigned, so 0x80000000 is above 1.
  EXPECT_EQ(HVIPRange4(0x80000000u, 0).compareStartIP(HVIPRange4(1, 0)), 1);  // unsigned
  EXPECT_EQ(HVIPCIDR4(0x0A000001u, 24).description(), "HVIPCIRD[0x0a000001/24]");
  EXPECT_EQ(HVIPCIDR4(0x0A000001u, 24).makeRoute().description(),
            "HVIPRoute[10.0.0.1/255.255.255.0]");

  HVIPPool4 pool;
  EXPECT_EQ(pool.description(), "HVIPPool[(\n)]");
  pool.pushIPStartEnd(1, 2);
  pool.pushIPStartEnd(3, 4);
  // Each range is indented four spaces, comma-separated, between "(\n" and "\n)".
  EXPECT_EQ(pool.description(),
            "HVIPPool[(\n    HVIPRange[0x00000001 - 0x00000002],\n    HVIPRange[0x00000003 - "
            "0x00000004]\n)]");
}

}  // namespace
