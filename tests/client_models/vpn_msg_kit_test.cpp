// Service definitions: exception lists against python3's ipaddress, the port table, server
// names and address lists, subnets.
#include <gtest/gtest.h>

#include <sstream>

#include "client/kits/hv_ip_kit.h"
#include "client/models/hv_vpn_msg_kit.h"
#include "tests/client_models/model_fixtures.h"

namespace {

using hvmodels::Parse;

// Joins each range's stringRange() text with single spaces in list order, so a test pins both the
// ranges and their order; an empty list gives an empty string.
std::string RangesText(const HVIPPool4::RangeList& ranges) {
  std::string text;
  for (const auto& r : ranges) {
    if (!text.empty()) text += " ";
    text += r->stringRange();
  }
  return text;
}

// Joins port ranges the same way through description(), which the expectations below show as
// protocol, colon, start, dash and end, such as tcp:80-90.
std::string PortsText(const std::vector<HVPortRange>& ports) {
  std::string text;
  for (const HVPortRange& r : ports) {
    if (!text.empty()) text += " ";
    text += r.description();
  }
  return text;
}

// The CIDR blocks of merged ranges; ranges that touch or overlap must not both be there.
std::string BlocksOfMerged(const HVIPPool4::RangeList& ranges) {
  std::string text;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0 && uint64_t{ranges[i - 1]->end()} + 1 >= ranges[i]->start()) return "not merged";
    std::vector<HVIPCIDR4> blocks;
    // Each merged range is split into CIDR blocks and written as address/prefix, the form the
    // oracle prints, so a different block boundary shows up as a text mismatch.
    HVIPKit::rangeToCIDR4StartEnd(blocks, ranges[i]->start(), ranges[i]->end());
    for (const HVIPCIDR4& b : blocks) {
      if (!text.empty()) text += " ";
      text += HVIPKit::ipv4FromLong(b.address()) + "/" + std::to_string(b.prefix());
    }
  }
  return text;
}

TEST(VPNMsgKitTest, ExceptionListsMergeAsPythonCollapsesThem) {
  const std::vector<std::string> texts = {
      "10.0.0.1|10.0.0.2|10.0.0.0-10.0.0.10|10.0.0.8/255.255.255.248",
      "192.168.1.0/24|10.0.0.0/8|10.0.0.5|172.16.0.0-172.16.0.255|172.16.1.0/24",
      "10.0.0.0/8|10.0.0.5||192.168.1.0-192.168.1.255|192.168.2.0/24|172.16.0.1",
      "10.0.0.4/30|10.0.0.8/30|10.0.0.16/30|10.0.0.12-10.0.0.13",
      // Pieces that do not parse add nothing: no 0.0.0.0 start opens the space below them.
      "junk-10.0.0.5|10.1.0.0/24|10.2.0.0/33|10.3.0.0/abc|fd00::1|1.2.3|10.4.0.1-|/8",
      "|10.2.0.1||",
      "0.0.0.0/0|10.0.0.1",
      "0.0.0.0|255.255.255.255|128.0.0.0/1",
      "",
  };
  // One line per case, the empty last case included, so the oracle's output lines pair with the
  // texts by position.
  std::string input;
  for (const std::string& t : texts) input += t + "\n";
  std::string oracle;
  // Stderr is inherited so that a failing oracle script shows its own message, and a nonzero exit
  // stops the test before any comparison.
  ASSERT_EQ(hvtest::Run({"python3",
                         std::string(HV_SOURCE_DIR) + "/tests/client_models/exceptions_oracle.py"},
                        &oracle, hvtest::Stderr::kInherit, input),
            0);
  std::istringstream lines(oracle);
  for (const std::string& text : texts) {
    std::string want;
    // If the oracle prints fewer lines than there are cases, the test fails here instead of
    // comparing against an empty string.
    ASSERT_TRUE(std::getline(lines, want)) << text;
    EXPECT_EQ(BlocksOfMerged(HVVPNMsgKit::blockingBlackListFromString(text)), want) << text;
  }
}

