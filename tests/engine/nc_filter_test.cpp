// The full tunnel's packet inspection on one tunnel context whose local side is a buffered
// event pair: which packets go on to the gateway, and what comes back to the helper.

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/session/hv_session.h"
#include "core/engine/tunnel/hv_tap_tunnel_nc.h"
#include "core/net/hv_net_dns.h"
#include "tests/engine/nc_packets.h"

namespace {

using namespace hvtest::pkt;

struct Down {
  int version;
  std::string packet;
};

class NCInspect : public testing::Test {
 protected:
  void SetUp() override {
    // TearDown restores this pointer, so the global does not keep pointing at session_ after the
    // fixture is destroyed.
    saved_ = g_hv_session;
    g_hv_session = &session_;
    session_.SetUid(7);
    session_.SetVpnServer("gw.example.test", 443, "");
    // These two ranges decide which destinations count as routed: anything outside them is
    // elsewhere in the tests below.
    auto filter = std::make_shared<HV_SESSION_TABLES>();
    filter->v4.AddRangeText("203.0.113.0", "203.0.113.255");
    filter->v6.AddRangeText("2001:db8:1::", "2001:db8:1::ffff");
    session_.NC().SetFilter(filter);
    session_.NC().SetUtunAddress("198.51.100.7", "2001:db8:7::7");
    // An internal host has an address list. A null list marks a wildcard pattern. External hosts
    // are listed by name only. Sort runs once, after all adds.
    session_.PolicyHosts().Edit([](HVPolicyHostList& d) {
      d.active = 1;
      d.AddInternalHost("intra.corp.test", "203.0.113.80");
      d.AddInternalHost("dual.corp.test", "203.0.113.81,2001:db8:1::81");
      d.AddInternalHost("six.corp.test", "2001:db8:1::86");
      d.AddInternalHost("*.wild.corp.test", nullptr);
      d.AddExternalHost("ext.corp.test");
      d.Sort();
    });
    base_ = event_base_new();
    // Writes to pair_[0] show up in pair_[1]'s input; TakeDown runs the loop once before reading
    // so pending transfers are delivered.
    ASSERT_EQ(0, bufferevent_pair_new(base_, 0, pair_));
    bufferevent_enable(pair_[0], EV_READ | EV_WRITE);
    bufferevent_enable(pair_[1], EV_READ | EV_WRITE);
    // calloc zeroes every field the test does not set, so proto stays zero (a plain tunnel) until
    // a test assigns it.
    ctx_ = static_cast<HV_TAP_CTX*>(std::calloc(1, sizeof(HV_TAP_CTX)));
    ctx_->mode = HV_TAP_MODE_NC;
    ctx_->stage = 6;
    ctx_->owner = &nc_;
    ctx_->app_bev = pair_[0];
  }
  void TearDown() override {
    bufferevent_free(pair_[0]);
    bufferevent_free(pair_[1]);
    event_base_free(base_);
    std::free(ctx_);
    g_hv_session = saved_;
  }

