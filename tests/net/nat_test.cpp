/*
 * Unit tests for the HVNetNAT packet routines, run on byte buffers built by the hvtest packet kit.
 * They cover the Internet checksum, reading flow keys from IPv4 and IPv6 packets, rewriting
 * addresses and ports with checksum repair, building UDP packets, answering a TCP segment with a
 * reset, and lowering a SYN's MSS option. Results are checked at fixed byte offsets, based on a
 * 20-byte IPv4 header and a 40-byte IPv6 header. VerifyIPv4 and VerifyIPv6 check that the
 * checksums hold. The malformed-input cases compare the buffer with a copy taken before the call,
 * which shows the routine left it as it was.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/net/hv_net_nat.h"
#include "tests/net/packet_kit.h"

namespace {

using hvtest::Bytes;

// Checksum returns the sum in the byte order it will have in memory. Reading the two stored bytes
// as big-endian must therefore equal the reference for every length from 1 to 79, odd lengths
// included.
TEST(HVNetNAT, ChecksumMatchesReference) {
  std::vector<uint8_t> data;
  for (int n = 1; n < 80; ++n) {
    // n*37+11 truncated to a byte gives varied byte values as the data grows by one byte per
    // round.
    data.push_back(uint8_t(n * 37 + 11));
    uint16_t ours = HVNetNAT::Checksum(data.data(), data.size(), 0);
    uint8_t stored[2];
    memcpy(stored, &ours, 2);
    EXPECT_EQ(uint16_t((stored[0] << 8) | stored[1]),
              hvtest::RefChecksum(data.data(), data.size(), 0))
        << n;
  }
}

TEST(HVNetNAT, ParseQuintupleReadsFlowKeys) {
  Bytes syn = hvtest::Tcp4("10.0.0.2", 51000, "10.0.0.1", 443, 0x02, 1000, 0, 12, 0);
  HV_IP_QUINTUPLE q;
  HVNetNAT::ParseQuintuple(&q, syn.data(), syn.size(), 0);
  EXPECT_EQ(q.version, 4);
  EXPECT_EQ(q.protocol, 6);
  EXPECT_EQ(q.tcp_flags, 0x02);
  // header_length is the IPv4 header alone: 20 with no options. Later cases show 28 with 8 option
  // bytes and 40 for IPv6.
  EXPECT_EQ(q.header_length, 20);
  EXPECT_EQ(q.source.port, 51000);
  EXPECT_EQ(q.destination.port, 443);
  EXPECT_EQ(q.source.ip.family, AF_INET);
  EXPECT_EQ(q.source.ip.addr.ipv4, 0x0A000002u);
  EXPECT_EQ(q.destination.ip.addr.ipv4, 0x0A000001u);

  // At an offset, with IPv4 options.
  Bytes framed = {0xde, 0xad, 0xbe, 0xef};
  Bytes udp = hvtest::Udp4("192.168.1.5", 53, "192.168.1.9", 3333, Bytes(5, 1), 8);
  framed.insert(framed.end(), udp.begin(), udp.end());
  // Offset 4 skips the framing bytes. The last Udp4 argument adds 8 bytes of IPv4 options, so the
  // header is 20+8 = 28.
  HVNetNAT::ParseQuintuple(&q, framed.data(), framed.size(), 4);
  EXPECT_EQ(q.protocol, 17);
  EXPECT_EQ(q.header_length, 28);
  EXPECT_EQ(q.source.port, 53);
  EXPECT_EQ(q.destination.port, 3333);

  Bytes icmp6 = hvtest::Ip6("fd00::1", "fd00::2", 58, Bytes(8, 0));
  HVNetNAT::ParseQuintuple(&q, icmp6.data(), icmp6.size(), 0);
  EXPECT_EQ(q.version, 6);
  // Next header 58 is reported as protocol 1, the same value as IPv4 ICMP, with no ports.
  EXPECT_EQ(q.protocol, 1);
  EXPECT_EQ(q.header_length, 40);
  EXPECT_EQ(q.source.port, 0);
  EXPECT_EQ(q.destination.ip.family, AF_INET6);
  EXPECT_EQ(q.destination.ip.addr.ipv6[15], 2);

  Bytes hop = hvtest::Ip6("fd00::1", "fd00::2", 0, Bytes(16, 0));
  HVNetNAT::ParseQuintuple(&q, hop.data(), hop.size(), 0);
  // Next header 0 is reported as it stands, and no ports are read past it.
  EXPECT_EQ(q.protocol, 0);
  EXPECT_EQ(q.source.port, 0);

  Bytes tcp6 = hvtest::Tcp6("fd00::1", 40000, "fd00::2", 22, 0x12, 5, 6, 0, 0);
  HVNetNAT::ParseQuintuple(&q, tcp6.data(), tcp6.size(), 0);
  EXPECT_EQ(q.protocol, 6);
  EXPECT_EQ(q.tcp_flags, 0x12);
  EXPECT_EQ(q.source.port, 40000);
  EXPECT_EQ(q.destination.port, 22);
}

// In every case the quintuple must come out all zero. The 0xAA fill catches any field left
// unwritten.
TEST(HVNetNAT, ParseQuintupleRefusesShortPackets) {
  Bytes syn = hvtest::Tcp4("10.0.0.2", 51000, "10.0.0.1", 443, 0x02, 1, 0, 0, 0);
  Bytes ihl4 = syn;
  // 0x44 is version 4 with an IHL of 4 words, which is 16 bytes, below the 20-byte minimum.
  ihl4[0] = 0x44;
  Bytes long_total = syn;
  hvtest::Put16(&long_total[2], uint16_t(syn.size() + 1));
  // 13 bytes cannot hold a 20-byte TCP header, and 7 bytes cannot hold an 8-byte UDP header.
  Bytes short_tcp = hvtest::Ip4("10.0.0.2", "10.0.0.1", 6, Bytes(13, 0), 0);
  Bytes short_udp = hvtest::Ip4("10.0.0.2", "10.0.0.1", 17, Bytes(7, 0), 0);
  Bytes total_below_header = syn;
  hvtest::Put16(&total_below_header[2], 19);
  Bytes v6_short = hvtest::Tcp6("fd00::1", 1, "fd00::2", 2, 0x02, 1, 0, 0, 0);
  // The IPv6 payload length still says 20, but only 10 bytes follow the 40-byte header.
  v6_short.resize(50);
  Bytes v6_udp7 = hvtest::Ip6("fd00::1", "fd00::2", 17, Bytes(7, 0));
  Bytes v5 = syn;
  v5[0] = 0x55;
  struct Case {
    const char* name;
    Bytes packet;
    size_t length;
  } cases[] = {
      {"IHL below 5", ihl4, ihl4.size()},
      {"total length beyond the bytes", long_total, long_total.size()},
      {"TCP header cut short", short_tcp, short_tcp.size()},
      {"UDP header cut short", short_udp, short_udp.size()},
      {"total length below header", total_below_header, total_below_header.size()},
      {"IPv6 payload beyond the bytes", v6_short, v6_short.size()},
      {"IPv6 UDP header cut short", v6_udp7, v6_udp7.size()},
      {"IPv4 header cut", syn, 12},
      {"IPv6 header cut", v6_short, 39},
      {"empty", syn, 0},
      {"version 5", v5, v5.size()},
  };
  for (const Case& c : cases) {
    HV_IP_QUINTUPLE q;
    memset(&q, 0xAA, sizeof(q));
    // Exactly the given bytes on the heap, so that a read past them is caught.
    std::vector<uint8_t> exact(c.packet.begin(), c.packet.begin() + c.length);
    HVNetNAT::ParseQuintuple(&q, exact.data(), exact.size(), 0);
    HV_IP_QUINTUPLE zero{};
    EXPECT_EQ(memcmp(&q, &zero, sizeof(q)), 0) << c.name;
  }
  HV_IP_QUINTUPLE q;
  // An offset equal to the size leaves nothing to read, so the version stays 0.
  HVNetNAT::ParseQuintuple(&q, syn.data(), syn.size(), syn.size());
  EXPECT_EQ(q.version, 0) << "offset at the end";
}

TEST(HVNetNAT, IPv4TranslateRewritesAndChecksums) {
  sockaddr_in src = hvtest::Sin("172.16.0.9", 0);
  sockaddr_in dst = hvtest::Sin("10.8.8.8", 5353);
  // Protocol 47 has no ports, so only its addresses and IPv4 header checksum are rewritten.
  for (int proto : {6, 17, 1, 47}) {
    Bytes p;
    if (proto == 6) p = hvtest::Tcp4("10.0.0.2", 1234, "10.0.0.1", 80, 0x18, 7, 9, 0, 33);
    if (proto == 17) p = hvtest::Udp4("10.0.0.2", 1234, "10.0.0.1", 80, Bytes(33, 7), 4);
    if (proto == 1) p = hvtest::Icmp4Echo("10.0.0.2", "10.0.0.1", 77, Bytes(21, 3));
    if (proto == 47) p = hvtest::Ip4("10.0.0.2", "10.0.0.1", 47, Bytes(10, 9), 0);
    Bytes before = p;
    // The 9 trailing bytes sit beyond the IPv4 total length. Translate works from the header's
    // length, not from the buffer size.
    p.resize(p.size() + 9, 0xEE);  // the buffer may be longer than the packet
    HVNetNAT::IPv4Translate(p.data(), p.size(), &src, &dst);
    EXPECT_TRUE(hvtest::VerifyIPv4(p)) << proto;
    EXPECT_EQ(hvtest::Get32(&p[12]), 0xAC100009u);
    EXPECT_EQ(hvtest::Get32(&p[16]), 0x0A080808u);
    size_t hdr = (p[0] & 0x0F) * 4;
    if (proto == 6 || proto == 17) {
      EXPECT_EQ(hvtest::Get16(&p[hdr]), 1234) << "port 0 keeps the packet's port";
      EXPECT_EQ(hvtest::Get16(&p[hdr + 2]), 5353);
    }
    EXPECT_EQ(p[before.size()], 0xEE) << "nothing written past the packet";
  }
  // Null addresses: only the checksums are recomputed.
  Bytes u = hvtest::Udp4("10.0.0.2", 1, "10.0.0.1", 2, Bytes(4, 1), 0);
  // Zeroing the IPv4 header checksum shows that a call with null addresses still rebuilds it.
  u[10] = u[11] = 0;
  HVNetNAT::IPv4Translate(u.data(), u.size(), nullptr, nullptr);
  EXPECT_TRUE(hvtest::VerifyIPv4(u));
}

TEST(HVNetNAT, TranslateLeavesMalformedPacketsUnchanged) {
  sockaddr_in src = hvtest::Sin("1.1.1.1", 9);
  Bytes tcp = hvtest::Tcp4("10.0.0.2", 1234, "10.0.0.1", 80, 0x10, 1, 2, 0, 4);
  Bytes ihl = tcp;
  // 0x43 is an IHL of 3 words, which is 12 bytes.
  ihl[0] = 0x43;
  Bytes shortseg = hvtest::Ip4("10.0.0.2", "10.0.0.1", 6, Bytes(19, 0), 0);
  Bytes shortudp = hvtest::Ip4("10.0.0.2", "10.0.0.1", 17, Bytes(7, 0), 0);
  Bytes shorticmp = hvtest::Ip4("10.0.0.2", "10.0.0.1", 1, Bytes(3, 0), 0);
  Bytes below = tcp;
  // A total length of 16 is below the 20-byte header.
  hvtest::Put16(&below[2], 16);
  Bytes huge_ihl = tcp;
  huge_ihl[0] = 0x4F;  // 60-byte header in a 44-byte packet
  hvtest::Put16(&huge_ihl[2], uint16_t(huge_ihl.size()));
  struct Case {
    const char* name;
    Bytes packet;
    size_t length;
  } cases[] = {
      {"total length over the buffer", tcp, tcp.size() - 1},
      {"IHL below 5", ihl, ihl.size()},
      {"TCP segment below 20 bytes", shortseg, shortseg.size()},
      {"UDP below 8 bytes", shortudp, shortudp.size()},
      {"ICMP below 4 bytes", shorticmp, shorticmp.size()},
      {"total length below header", below, below.size()},
      {"header over total length", huge_ihl, huge_ihl.size()},
      {"under 20 bytes", tcp, 10},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> exact(c.packet.begin(), c.packet.begin() + c.length);
    std::vector<uint8_t> before = exact;
    // src is passed as both source and destination. Any rewrite would change the bytes, so
    // equality proves nothing was touched.
    HVNetNAT::IPv4Translate(exact.data(), exact.size(), &src, &src);
    EXPECT_EQ(exact, before) << c.name;
  }

  sockaddr_in6 s6 = hvtest::Sin6("fd00::9", 9);
  Bytes t6 = hvtest::Tcp6("fd00::1", 1, "fd00::2", 2, 0x10, 1, 2, 0, 0);
  Bytes t6short = hvtest::Ip6("fd00::1", "fd00::2", 6, Bytes(19, 0));
  Bytes u6short = hvtest::Ip6("fd00::1", "fd00::2", 17, Bytes(7, 0));
  struct Case6 {
    const char* name;
    Bytes packet;
    size_t length;
  } cases6[] = {
      {"payload over the buffer", t6, t6.size() - 1},
      {"TCP below 20 bytes", t6short, t6short.size()},
      {"UDP below 8 bytes", u6short, u6short.size()},
      {"header cut", t6, 30},
      {"nothing", t6, 0},
  };
  for (const Case6& c : cases6) {
    std::vector<uint8_t> exact(c.packet.begin(), c.packet.begin() + c.length);
    std::vector<uint8_t> before = exact;
    HVNetNAT::IPv6Translate(exact.data(), exact.size(), &s6, &s6);
    EXPECT_EQ(exact, before) << c.name;
  }
}

// The source port 4000 replaces 1111, while the destination port 0 keeps 2222. Bytes 23 and 39 are
// the last bytes of the source and destination addresses, which become 5 and 6.
TEST(HVNetNAT, IPv6TranslateRewritesAndChecksums) {
  sockaddr_in6 src = hvtest::Sin6("2001:db8::5", 4000);
  sockaddr_in6 dst = hvtest::Sin6("2001:db8::6", 0);
  // The ICMPv6 checksum covers the addresses through the pseudo-header, so it too must be
  // recomputed after they change.
  for (int proto : {6, 17, 58}) {
    Bytes p;
    if (proto == 6) p = hvtest::Tcp6("fd00::1", 1111, "fd00::2", 2222, 0x02, 1, 0, 4, 3);
    if (proto == 17) p = hvtest::Udp6("fd00::1", 1111, "fd00::2", 2222, Bytes(11, 4));
    if (proto == 58) p = hvtest::Icmp6Echo("fd00::1", "fd00::2", 5, Bytes(9, 9));
    HVNetNAT::IPv6Translate(p.data(), p.size(), &src, &dst);
    EXPECT_TRUE(hvtest::VerifyIPv6(p)) << proto;
    EXPECT_EQ(p[23], 5);
    EXPECT_EQ(p[39], 6);
    if (proto != 58) {
      EXPECT_EQ(hvtest::Get16(&p[40]), 4000);
      EXPECT_EQ(hvtest::Get16(&p[42]), 2222) << "port 0 keeps the packet's port";
    }
  }
}

TEST(HVNetNAT, BuildersWriteCompleteUdpPackets) {
  uint8_t buf[64];
  memset(buf, 0xCC, sizeof(buf));
  const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint16_t id = htons(0x1234);
  // 20 IPv4 + 8 UDP + 8 payload gives 36. The id is stored as passed, the TTL at byte 8 is 124,
  // and the UDP length at byte 24 is 8+8 = 16.
  EXPECT_EQ(HVNetNAT::BuildIPv4UdpPacket(buf, 36, id, payload, 8, inet_addr("10.0.0.1"), htons(53),
                                         inet_addr("10.0.0.2"), htons(40000)),
            36);
  Bytes p(buf, buf + 36);
  EXPECT_EQ(p[0], 0x45);
  EXPECT_EQ(hvtest::Get16(&p[2]), 36);
  EXPECT_EQ(hvtest::Get16(&p[4]), 0x1234);
  EXPECT_EQ(p[8], 124);
  EXPECT_EQ(hvtest::Get16(&p[24]), 16);
  EXPECT_EQ(hvtest::Get16(&p[20]), 53);
  EXPECT_TRUE(hvtest::VerifyIPv4(p));
  EXPECT_EQ(buf[36], 0xCC);
  // One byte short of 36 is refused with 0.
  EXPECT_EQ(HVNetNAT::BuildIPv4UdpPacket(buf, 35, id, payload, 8, 0, 0, 0, 0), 0)
      << "a buffer too small is refused";
  // 20+8+65508 = 65536 does not fit the 16-bit total length, so it is refused even with a large
  // buffer.
  EXPECT_EQ(HVNetNAT::BuildIPv4UdpPacket(buf, 1 << 20, id, nullptr, 65508, 0, 0, 0, 0), 0);

  sockaddr_in6 s = hvtest::Sin6("fd00::1", 53);
  sockaddr_in6 d = hvtest::Sin6("fd00::2", 999);
  // A null payload means the bytes already at 40+8 = 48 are used. The total is 56, with payload
  // length 16, next header 17 and hop limit 255.
  memcpy(buf + 48, payload, 8);  // the payload already in place
  EXPECT_EQ(HVNetNAT::BuildIPv6UdpPacket(buf, 56, nullptr, 8, &s, &d), 56);
  Bytes q(buf, buf + 56);
  EXPECT_EQ(q[0], 0x60);
  EXPECT_EQ(hvtest::Get16(&q[4]), 16);
  EXPECT_EQ(q[6], 17);
  EXPECT_EQ(q[7], 255);
  EXPECT_EQ(hvtest::Get16(&q[42]), 999);
  EXPECT_EQ(q[55], 8);
  EXPECT_TRUE(hvtest::VerifyIPv6(q));
  // 55 is one byte short of the 56 needed, so it is refused.
  EXPECT_EQ(HVNetNAT::BuildIPv6UdpPacket(buf, 55, nullptr, 8, &s, &d), 0);
}

TEST(HVNetNAT, UdpChecksumOfZeroIsSentAsAllOnes) {
  // A payload word equal to the checksum of the packet with that word zero makes the sum 0.
  uint8_t buf[64];
  uint8_t payload[2] = {0, 0};
  HVNetNAT::BuildIPv4UdpPacket(buf, sizeof(buf), 0, payload, 2, inet_addr("10.1.1.1"), htons(7),
                               inet_addr("10.2.2.2"), htons(9));
  // The first build's UDP checksum sits at 20+6 = 26. Fed back as the payload, it makes the second
  // sum zero, which is sent as 0xFFFF.
  memcpy(payload, buf + 26, 2);
  ASSERT_EQ(HVNetNAT::BuildIPv4UdpPacket(buf, sizeof(buf), 0, payload, 2, inet_addr("10.1.1.1"),
                                         htons(7), inet_addr("10.2.2.2"), htons(9)),
            30);
  EXPECT_EQ(hvtest::Get16(buf + 26), 0xFFFF);
  Bytes p(buf, buf + 30);
  EXPECT_TRUE(hvtest::VerifyIPv4(p));
  // Translate with null addresses recomputes the checksum and must keep 0xFFFF rather than write
  // 0.
  HVNetNAT::IPv4Translate(p.data(), p.size(), nullptr, nullptr);
  EXPECT_EQ(hvtest::Get16(&p[26]), 0xFFFF);

  sockaddr_in6 s = hvtest::Sin6("fd00::1", 7);
  sockaddr_in6 d = hvtest::Sin6("fd00::2", 9);
  payload[0] = payload[1] = 0;
  HVNetNAT::BuildIPv6UdpPacket(buf, sizeof(buf), payload, 2, &s, &d);
  // In IPv6 the UDP checksum sits at 40+6 = 46, and the same trick applies.
  memcpy(payload, buf + 46, 2);
  HVNetNAT::BuildIPv6UdpPacket(buf, sizeof(buf), payload, 2, &s, &d);
  EXPECT_EQ(hvtest::Get16(buf + 46), 0xFFFF);
  Bytes q(buf, buf + 50);
  HVNetNAT::IPv6Translate(q.data(), q.size(), nullptr, nullptr);
  EXPECT_EQ(hvtest::Get16(&q[46]), 0xFFFF);
}

// A segment without ACK gets RST+ACK (0x14) with seq 0. Its ack is seq plus the payload length,
// plus one each for SYN and FIN. For example, 1000 gives 1001, 0xFFFFFFFF+1 wraps to 0, 50+10+1
// gives 61, and 70+3+1 gives 74. A segment with ACK gets a bare RST (0x04), with seq taken from
// its ack of 9000 and ack 0.
TEST(HVNetNAT, MakeTcpResetAnswersTheSegment) {
  struct Case {
    const char* name;
    uint8_t flags;
    uint32_t seq;
    uint32_t ack;
    size_t options;
    size_t payload;
    uint8_t want_flags;
    uint32_t want_seq;
    uint32_t want_ack;
  } cases[] = {
      {"SYN with options", 0x02, 1000, 0, 20, 0, 0x14, 0, 1001},
      {"bare SYN", 0x02, 0xFFFFFFFF, 0, 0, 0, 0x14, 0, 0},
      {"SYN with data", 0x02, 50, 0, 4, 10, 0x14, 0, 61},
      {"FIN without ACK", 0x01, 70, 0, 0, 3, 0x14, 0, 74},
      {"ACK with data", 0x18, 500, 9000, 0, 5, 0x04, 9000, 0},
  };
  for (const Case& c : cases) {
    Bytes in = hvtest::Tcp4("10.0.0.2", 51000, "10.0.0.1", 443, c.flags, c.seq, c.ack, c.options,
                            c.payload);
    std::vector<uint8_t> exact(in.begin(), in.end());
    HV_IP_QUINTUPLE q;
    HVNetNAT::ParseQuintuple(&q, exact.data(), exact.size(), 0);
    size_t n = HVNetNAT::MakeTcpReset(exact.data(), exact.size(), &q, nullptr, nullptr);
    // 20 IPv4 + 20 TCP gives 40. TCP options are dropped, as data offset 0x50 (5 words) shows, and
    // the IP id is 0.
    ASSERT_EQ(n, 40u) << c.name;
    Bytes r(exact.begin(), exact.begin() + n);
    EXPECT_TRUE(hvtest::VerifyIPv4(r)) << c.name;
    EXPECT_EQ(hvtest::Get16(&r[2]), 40);
    EXPECT_EQ(hvtest::Get16(&r[4]), 0);
    EXPECT_EQ(hvtest::Get32(&r[12]), 0x0A000001u) << "back to the sender";
    EXPECT_EQ(hvtest::Get32(&r[16]), 0x0A000002u);
    EXPECT_EQ(hvtest::Get16(&r[20]), 443);
    EXPECT_EQ(hvtest::Get16(&r[22]), 51000);
    EXPECT_EQ(r[33], c.want_flags) << c.name;
    EXPECT_EQ(r[32], 0x50);
    EXPECT_EQ(hvtest::Get32(&r[24]), c.want_seq) << c.name;
    EXPECT_EQ(hvtest::Get32(&r[28]), c.want_ack) << c.name;
  }

  // IPv4 options are not echoed; the given addresses and ports win.
  Bytes opt = hvtest::Tcp4("10.0.0.2", 51000, "10.0.0.1", 443, 0x02, 9, 0, 0, 0, 8);
  HV_IP_QUINTUPLE q;
  HVNetNAT::ParseQuintuple(&q, opt.data(), opt.size(), 0);
  sockaddr_in from = hvtest::Sin("192.0.2.1", 8443);
  sockaddr_in to = hvtest::Sin("192.0.2.2", 0);
  size_t n = HVNetNAT::MakeTcpReset(opt.data(), opt.size(), &q, reinterpret_cast<sockaddr*>(&from),
                                    reinterpret_cast<sockaddr*>(&to));
  ASSERT_EQ(n, 40u);
  Bytes r(opt.begin(), opt.begin() + 40);
  EXPECT_EQ(r[0], 0x45);
  EXPECT_TRUE(hvtest::VerifyIPv4(r));
  EXPECT_EQ(hvtest::Get32(&r[12]), 0xC0000201u);
  EXPECT_EQ(hvtest::Get16(&r[20]), 8443);
  EXPECT_EQ(hvtest::Get16(&r[22]), 51000);
  EXPECT_EQ(hvtest::Get32(&r[28]), 10u);

  Bytes syn6 = hvtest::Tcp6("fd00::1", 40000, "fd00::2", 22, 0x02, 77, 0, 20, 0);
  HVNetNAT::ParseQuintuple(&q, syn6.data(), syn6.size(), 0);
  n = HVNetNAT::MakeTcpReset(syn6.data(), syn6.size(), &q, nullptr, nullptr);
  // 40 IPv6 + 20 TCP gives 60. The addresses swap, so the source ends in 2 and the destination in
  // 1. The flags at 40+13 are 0x14 and the ack at 48 is 77+1.
  ASSERT_EQ(n, 60u);
  Bytes r6(syn6.begin(), syn6.begin() + 60);
  EXPECT_TRUE(hvtest::VerifyIPv6(r6));
  EXPECT_EQ(hvtest::Get16(&r6[4]), 20);
  EXPECT_EQ(r6[23], 2);
  EXPECT_EQ(r6[39], 1);
  EXPECT_EQ(r6[53], 0x14);
  EXPECT_EQ(hvtest::Get32(&r6[48]), 78u);

  HV_IP_QUINTUPLE none{};
  Bytes keep = hvtest::Tcp4("10.0.0.2", 1, "10.0.0.1", 2, 0x02, 1, 0, 0, 0);
  Bytes before = keep;
  // A zero quintuple gives 0 and leaves the packet as it was.
  EXPECT_EQ(HVNetNAT::MakeTcpReset(keep.data(), keep.size(), &none, nullptr, nullptr), 0u);
  EXPECT_EQ(keep, before);
  HVNetNAT::ParseQuintuple(&q, keep.data(), keep.size(), 0);
  // 30 bytes cannot hold a 40-byte reset.
  EXPECT_EQ(HVNetNAT::MakeTcpReset(keep.data(), 30, &q, nullptr, nullptr), 0u) << "cut short";
  Bytes udp = hvtest::Udp4("10.0.0.2", 1, "10.0.0.1", 2, Bytes(20, 0), 0);
  // q describes a TCP packet, but the bytes are UDP, and that is refused.
  EXPECT_EQ(HVNetNAT::MakeTcpReset(udp.data(), udp.size(), &q, nullptr, nullptr), 0u) << "not TCP";
  // A TCP part too short for its header: refused before any of it is read.
  Bytes stub = hvtest::Ip4("10.0.0.2", "10.0.0.1", 6, Bytes(5, 0x50), 0);
  std::vector<uint8_t> exact(stub.begin(), stub.end());
  HV_IP_QUINTUPLE forced{};
  forced.destination.ip.family = AF_INET;
  // The quintuple gives only a family, so the 5-byte TCP part of the packet itself must be what is
  // refused.
  EXPECT_EQ(HVNetNAT::MakeTcpReset(exact.data(), exact.size(), &forced, nullptr, nullptr), 0u);
  Bytes bad_offset = keep;
  // 0x60 in the high nibble is 6 words.
  bad_offset[32] = 0x60;  // data offset 24 bytes in a 20-byte segment
  HVNetNAT::ParseQuintuple(&q, bad_offset.data(), bad_offset.size(), 0);
  EXPECT_EQ(HVNetNAT::MakeTcpReset(bad_offset.data(), bad_offset.size(), &q, nullptr, nullptr), 0u);
}

TEST(HVNetNAT, OptimizeTcpMssRewritesOnlyAWellFormedOption) {
  // The options are copied in at 20+20 = 40, after the TCP header, and then the IPv4 fields are
  // fixed up.
  auto syn_with = [](std::vector<uint8_t> options, uint8_t flags) {
    Bytes p = hvtest::Tcp4("10.0.0.2", 1, "10.0.0.1", 2, flags, 1, 0, options.size(), 0);
    if (!options.empty()) memcpy(&p[40], options.data(), options.size());
    hvtest::FixIPv4(p);
    return p;
  };
  Bytes good = syn_with({2, 4, 0x05, 0xB4}, 0x02);
  // 0x05B4 is 1460, which is lowered to 1360. The call returns 0 here and in every unchanged case.
  EXPECT_EQ(HVNetNAT::OptimizeTcpMss(good.data(), good.size(), 1360), 0);
  EXPECT_EQ(hvtest::Get16(&good[42]), 1360);
  EXPECT_TRUE(hvtest::VerifyIPv4(good));

  struct Case {
    const char* name;
    Bytes packet;
    uint16_t mss;
  } unchanged[] = {
      {"higher MSS", syn_with({2, 4, 0x05, 0xB4}, 0x02), 1500},
      {"not a SYN", syn_with({2, 4, 0x05, 0xB4}, 0x10), 1000},
      {"NOP first", syn_with({1, 1, 1, 1, 2, 4, 0x05, 0xB4}, 0x02), 1000},
      {"MSS of length 3", syn_with({2, 3, 0x05, 0xB4}, 0x02), 1000},
      {"timestamp option", syn_with({8, 10, 0x05, 0xB4, 0, 0, 0, 0, 0, 0, 1, 0}, 0x02), 1000},
      {"no options", syn_with({}, 0x02), 1000},
  };
  for (Case& c : unchanged) {
    Bytes before = c.packet;
    EXPECT_EQ(HVNetNAT::OptimizeTcpMss(c.packet.data(), c.packet.size(), c.mss), 0);
    EXPECT_EQ(c.packet, before) << c.name;
  }
}

}  // namespace
