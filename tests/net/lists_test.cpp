#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/net/hv_net_lists.h"
#include "core/runtime/hv_log.h"

namespace {

// Each range's text is followed by one space, so an empty vector gives "" and two ranges give "a b
// ".
std::string V4Text(const std::vector<HV_IP_RANGE4>& v) {
  std::string out;
  for (const auto& s : HVVpnAddrUtil::IPv4ToText(v)) out += s + " ";
  return out;
}
std::string V6Text(const std::vector<HV_IP_RANGE6>& v) {
  std::string out;
  for (const auto& s : HVVpnAddrUtil::IPv6ToText(v)) out += s + " ";
  return out;
}
std::string PortText(const HVPortTable& t) {
  std::string out;
  // The text follows the order of Ranges(); the port cases below show that order ascending, with
  // overlaps already merged.
  for (const auto& s : HVVpnAddrUtil::PortToText(t.Ranges())) out += s + " ";
  return out;
}

// Collects console lines so that the format complaints can be checked.
std::vector<std::string>* g_lines = nullptr;
// Installed as the log callback. Lines are dropped while g_lines is null, so nothing is kept once
// a test resets it.
int Collect(const char* line) {
  if (g_lines != nullptr) g_lines->push_back(line);
  return 0;
}

// The text of the single IPv6 range that covers every address, with the helper's trailing space.
const char kAll6[] = "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ";

TEST(HVVpnAddrUtil, RangeItemParsers) {
  struct Case {
    const char* item;
    bool ok;
    const char* text;
  } v4[] = {
      {"10.0.0.1-10.0.0.9", true, "10.0.0.1-10.0.0.9"},
      {"10.0.0.9-10.0.0.1", true, "10.0.0.9-10.0.0.1"},  // no order check here
      {"10.1.2.3/24", true, "10.1.2.0-10.1.2.255"},
      {"10.1.2.3/255.255.0.0", true, "10.1.0.0-10.1.255.255"},
      {"10.1.2.3/32", true, "10.1.2.3"},
      {"10.1.2.3/0", true, "0.0.0.0-255.255.255.255"},
      {"10.1.2.3/33", false, ""},
      {"10.1.2.3/4294967320", false, ""},
      {"10.1.2.3/", false, ""},
      {"gw@10.0.0.7", true, "10.0.0.7"},
      {"gw@host", false, ""},
      {"192.168.0.1", true, "192.168.0.1"},
      {"192.168.0.1-", false, ""},
      {"bad", false, ""},
  };
  for (const Case& c : v4) {
    HV_IP_RANGE4 r;
    // The 0xAA fill makes the mask check below meaningful: the mask must come out 0 for every
    // item, including the ones that fail to parse.
    memset(&r, 0xAA, sizeof(r));
    EXPECT_EQ(hv_ipv4_range_parse(&r, c.item), c.ok) << c.item;
    EXPECT_EQ(r.mask, 0u);
    if (c.ok) {
      EXPECT_EQ(HVVpnAddrUtil::IPv4ToText({r})[0], c.text) << c.item;
    }
  }
  struct Case6 {
    const char* item;
    bool ok;
    const char* text;
  } v6[] = {
      {"2001:db8::1-2001:db8::9", true, "2001:db8::1-2001:db8::9"},
      {"2001:db8::1/64", true, "2001:db8::1-2001:db8::ffff:ffff:ffff:ffff"},
      {"2001:db8::1/128", true, "2001:db8::1"},
      {"2001:db8::1/129", false, ""},
      {"2001:db8::1/x", false, ""},
      {"::1", true, "::1"},
      {"1.2.3.4", false, ""},
  };
  for (const Case6& c : v6) {
    HV_IP_RANGE6 r;
    EXPECT_EQ(hv_ipv6_range_parse(&r, c.item), c.ok) << c.item;
    if (c.ok) {
      EXPECT_EQ(HVVpnAddrUtil::IPv6ToText({r})[0], c.text) << c.item;
    }
  }
}

TEST(HVVpnAddrUtil, ParseIPServerTexts) {
  struct Case {
    const char* server;
    const char* result;
  } cases[] = {
      {"10.0.0.1-10.0.0.9", "10.0.0.1"},
      {"gateway-2", "gateway-2"},
      {"-10.0.0.1", "-10.0.0.1"},
      {"10.0.0.1-::1", "10.0.0.1-::1"},
      {"  portal.example@x ", "portal.example"},
      {"10.0.0.0/8", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::vector<HV_IP_RANGE4> v4;
    std::vector<HV_IP_RANGE6> v6;
    HV_IP_ADDR out;
    // The 0xAA fill shows that the out record is cleared to family 0 whenever the list argument is
    // empty.
    memset(&out, 0xAA, sizeof(out));
    EXPECT_EQ(HVVpnAddrUtil::ParseIP(v4, v6, c.server, "", false, &out), c.result) << c.server;
    EXPECT_TRUE(v4.empty());
    EXPECT_TRUE(v6.empty());
    EXPECT_EQ(out.family, 0);
  }
  std::vector<HV_IP_RANGE4> v4;
  std::vector<HV_IP_RANGE6> v6;
  // With the flag set and no out record, only the list argument contributes ranges. The /8 server
  // text adds none.
  EXPECT_EQ(HVVpnAddrUtil::ParseIP(v4, v6, "10.0.0.0/8", "10.0.0.1", true, nullptr), "");
  EXPECT_EQ(V4Text(v4), "10.0.0.1 ") << "the server text adds nothing; the list still counts";
  v4.clear();

  HV_IP_ADDR out{};
  EXPECT_EQ(HVVpnAddrUtil::ParseIP(v4, v6, " any\t", "10.0.0.1", false, &out), "any");
  EXPECT_EQ(V4Text(v4), "0.0.0.0-255.255.255.255 ");
  EXPECT_EQ(V6Text(v6), kAll6);
  EXPECT_EQ(out.family, AF_INET);
  EXPECT_EQ(out.addr.ipv4, 0u);
}

TEST(HVVpnAddrUtil, ParseIPNetworkLists) {
  std::vector<std::string> lines;
  g_lines = &lines;
  // Raising the level to INFO lets the error lines reach Collect. Both settings are restored at
  // the end of the test.
  g_hv_log_callback.store(Collect);
  const int old_level = g_hv_log_level.load();
  g_hv_log_level.store(HV_LOG_INFO);

  std::vector<HV_IP_RANGE4> v4;
  std::vector<HV_IP_RANGE6> v6;
  HV_IP_ADDR out{};
  EXPECT_EQ(HVVpnAddrUtil::ParseIP(v4, v6, "svc", "10.0.0.5/24;2001:db8::1/64,bad||", false, &out),
            "svc");
  EXPECT_EQ(V4Text(v4), "10.0.0.0-10.0.0.255 ");
  EXPECT_EQ(V6Text(v6), "2001:db8::1-2001:db8::ffff:ffff:ffff:ffff ");
  EXPECT_EQ(out.family, AF_INET);
  EXPECT_EQ(out.addr.ipv4, 0x0A000000u);
  // Exactly one line is expected, so the empty items produce no complaint. Only "bad" does.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("HVVpnAddrUtil::ParseIP error server ipv4 part format: bad"),
            std::string::npos)
      << lines[0];

  // Later calls append (the arrays are not merged again); the out record takes this call's.
  lines.clear();
  EXPECT_EQ(
      HVVpnAddrUtil::ParseIP(v4, v6, "", "10.0.0.20-10.0.0.30|10.0.0.1|fe80::1-zz", false, &out),
      "");
  EXPECT_EQ(V4Text(v4), "10.0.0.0-10.0.0.255 10.0.0.1 10.0.0.20-10.0.0.30 ");
  EXPECT_EQ(out.addr.ipv4, 0x0A000001u);
  ASSERT_EQ(lines.size(), 1u);
  // This bad item is reported under the ipv6 part, whereas "bad" above was reported under the ipv4
  // part.
  EXPECT_NE(lines[0].find("error server ipv6 part format: fe80::1-zz"), std::string::npos);

  // "*" or "any" anywhere means everything, whatever came before or after.
  for (const char* list : {"10.0.0.0/8|*|192.168.1.1", "2001:db8::/32,ANY;bad"}) {
    std::vector<HV_IP_RANGE4> a4;
    std::vector<HV_IP_RANGE6> a6;
    // The match is case-insensitive: "ANY" counts like "any", and a bad item in the same list does
    // not stop it.
    HVVpnAddrUtil::ParseIP(a4, a6, "h", list, false, nullptr);
    EXPECT_EQ(V4Text(a4), "0.0.0.0-255.255.255.255 ") << list;
    EXPECT_EQ(V6Text(a6), kAll6) << list;
  }

  // Only IPv6: the out record takes the lowest IPv6 start.
  std::vector<HV_IP_RANGE4> b4;
  std::vector<HV_IP_RANGE6> b6;
  // 2001:db8::2 is below 2001:db8::9, so the last byte of the out address is 2.
  HVVpnAddrUtil::ParseIP(b4, b6, "h", "2001:db8::9,2001:db8::2-2001:db8::3", false, &out);
  EXPECT_EQ(out.family, AF_INET6);
  EXPECT_EQ(out.addr.ipv6[15], 2);

  g_hv_log_level.store(old_level);
  g_hv_log_callback.store(nullptr);
  g_lines = nullptr;
}

// Traced cases: a "tcp:" prefix is accepted, and a lone 0 adds nothing. An icmp item adds the full
// range only when icmp_all is set, otherwise it is dropped. "*", "na" and "udp:NA" each mean every
// port. In "90-80,abc,70-,-5" the reversed range and "abc" are dropped, "70-" gives 70 and "-5"
// gives 0-5. Overlapping and adjacent ranges merge into 1000-1021.
TEST(HVVpnAddrUtil, ParsePortLists) {
  struct Case {
    const char* list;
    bool icmp_all;
    const char* ports;
  } cases[] = {
      {"80,443;8000-8080|tcp:22", false, "22 80 443 8000-8080 "},
      {"0", false, ""},
      {"icmp:0", false, ""},
      {"icmp:0", true, "0-65535 "},
      {"Icmp:8,53", false, "53 "},
      {"53,anything-at-all,99", false, "0-65535 "},
      {"*", false, "0-65535 "},
      {"na", false, "0-65535 "},
      {"udp:NA", false, "0-65535 "},
      {"90-80,abc,70-,-5", false, "0-5 70 "},
      {"1000-1010,1005-1020,1021", false, "1000-1021 "},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    HVPortTable t;
    // Port 7 never shows in any expected text, so ParsePort empties the table first, even for an
    // empty list.
    t.AddRange(7, 7);  // replaced, not added to
    HVVpnAddrUtil::ParsePort(t, c.list, c.icmp_all);
    EXPECT_EQ(PortText(t), c.ports) << c.list;
  }
}

TEST(HVVpnAddrUtil, FixedArraysKeepSixteen) {
  std::vector<HV_IP_RANGE4> v4;
  // Starts run 1, 11, ..., 191. Only the first 16 are kept, so ranges[15].start is 15*10+1 = 151.
  for (uint32_t i = 0; i < 20; ++i) v4.push_back(HV_IP_RANGE4{i * 10 + 1, i * 10 + 2, 0, 0});
  HV_IP_RANGE4_ARRAY a4;
  // The 0xAA fill checks that both count and every slot get written.
  memset(&a4, 0xAA, sizeof(a4));
  HVVpnAddrUtil::ToIPv4Array(v4, &a4);
  EXPECT_EQ(a4.count, 16u);
  EXPECT_EQ(a4.ranges[15].start, 151u);

  std::vector<HV_IP_RANGE6> v6(2);
  v6[1].prefix = 9;
  HV_IP_RANGE6_ARRAY a6;
  memset(&a6, 0xAA, sizeof(a6));
  HVVpnAddrUtil::ToIPv6Array(v6, &a6);
  EXPECT_EQ(a6.count, 2u);
  EXPECT_EQ(a6.ranges[1].prefix, 9);
  EXPECT_EQ(a6.ranges[2].prefix, 0) << "slots beyond count are zero";

  HVPortTable ports;
  ports.AddRange(80, 90);
  HV_PORT_RANGE_ARRAY ap;
  memset(&ap, 0xAA, sizeof(ap));
  HVVpnAddrUtil::ToPortArray(ports, &ap);
  EXPECT_EQ(ap.count, 1u);
  uint32_t packed;
  // Reads the first entry's two 16-bit ports as one 32-bit word.
  memcpy(&packed, &ap.ranges[0], 4);
  EXPECT_EQ(packed, 80u | (90u << 16)) << "from in the low half, to in the high half";
  // The slot past count has been zeroed, like the IPv6 array above.
  EXPECT_EQ(ap.ranges[1].to, 0);
}

}  // namespace