  // The packet is taken by value because the inspector receives a mutable pointer; true means the
  // packet goes on to the gateway.
  bool Inspect(std::string packet) {
    return nc_.InspectAppPacket(ctx_, reinterpret_cast<uint8_t*>(packet.data()), packet.size());
  }
  // Every down frame written to the helper so far.
  std::vector<Down> TakeDown() {
    event_base_loop(base_, EVLOOP_NONBLOCK);
    evbuffer* in = bufferevent_get_input(pair_[1]);
    std::string bytes(evbuffer_get_length(in), '\0');
    evbuffer_remove(in, bytes.data(), bytes.size());
    std::vector<Down> out;
    size_t at = 0;
    // Each frame starts with a 4-byte big-endian length n, then a version byte at offset 4, with
    // the packet at offset 8. n counts the packet plus the 4 bytes after the length, so a 40-byte
    // reset has n = 44 and the next frame starts 48 bytes later.
    while (at + 8 <= bytes.size()) {
      const size_t n = (uint32_t(uint8_t(bytes[at])) << 24) |
                       (uint32_t(uint8_t(bytes[at + 1])) << 16) |
                       (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint8_t(bytes[at + 3]);
      out.push_back({uint8_t(bytes[at + 4]), bytes.substr(at + 8, n - 4)});
      at += n + 4;
    }
    // Leftover bytes would mean a frame whose length disagrees with what was written.
    EXPECT_EQ(at, bytes.size());
    return out;
  }

  HVSession session_;
  HVSession* saved_ = nullptr;
  HVTapTunnelNC nc_;
  event_base* base_ = nullptr;
  bufferevent* pair_[2] = {};
  HV_TAP_CTX* ctx_ = nullptr;
};

std::string Udp4(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                 const std::string& payload) {
  return Ipv4(17, src, dst, Udp(sport, dport, payload));
}

// Forwarding is decided by the destination: routed blocks and the tunnel's own address pass, other
// UDP and ICMP are dropped, and a TCP segment without SYN passes wherever it goes. None of these
// cases writes anything back to the helper.
TEST_F(NCInspect, OnlyRoutedDestinationsEnterAndTcpOpeningsElsewhereAreReset) {
  struct Case {
    const char* name;
    std::string packet;
    bool forwarded;
  };
  // The last case cuts a UDP packet to 21 bytes, one past a bare IPv4 header, so the packet cannot
  // hold the header it declares.
  const Case cases[] = {
      {"udp to a routed block", Udp4("198.51.100.7", 4000, "203.0.113.9", 9999, "x"), true},
      {"udp elsewhere", Udp4("198.51.100.7", 4000, "192.0.2.9", 9999, "x"), false},
      {"icmp elsewhere", Ipv4(1, "198.51.100.7", "192.0.2.9", std::string(8, '\x08')), false},
      {"icmp to the own address", Ipv4(1, "198.51.100.7", "198.51.100.7", "\x08\0\0\0", 9), true},
      {"tcp segment without syn elsewhere",
       Ipv4(6, "198.51.100.7", "192.0.2.9", Tcp(4000, 80, 0x10)), true},
      {"tcp syn to a routed block", Ipv4(6, "198.51.100.7", "203.0.113.9", Tcp(4000, 80, 0x02)),
       true},
      {"udp6 to a routed block", Ipv6(17, "2001:db8:7::7", "2001:db8:1::9", Udp(4000, 9999, "x")),
       true},
      {"udp6 elsewhere", Ipv6(17, "2001:db8:7::7", "2001:db8:2::9", Udp(4000, 9999, "x")), false},
      {"not an IP packet", std::string(24, '\x11'), false},
      {"ipv4 header longer than the packet",
       Udp4("198.51.100.7", 1, "203.0.113.9", 2, "").substr(0, 21), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.forwarded, Inspect(c.packet)) << c.name;
    EXPECT_TRUE(TakeDown().empty()) << c.name;
  }
}

TEST_F(NCInspect, SynOutsideTheTablesIsAnsweredWithAResetForBothFamilies) {
  // A SYN with sequence 7777 to an unrouted address is dropped and answered locally with a 40-byte
  // reset (20 IPv4 + 20 TCP). The reset's addresses and ports are swapped, and its acknowledgment
  // is 7778, because the SYN takes one sequence number.
  EXPECT_FALSE(Inspect(Ipv4(6, "198.51.100.7", "192.0.2.9", Tcp(40000, 443, 0x02, 7777))));
  std::vector<Down> down = TakeDown();
  ASSERT_EQ(down.size(), 1u);
  const std::string& r = down[0].packet;
  EXPECT_EQ(down[0].version, 4);
  ASSERT_EQ(r.size(), 40u);
  EXPECT_TRUE(ChecksumsValid(r));
  EXPECT_EQ(r.substr(12, 4), Addr("192.0.2.9", AF_INET));
  EXPECT_EQ(r.substr(16, 4), Addr("198.51.100.7", AF_INET));
  EXPECT_EQ(Get16(r, 20), 443);
  EXPECT_EQ(Get16(r, 22), 40000);
  // Offset 33 is the TCP flags byte: 20 bytes of IPv4 header plus 13.
  EXPECT_EQ(uint8_t(r[33]), 0x14);  // RST and ACK
  EXPECT_EQ((uint32_t(Get16(r, 28)) << 16) | Get16(r, 30), 7778u);

  // For IPv6 the flags sit at 40 + 13 = 53, and the reset's source (offset 8) is the original
  // destination.
  EXPECT_FALSE(Inspect(Ipv6(6, "2001:db8:7::7", "2001:db8:2::9", Tcp(40001, 22, 0x02))));
  down = TakeDown();
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].version, 6);
  EXPECT_TRUE(ChecksumsValid(down[0].packet));
  EXPECT_EQ(down[0].packet.substr(8, 16), Addr("2001:db8:2::9", AF_INET6));
  EXPECT_EQ(uint8_t(down[0].packet[53]), 0x14);
}