TEST(VPNMsgKitTest, ExceptionListSplitterAndUnalignedNetworks) {
  EXPECT_EQ(RangesText(HVVPNMsgKit::blockingBlackListFromStringSplitter(
                "10.0.0.9;;10.0.0.1-10.0.0.3", ";;")),
            "10.0.0.1-10.0.0.3 10.0.0.9-10.0.0.9");
  // The start is the address as given: the network covers it plus the mask's host part.
  EXPECT_EQ(RangesText(HVVPNMsgKit::blockingBlackListFromString("10.0.0.5/255.255.255.0")),
            "10.0.0.5-10.0.1.4");
  EXPECT_EQ(RangesText(HVVPNMsgKit::blockingBlackListFromString("10.0.0.5/24")),
            "10.0.0.5-10.0.1.4");
}

// As the cases show, an any entry widens the list to any:0-65535. The nc flag does the same for an
// I: entry, which is dropped otherwise. Entries with no colon, a reversed range, port 0 or NA add
// nothing.
TEST(VPNMsgKitTest, PortTable) {
  struct Case {
    std::optional<std::string> text;
    bool nc;
    const char* want;
  } cases[] = {
      {"T:80,T:81-90,T:85", false, "tcp:80-90"},
      {"T:80;U:80|t:81,u:82-83", false, "tcp:80-81 udp:80-80 udp:82-83"},
      {"T:80,any", false, "any:0-65535"},
      {"T:80|ANY", false, "any:0-65535"},
      {"Any", false, ""},  // neither "any" nor "ANY", and no colon
      {"I:0,T:80", true, "any:0-65535"},
      {"I:0,T:80", false, "tcp:80-80"},
      {"i:8,U:53", true, "any:0-65535"},
      {"T:NA,U:na,T:443", false, "tcp:443-443"},
      {"T:0,T:90-80,T80,X:22", false, "any:22-22"},
      {"T:70000", false, "tcp:4464-4464"},  // kept to 16 bits
      {"T:65535,T:65534", false, "tcp:65534-65535"},
      {"U:53-53,U:54,U:56", false, "udp:53-54 udp:56-56"},
      {"T: 8080 - 8081", false, "tcp:8080-8081"},
      {"", false, ""},
      {std::nullopt, false, ""},
  };
  // Only the low 16 bits of 70000 are kept: 70000 - 65536 = 4464. A null text is reported as
  // (none) in the failure message and yields no ranges, like the empty text.
  for (const Case& c : cases) {
    EXPECT_EQ(PortsText(HVVPNMsgKit::servicePortFromStringIsNC(c.text, c.nc)), c.want)
        << c.text.value_or("(none)") << " nc=" << c.nc;
  }
}

TEST(VPNMsgKitTest, CleanupMergesSortedRangesInPlace) {
  std::vector<HVPortRange> ports = {{6, 1, 5}, {6, 3, 4}, {6, 6, 9}, {6, 20, 30}, {17, 2, 3}};
  // Ranges of one protocol merge when one contains another or they are adjacent: 3-4 lies inside
  // 1-5 and 6-9 starts right after 5, giving 1-9. Protocol 17 stays apart from protocol 6.
  HVVPNMsgKit::cleanupPorts(ports);
  EXPECT_EQ(PortsText(ports), "tcp:1-9 tcp:20-30 udp:2-3");
}

