/*
 * Checks the address helpers with gtest. The helpers parse text into HV_IP_ADDR records and
 * sockaddrs and print them back. They also unmap IPv4-in-IPv6 forms, order addresses, convert
 * between peer records and sockaddrs, do prefix and mask arithmetic, and write one log line per
 * dumped address. The helpers V4, V6 and Ntop parse a literal and record a test failure if the
 * family is not the one expected. Many tests first fill buffers with a byte pattern so the asserts
 * can tell bytes that were written from bytes left alone.
 */
#include <arpa/inet.h>
#include <sys/un.h>
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "core/net/hv_net_addr.h"
#include "core/runtime/hv_log.h"

namespace {

// On a family mismatch the EXPECT only records a failure, and the record is still returned, so the
// asserts that follow run on it.
HV_IP_ADDR V4(const char* text) {
  HV_IP_ADDR ip{};
  EXPECT_EQ(hv_ip_pton(text, &ip), AF_INET) << text;
  return ip;
}

HV_IP_ADDR V6(const char* text) {
  HV_IP_ADDR ip{};
  EXPECT_EQ(hv_ip_pton(text, &ip), AF_INET6) << text;
  return ip;
}

// A sockaddr_in6 is large enough for either family. The returned pointer is copied into the
// std::string before buf goes out of scope, and 64 bytes hold the longest IPv6 text.
std::string Ntop(const char* text, bool unmap) {
  sockaddr_in6 sa{};
  EXPECT_NE(hv_sockaddr_pton(text, &sa), 0) << text;
  char buf[64];
  return hv_sockaddr_ntop(reinterpret_cast<sockaddr*>(&sa), buf, sizeof(buf), unmap);
}

TEST(HVNetAddr, PtonClassifiesAndStoresHostOrder) {
  // A family of 0 means the text is refused: host names, short dotted forms, an octet above 255,
  // trailing spaces and scope suffixes are all rejected.
  struct Case {
    const char* text;
    int family;
  } cases[] = {
      {"10.0.0.1", AF_INET},
      {"::ffff:10.0.0.1", AF_INET6},
      {"2001:db8::1", AF_INET6},
      {"localhost", 0},
      {"10.1", 0},
      {"", 0},
      {"10.0.0.256", 0},
      {"1.2.3.4 ", 0},
      {"::1%lo", 0},
  };
  // A null output pointer makes hv_ip_pton only classify the text.
  for (const Case& c : cases) EXPECT_EQ(hv_ip_pton(c.text, nullptr), c.family) << c.text;

  HV_IP_ADDR ip;
  // The 0xAB fill lets the next asserts see which bytes the call wrote.
  memset(&ip, 0xAB, sizeof(ip));
  EXPECT_EQ(hv_ip_pton("10.0.0.1", &ip), AF_INET);
  EXPECT_EQ(ip.addr.ipv4, 0x0A000001u);
  EXPECT_EQ(ip.addr.ipv6[4], 0xAB) << "an IPv4 store leaves the rest of the union alone";

  memset(&ip, 0xAB, sizeof(ip));
  EXPECT_EQ(hv_ip_pton("nonsense", &ip), 0);
  // 0xABAB is the fill pattern left in the two-byte family field, so nothing was stored.
  EXPECT_EQ(ip.family, 0xABAB) << "failure writes nothing";

  // The flag selects the byte order: true gives network order, matching inet_addr, and false gives
  // host order.
  EXPECT_EQ(hv_ipv4_pton("10.0.0.1", false), 0x0A000001u);
  EXPECT_EQ(hv_ipv4_pton("10.0.0.1", true), inet_addr("10.0.0.1"));
  EXPECT_EQ(hv_ipv4_pton("bad", false), 0u);
}

TEST(HVNetAddr, SockaddrPtonClearsAndSetsPortZero) {
  // The 0xEE fill shows that the whole struct is cleared: the port and scope id come out zero, not
  // left as fill.
  sockaddr_in6 sa;
  memset(&sa, 0xEE, sizeof(sa));
  EXPECT_EQ(hv_sockaddr_pton("2001:db8::5", &sa), AF_INET6);
  EXPECT_EQ(sa.sin6_family, AF_INET6);
  EXPECT_EQ(sa.sin6_port, 0);
  EXPECT_EQ(sa.sin6_scope_id, 0u);
  EXPECT_EQ(sa.sin6_addr.s6_addr[15], 5);

  memset(&sa, 0xEE, sizeof(sa));
  // An IPv4 result is written into the same buffer laid out as a sockaddr_in, with s_addr in
  // network order.
  auto* s4 = reinterpret_cast<sockaddr_in*>(&sa);
  EXPECT_EQ(hv_sockaddr_pton("192.168.1.2", &sa), AF_INET);
  EXPECT_EQ(s4->sin_port, 0);
  EXPECT_EQ(s4->sin_addr.s_addr, inet_addr("192.168.1.2"));
  EXPECT_EQ(hv_sockaddr_pton("host", nullptr), 0);
}

TEST(HVNetAddr, NtopUnmapsCompatibleAndMappedForms) {
  // With unmap set, both the ::ffff: mapped form and the compatible ::a.b.c.d form print as dotted
  // IPv4, so even ::1 and :: do. The 64:ff9b:: prefix stays IPv6, and an IPv4 address prints
  // unchanged.
  EXPECT_EQ(Ntop("::ffff:10.0.0.1", true), "10.0.0.1");
  EXPECT_EQ(Ntop("::1", true), "0.0.0.1");
  EXPECT_EQ(Ntop("::", true), "0.0.0.0");
  EXPECT_EQ(Ntop("::ffff:10.0.0.1", false), "::ffff:10.0.0.1");
  EXPECT_EQ(Ntop("::1", false), "::1");
  EXPECT_EQ(Ntop("64:ff9b::1.2.3.4", true), "64:ff9b::102:304");
  EXPECT_EQ(Ntop("172.16.0.9", true), "172.16.0.9");
}

TEST(HVNetAddr, UnmappedPtonAndUnmap) {
  HV_IP_ADDR ip{};
  // hv_ipv4_pton_unmapped accepts the mapped form, the compatible form and plain IPv4, stores
  // AF_INET in host order, and allows a null output.
  EXPECT_TRUE(hv_ipv4_pton_unmapped("::ffff:10.0.0.1", &ip));
  EXPECT_EQ(ip.family, AF_INET);
  EXPECT_EQ(ip.addr.ipv4, 0x0A000001u);
  EXPECT_TRUE(hv_ipv4_pton_unmapped("::10.0.0.2", &ip));
  EXPECT_EQ(ip.addr.ipv4, 0x0A000002u);
  EXPECT_TRUE(hv_ipv4_pton_unmapped("10.0.0.3", nullptr));
  EXPECT_FALSE(hv_ipv4_pton_unmapped("2001:db8::1", &ip));
  EXPECT_FALSE(hv_ipv4_pton_unmapped("name", &ip));

  // hv_ip_addr_unmap is stricter: only the ::ffff: mapped form converts. An AF_INET record also
  // returns true.
  HV_IP_ADDR mapped = V6("::ffff:1.2.3.4");
  EXPECT_TRUE(hv_ip_addr_unmap(&mapped));
  EXPECT_EQ(mapped.family, AF_INET);
  EXPECT_EQ(mapped.addr.ipv4, 0x01020304u);
  HV_IP_ADDR compat = V6("::1.2.3.4");
  EXPECT_FALSE(hv_ip_addr_unmap(&compat)) << "the compatible form does not count here";
  EXPECT_EQ(compat.family, AF_INET6);
  HV_IP_ADDR v4 = V4("9.9.9.9");
  EXPECT_TRUE(hv_ip_addr_unmap(&v4));
}

TEST(HVNetAddr, CompareOrdersFamilyThenUnsignedValue) {
  HV_IP_ADDR a = V4("255.255.255.255");
  HV_IP_ADDR b = V6("::");
  // The family decides first, so the largest IPv4 address still sorts before ::.
  EXPECT_EQ(hv_ip_addr_compare(&a, &b), -1) << "IPv4 sorts before IPv6 whatever the value";
  EXPECT_EQ(hv_ip_addr_compare(&b, &a), 1);
  HV_IP_ADDR lo = V4("1.0.0.0");
  HV_IP_ADDR hi = V4("200.0.0.0");
  EXPECT_EQ(hv_ip_addr_compare(&lo, &hi), -1);
  HV_IP_ADDR x = V6("8000::");
  HV_IP_ADDR y = V6("7fff::");
  // The bytes compare as unsigned: 0x80 > 0x7f, so 8000:: sorts after 7fff::.
  EXPECT_EQ(hv_ip_addr_compare(&x, &y), 1);

  // Only the family's own bytes count: junk behind an IPv4 value is ignored.
  HV_IP_ADDR j1 = lo;
  HV_IP_ADDR j2 = lo;
  // These bytes lie past the four IPv4 bytes, so the compare never looks at them.
  memset(j2.addr.ipv6 + 4, 0x55, 12);
  EXPECT_EQ(hv_ip_addr_compare(&j1, &j2), 0);

  sockaddr_in6 sa{};
  hv_sockaddr_pton("200.0.0.0", &sa);
  // The sockaddr side follows the same order. Later, an IPv4 record against the IPv6 sockaddr
  // 7fff:: gives -1 from the family alone.
  EXPECT_EQ(hv_ip_addr_compare_sockaddr(&hi, reinterpret_cast<sockaddr*>(&sa)), 0);
  EXPECT_EQ(hv_ip_addr_compare_sockaddr(&lo, reinterpret_cast<sockaddr*>(&sa)), -1);
  hv_sockaddr_pton("7fff::", &sa);
  EXPECT_EQ(hv_ip_addr_compare_sockaddr(&x, reinterpret_cast<sockaddr*>(&sa)), 1);
  EXPECT_EQ(hv_ip_addr_compare_sockaddr(&hi, reinterpret_cast<sockaddr*>(&sa)), -1);
}

TEST(HVNetAddr, PeerAndSockaddrRoundTrip) {
  sockaddr_in6 s6{};
  s6.sin6_family = AF_INET6;
  s6.sin6_port = htons(8443);
  inet_pton(AF_INET6, "2001:db8::7", &s6.sin6_addr);
  // The peer keeps the port in host order, so htons(8443) reads back as 8443.
  HV_PEER_ADDR peer;
  hv_sockaddr_to_peer(reinterpret_cast<sockaddr*>(&s6), &peer);
  EXPECT_EQ(peer.port, 8443);
  EXPECT_EQ(peer.ip.family, AF_INET6);
  sockaddr_in6 back;
  memset(&back, 0x77, sizeof(back));
  hv_peer_to_sockaddr(&peer, &back);
  // back was filled with 0x77, so a zero-filled match means every byte was written, including
  // flowinfo and scope id.
  EXPECT_EQ(memcmp(&back, &s6, sizeof(s6)), 0);

  sockaddr_in s4{};
  s4.sin_family = AF_INET;
  s4.sin_port = htons(53);
  s4.sin_addr.s_addr = inet_addr("10.1.2.3");
  hv_sockaddr_to_peer(reinterpret_cast<sockaddr*>(&s4), &peer);
  EXPECT_EQ(peer.port, 53);
  EXPECT_EQ(peer.ip.addr.ipv4, 0x0A010203u);
  // The previous IPv6 peer left 7 in byte 15, so a 0 here shows the record is cleared before the
  // IPv4 address is stored.
  EXPECT_EQ(peer.ip.addr.ipv6[15], 0) << "the record is cleared first";

  // A zeroed peer has family 0, which is written out as an AF_INET sockaddr with address 0 and the
  // given port. The bytes past the sockaddr_in, up to 28, are zeroed too.
  HV_PEER_ADDR none{};
  none.port = 7;
  unsigned char out[28];
  memset(out, 0x77, sizeof(out));
  hv_peer_to_sockaddr(&none, out);
  const auto* o4 = reinterpret_cast<const sockaddr_in*>(out);
  EXPECT_EQ(o4->sin_family, AF_INET);
  EXPECT_EQ(o4->sin_addr.s_addr, 0u);
  EXPECT_EQ(ntohs(o4->sin_port), 7);
  for (size_t i = sizeof(sockaddr_in); i < sizeof(out); ++i) EXPECT_EQ(out[i], 0);
}

TEST(HVNetAddr, PrefixesAndMasks) {
  struct Case {
    int prefix;
    uint32_t mask;
  } v4[] = {
      {-1, 0},           {0, 0},           {1, 0x80000000u}, {24, 0xFFFFFF00u}, {31, 0xFFFFFFFEu},
      {32, 0xFFFFFFFFu}, {40, 0xFFFFFFFFu}};
  for (const Case& c : v4) EXPECT_EQ(hv_ipv4_prefix_to_mask(c.prefix), c.mask) << c.prefix;
  EXPECT_EQ(hv_ipv4_mask_to_prefix(0xFFFFFF00u), 24);
  EXPECT_EQ(hv_ipv4_mask_to_prefix(0), 0);
  EXPECT_EQ(hv_ipv4_mask_to_prefix(0xFFFFFFFFu), 32);
  // The lowest set bit of 0xFF00FF00 is bit 8, and 32 - 8 = 24.
  EXPECT_EQ(hv_ipv4_mask_to_prefix(0xFF00FF00u), 24) << "only the lowest set bit counts";

  // Running past 128 shows that larger IPv6 prefixes clamp to 128, and that the mask converts back
  // to the same prefix for every value in range.
  for (int p = 0; p <= 130; ++p) {
    uint8_t m[16];
    hv_ipv6_prefix_to_mask(m, uint16_t(p));
    EXPECT_EQ(hv_ipv6_mask_to_prefix(m), p > 128 ? 128 : p);
  }
  uint8_t m65[16];
  hv_ipv6_prefix_to_mask(m65, 65);
  // Sixty-five bits are eight 0xFF bytes and then 0x80. The remaining bytes are zero-initialized.
  const uint8_t want65[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80};
  EXPECT_EQ(memcmp(m65, want65, 16), 0);

  HV_IP_ADDR a = V6("2001:db8::1");
  uint8_t end[16];
  // The network end sets every host bit: /64 of 2001:db8::1 ends in four ffff groups, and /128
  // returns the address unchanged.
  hv_ipv6_network_end(end, a.addr.ipv6, 64);
  char text[64];
  EXPECT_STREQ(inet_ntop(AF_INET6, end, text, sizeof(text)), "2001:db8::ffff:ffff:ffff:ffff");
  hv_ipv6_network_end(end, a.addr.ipv6, 128);
  EXPECT_EQ(memcmp(end, a.addr.ipv6, 16), 0);
}

// This is a global because the log callback is a plain function pointer with no context argument.
std::vector<std::string> g_dump_lines;

int CaptureDump(const char* line) {
  g_dump_lines.emplace_back(line);
  return 0;
}

TEST(HVNetAddr, DumpHandlesEveryFamily) {
  // Trace level lets the dump lines pass the level filter. Both globals are restored before any
  // assert, so an early ASSERT return cannot leave logging redirected.
  const int old_level = g_hv_log_level.exchange(HV_LOG_TRACE);
  const HVLogCallback old_callback = g_hv_log_callback.exchange(&CaptureDump);
  g_dump_lines.clear();
  sockaddr_in6 v6{};
  hv_sockaddr_pton("::1", &v6);
  v6.sin6_port = htons(8443);
  hv_sockaddr_dump(reinterpret_cast<sockaddr*>(&v6), "v6");
  sockaddr_in6 v4{};
  hv_sockaddr_pton("10.0.0.1", &v4);
  hv_sockaddr_dump(reinterpret_cast<sockaddr*>(&v4), "v4");
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  strcpy(un.sun_path, "/tmp/x");
  hv_sockaddr_dump(reinterpret_cast<sockaddr*>(&un), "unix");
  sockaddr_storage other{};
  other.ss_family = AF_PACKET;
  // A null tag prints as empty brackets, and an unknown family prints an empty address with its
  // family number.
  hv_sockaddr_dump(reinterpret_cast<sockaddr*>(&other), nullptr);
  g_hv_log_callback.store(old_callback);
  g_hv_log_level.store(old_level);

  const std::string expected[] = {
      "[v6] address: [::1]:8443, sa_family=" + std::to_string(AF_INET6),
      "[v4] address: [10.0.0.1]:0, sa_family=" + std::to_string(AF_INET),
      "[unix] address: [/tmp/x]:0, sa_family=" + std::to_string(AF_UNIX),
      "[] address: []:0, sa_family=" + std::to_string(AF_PACKET),
  };
  ASSERT_EQ(g_dump_lines.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    // find only requires each expected text to appear somewhere in the captured line.
    EXPECT_NE(g_dump_lines[i].find(expected[i]), std::string::npos) << g_dump_lines[i];
  }
}

}  // namespace