TEST_F(NCInspect, ARelayedTunnelGetsItsLocalAnswersAsGatewayDataFrames) {
  // With the relayed protocol, local answers are wrapped as gateway data frames instead of helper
  // down frames.
  ctx_->proto = HV_TAP_PROTO_RELAYED_NC;
  EXPECT_FALSE(Inspect(Ipv4(6, "198.51.100.7", "192.0.2.9", Tcp(40000, 443, 0x02, 7777))));
  EXPECT_FALSE(Inspect(
      Udp4("198.51.100.7", 5353, "203.0.113.53", 53, DnsQuery(0xBEEF, "intra.corp.test", 1))));
  event_base_loop(base_, EVLOOP_NONBLOCK);
  evbuffer* in = bufferevent_get_input(pair_[1]);
  std::string bytes(evbuffer_get_length(in), '\0');
  evbuffer_remove(in, bytes.data(), bytes.size());
  std::vector<std::string> packets;
  size_t at = 0;
  // Each frame is a 4-byte tag, a 4-byte length n, then 4 zero bytes and the packet of n − 4
  // bytes. A 40-byte reset gives n = 44 and a 52-byte frame.
  while (at + 12 <= bytes.size()) {
    EXPECT_EQ(Get16(bytes, at), 0x0100) << "tag 0x0100000A";
    EXPECT_EQ(Get16(bytes, at + 2), 0x000A);
    const size_t n = (size_t(Get16(bytes, at + 4)) << 16) | Get16(bytes, at + 6);
    EXPECT_EQ(bytes.substr(at + 8, 4), std::string(4, '\0'));
    ASSERT_LE(at + 8 + n, bytes.size());
    packets.push_back(bytes.substr(at + 12, n - 4));
    at += 8 + n;
  }
  EXPECT_EQ(at, bytes.size());
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].size(), 40u) << "the reset";
  EXPECT_EQ(uint8_t(packets[0][33]), 0x14);
  // Offset 28 is the DNS identifier: 20 bytes of IPv4 plus 8 of UDP.
  EXPECT_EQ(Get16(packets[1], 28), 0xBEEF) << "the local DNS answer";
  for (const std::string& p : packets) EXPECT_TRUE(ChecksumsValid(p));
}