// As the cases show, a name of ANY covers every IPv4 and IPv6 address and an @ suffix is cut from
// the hostname. An empty port text leaves port_start and port_end at 0 with no port_range_arr;
// otherwise they repeat the first range.
TEST(VPNMsgKitTest, ServiceDefinitions) {
  struct Case {
    std::optional<std::string> name, list, ports;
    int64_t access;
    const char* want;
  } cases[] = {
      {"ANY", "10.0.0.1", "T:80", 0,
       R"({"hostname": "ANY", "ipv4_start": "0.0.0.0", "ipv4_end": "255.255.255.255",
           "ipv6_start": "::", "ipv6_end": "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
           "port_start": "80", "port_end": "80",
           "port_range_arr": [{"port_start": "80", "port_end": "80"}]})"},
      // A full-tunnel service takes its network from the name; the list is not consulted.
      {"10.9.0.0/16", "10.1.1.1", "T:22,U:53", 1,
       R"({"hostname": "10.9.0.0", "ipv4_start": "10.9.0.0", "ipv4_end": "10.9.255.255",
           "port_start": "22", "port_end": "22",
           "port_range_arr": [{"port_start": "22", "port_end": "22"},
                              {"port_start": "53", "port_end": "53"}]})"},
      {"10.9.0.0/16", "10.1.1.1", "", 0,
       R"({"hostname": "10.9.0.0/16", "ipv4_start": "10.1.1.1", "ipv4_end": "10.1.1.1",
           "port_start": "0", "port_end": "0"})"},
      {"10.0.0.0/255.255.255.0", std::nullopt, std::nullopt, 1,
       R"({"hostname": "10.0.0.0", "ipv4_start": "10.0.0.0", "ipv4_end": "10.0.0.255",
           "port_start": "0", "port_end": "0"})"},
      {"fd00::/64", "", "I:0", 1,
       R"({"hostname": "fd00::", "ipv6_start": "fd00::", "ipv6_end": "fd00::ffff:ffff:ffff:ffff",
           "port_start": "0", "port_end": "65535",
           "port_range_arr": [{"port_start": "0", "port_end": "65535"}]})"},
      // The walk stops at the first piece that sets an address.
      {"db@corp", "junk;10.2.0.7;10.2.0.8", "T:5432", 0,
       R"({"hostname": "db", "ipv4_start": "10.2.0.7", "ipv4_end": "10.2.0.7",
           "port_start": "5432", "port_end": "5432",
           "port_range_arr": [{"port_start": "5432", "port_end": "5432"}]})"},
      {"h", "fd00::1-fd00::ff,10.0.0.1", "", 0,
       R"({"hostname": "h", "ipv6_start": "fd00::1", "ipv6_end": "fd00::ff",
           "port_start": "0", "port_end": "0"})"},
      {"h", "x-y|10.0.0.3/30", "", 0,
       R"({"hostname": "h", "ipv4_start": "10.0.0.3", "ipv4_end": "10.0.0.3",
           "port_start": "0", "port_end": "0"})"},
      {"h", "10.0.0.1-10.0.0.9", "", 0,
       R"({"hostname": "h", "ipv4_start": "10.0.0.1", "ipv4_end": "10.0.0.9",
           "port_start": "0", "port_end": "0"})"},
      {std::nullopt, ",,|", "", 0, R"({"hostname": "", "port_start": "0", "port_end": "0"})"},
  };
  // With access 0, the name stays whole as the hostname and the address comes from the list, here
  // 10.1.1.1. With access 1, the network is taken from the name.
  for (const Case& c : cases) {
    EXPECT_EQ(HVVPNMsgKit::parseServernameServeripTypeportAccess(c.name, c.list, c.ports, c.access),
              Parse(c.want))
        << c.name.value_or("(none)") << " / " << c.list.value_or("(none)");
  }
}

TEST(VPNMsgKitTest, Subnets) {
  struct Case {
    const char* subnet;
    const char* mask;
    const char* end;
  } cases[] = {
      {"10.1.2.0", "24", "10.1.2.255"},
      {"10.1.2.0", "255.255.0.0", "10.1.255.255"},
      {"10.1.2.3", "32", "10.1.2.3"},
      {"10.0.0.0", "40", "10.0.0.0"},  // 32 to 63 are all ones
      {"10.1.2.0", "", "255.255.255.255"},
      {"fd00::", "64", "fd00::ffff:ffff:ffff:ffff"},
      {"fd00::", "ffff::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) {
    const HVIPRange range = HVVPNMsgKit::parseSubnetMask(c.subnet, c.mask);
    EXPECT_EQ(range.start(), c.subnet);
    EXPECT_EQ(range.end(), c.end) << c.subnet << " " << c.mask;
  }
}

}  // namespace