TEST_F(NCInspect, NoFilterFlagForwardsEverythingUnchanged) {
  session_.SetFlags(HV_SESSION_FLAG_NO_TUN_FILTER);
  // This is a well-formed control datagram: the 8-byte magic, a zero 16-bit word, type 4 (the
  // log-out type from the last test) and 12 zero bytes. The Uid check below shows it was not acted
  // on.
  std::string control =
      std::string("SFL3VPN", 8) + std::string("\0\0\0\x04", 4) + std::string(12, '\0');
  const std::string packets[] = {
      Ipv4(6, "198.51.100.7", "192.0.2.9", Tcp(4000, 80, 0x02)),
      Udp4("198.51.100.7", 5353, "203.0.113.53", 53, DnsQuery(0x4242, "intra.corp.test", 1)),
      Udp4("198.51.100.7", 5000, "1.1.1.1", 1111, control),
      Ipv4(1, "198.51.100.7", "192.0.2.9", std::string(8, '\x08')),
  };
  for (const std::string& p : packets) {
    std::string copy = p;
    EXPECT_TRUE(Inspect(copy));
  }
  EXPECT_TRUE(TakeDown().empty());
  EXPECT_EQ(session_.Uid(), 7u);
}

// Name matching ignores case. A type-A query sent over IPv6 still gets the IPv4 address, inside an
// IPv6 reply from the queried server.
TEST_F(NCInspect, PolicyHostQueriesAreAnsweredLocallyWithTheirAddress) {
  struct Case {
    std::string name;
    bool v6;
  };
  for (const Case& c : {Case{"intra.corp.test", false}, Case{"INTRA.Corp.Test", false},
                        Case{"intra.corp.test", true}}) {
    const std::string query = DnsQuery(0xBEEF, c.name, 1);
    const std::string packet =
        c.v6 ? Ipv6(17, "2001:db8:7::7", "2001:db8:1::53", Udp(5353, 53, query))
             : Udp4("198.51.100.7", 5353, "203.0.113.53", 53, query);
    EXPECT_FALSE(Inspect(packet)) << c.name;
    const std::vector<Down> down = TakeDown();
    ASSERT_EQ(down.size(), 1u) << c.name;
    const std::string& a = down[0].packet;
    EXPECT_TRUE(ChecksumsValid(a)) << c.name;
    // The DNS payload starts after the IP header (20 or 40 bytes) and the 8-byte UDP header.
    const size_t udp = c.v6 ? 40 : 20;
    if (c.v6) {
      EXPECT_EQ(a.substr(8, 16), Addr("2001:db8:1::53", AF_INET6));
      EXPECT_EQ(a.substr(24, 16), Addr("2001:db8:7::7", AF_INET6));
    } else {
      EXPECT_EQ(Get16(a, 4), 0xBEEF) << "the IP identification repeats the DNS identifier";
      EXPECT_EQ(a.substr(12, 4), Addr("203.0.113.53", AF_INET));
      EXPECT_EQ(a.substr(16, 4), Addr("198.51.100.7", AF_INET));
    }
    EXPECT_EQ(Get16(a, udp), 53);
    EXPECT_EQ(Get16(a, udp + 2), 5353);
    const std::string dns = a.substr(udp + 8);
    EXPECT_EQ(Get16(dns, 0), 0xBEEF);
    EXPECT_EQ(Get16(dns, 2), 0x8400) << "response, authoritative";
    EXPECT_EQ(Get16(dns, 6), 1);
    // The answer's A record ends the message, so its last 4 bytes are the host's address.
    EXPECT_EQ(dns.substr(dns.size() - 4), Addr("203.0.113.80", AF_INET)) << c.name;
  }
}

TEST_F(NCInspect, QueriesTheLocalAnswerCannotServeGoOnOrOut) {
  struct Case {
    const char* what;
    std::string query;
    bool forwarded;  // else consumed: handed to the DNS gateway
  };
  // Only an IPv6-only host's AAAA query is answered locally. The external and unknown names are
  // consumed without any frame to the helper. The dual-stack AAAA query, non-IN class and wildcard
  // pattern all go on to the gateway.
  const Case cases[] = {
      {"AAAA of a host whose answer is its IPv4 address", DnsQuery(1, "dual.corp.test", 28), true},
      {"AAAA of an IPv6-only host is answered", DnsQuery(2, "six.corp.test", 28), false},
      {"class other than IN", DnsQuery(3, "intra.corp.test", 1, 3), true},
      {"internal pattern", DnsQuery(4, "a.wild.corp.test", 1), true},
      {"external host", DnsQuery(5, "ext.corp.test", 1), false},
      {"any other name is external", DnsQuery(6, "www.example.test", 1), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.forwarded, Inspect(Udp4("198.51.100.7", 5353, "203.0.113.53", 53, c.query)))
        << c.what;
  }
  const std::vector<Down> down = TakeDown();
  ASSERT_EQ(down.size(), 1u) << "only the IPv6-only host is answered here";
  // The AAAA record ends the answer, so its last 16 bytes hold the host's IPv6 address.
  EXPECT_EQ(down[0].packet.substr(down[0].packet.size() - 16), Addr("2001:db8:1::86", AF_INET6));

  // With split DNS inactive, nothing is intercepted, neither internal nor external names.
  session_.PolicyHosts().Edit([](HVPolicyHostList& d) { d.active = 0; });
  EXPECT_TRUE(
      Inspect(Udp4("198.51.100.7", 5353, "203.0.113.53", 53, DnsQuery(7, "intra.corp.test", 1))))
      << "split DNS off: nothing is intercepted";
  EXPECT_TRUE(
      Inspect(Udp4("198.51.100.7", 5353, "203.0.113.53", 53, DnsQuery(8, "ext.corp.test", 1))))
      << "nor are external hosts";
  EXPECT_TRUE(TakeDown().empty());
}

TEST_F(NCInspect, AnswersFromTheTunnelAreMarkedAuthoritativeUnlessExternal) {
  struct Case {
    const char* what;
    std::string dns;
    bool active;
    bool marked;
  };
  // Clearing byte 7 sets the answer count to zero. Setting byte 2 to 0x84 makes the flags carry
  // the authoritative bit before inspection.
  std::string no_answers = DnsAnswerA(9, "intra.corp.test", "203.0.113.80");
  no_answers[7] = 0;
  std::string already = DnsAnswerA(9, "intra.corp.test", "203.0.113.80");
  already[2] = char(0x84);
  const Case cases[] = {
      {"internal name", DnsAnswerA(9, "intra.corp.test", "203.0.113.80"), true, true},
      {"unknown name with split DNS on", DnsAnswerA(9, "www.example.test", "192.0.2.1"), true,
       false},
      {"external name", DnsAnswerA(9, "ext.corp.test", "192.0.2.1"), true, false},
      {"split DNS off", DnsAnswerA(9, "www.example.test", "192.0.2.1"), false, true},
      {"external name, split DNS off", DnsAnswerA(9, "ext.corp.test", "192.0.2.1"), false, false},
      {"no answers", no_answers, true, false},
      {"already authoritative", already, true, true},
  };
  // Packets from the gateway are rewritten in place and always pass on. The authoritative bit 0x04
  // of the high flags byte is set for internal names, and for unknown names when split DNS is off.
  // External names are never marked. Valid checksums after a change show the UDP checksum was
  // recomputed.
  for (const Case& c : cases) {
    session_.PolicyHosts().Edit([&](HVPolicyHostList& d) { d.active = c.active ? 1 : 0; });
    for (bool v6 : {false, true}) {
      std::string p = v6 ? Ipv6(17, "2001:db8:1::53", "2001:db8:7::7", Udp(53, 5353, c.dns))
                         : Ipv4(17, "203.0.113.53", "198.51.100.7", Udp(53, 5353, c.dns));
      EXPECT_TRUE(nc_.InspectVpnPacket(reinterpret_cast<uint8_t*>(p.data()), p.size()));
      // The DNS flags start 2 bytes into the payload, which begins at 20 + 8 or 40 + 8.
      const size_t dns = v6 ? 48 : 28;
      EXPECT_EQ(c.marked, (uint8_t(p[dns + 2]) & 0x04) != 0) << c.what << (v6 ? " (v6)" : "");
      EXPECT_TRUE(ChecksumsValid(p)) << c.what;
    }
  }
}

TEST_F(NCInspect, AnAnswerTooShortForItsCountsIsLeftAlone) {
  // Seven DNS bytes pass the length rule, but the answer count needs eight.
  std::string p =
      Ipv4(17, "203.0.113.53", "198.51.100.7", Udp(53, 5353, "\x12\x34\x81\x80\0\x01\0"));
  // The copy lets the test show that not one byte was changed.
  const std::string before = p;
  EXPECT_TRUE(nc_.InspectVpnPacket(reinterpret_cast<uint8_t*>(p.data()), p.size()));
  EXPECT_EQ(p, before);
}

TEST_F(NCInspect, ControlDatagramsLogOutOrAnswerTheGatewayHostCheck) {
  // Layout: 8-byte magic, a zero word, a 16-bit type, 8 zero bytes, then the NUL-terminated host
  // name.
  auto control = [](uint32_t type, const std::string& host) {
    std::string d =
        std::string("SFL3VPN", 8) + Be16(0) + Be16(uint16_t(type)) + std::string(8, '\0');
    return Udp4("198.51.100.7", 6000, "1.1.1.1", 1111, d + host + std::string(1, '\0'));
  };
  // The gateway is set to a literal address, and the DNS cache maps the alias to that same
  // address, so both the address and the alias match.
  session_.SetVpnServer("192.0.2.10", 443, "");
  sockaddr_in cached{};
  cached.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.10", &cached.sin_addr);
  HVNetDNS::PutCache("alias.nc-inspect.test", reinterpret_cast<sockaddr*>(&cached));
  struct Case {
    const char* host;
    uint32_t code;
  };
  // Type 3 is answered with code 1 when the host is the gateway's address or a cached name for it,
  // and with code 2 otherwise, including names missing from the cache.
  for (const Case& c : {Case{"192.0.2.10", 1}, Case{"alias.nc-inspect.test", 1},
                        Case{"192.0.2.11", 2}, Case{"not-cached.nc-inspect.test", 2}}) {
    EXPECT_FALSE(Inspect(control(3, c.host))) << c.host;
    const std::vector<Down> down = TakeDown();
    ASSERT_EQ(down.size(), 1u) << c.host;
    const std::string& a = down[0].packet;
    EXPECT_TRUE(ChecksumsValid(a));
    EXPECT_EQ(a.substr(12, 4), Addr("1.1.1.1", AF_INET));
    EXPECT_EQ(a.substr(16, 4), Addr("198.51.100.7", AF_INET));
    EXPECT_EQ(Get16(a, 20), 1111);
    EXPECT_EQ(Get16(a, 22), 6000);
    // The 52-byte reply is 20 bytes of IPv4, 8 of UDP and a 24-byte payload: the magic, a zero
    // word, the code at offset 38, then 12 zero bytes.
    ASSERT_EQ(a.size(), 28u + 24u);
    EXPECT_EQ(a.substr(28, 8), std::string("SFL3VPN", 8));
    EXPECT_EQ(Get16(a, 38), c.code) << c.host;
    EXPECT_EQ(a.substr(40), std::string(12, '\0'));
  }
  EXPECT_FALSE(Inspect(control(4, ""))) << "the log-out datagram never reaches the gateway";
  EXPECT_EQ(session_.Uid(), 0u) << "it logged the user out";
  EXPECT_FALSE(Inspect(control(9, ""))) << "other types follow the tables: 1.1.1.1 is not routed";
  EXPECT_FALSE(Inspect(Udp4("198.51.100.7", 6000, "1.1.1.1", 1111, "hello, not a control")));
  EXPECT_TRUE(TakeDown().empty());
}

}  // namespace
