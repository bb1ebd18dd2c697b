// The DNS gateway on its own event base: its public resolvers, the "QDNS" requests it takes, and
// which answers it puts into the tunnel. Queries go to loopback addresses where nothing listens;
// answers are handed to it as if they had arrived from a given address.

#include <event2/buffer.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/session/hv_session.h"
#include "core/engine/tunnel/hv_tap_udp_gateway.h"
#include "core/net/hv_net_dns.h"
#include "core/runtime/hv_settings.h"
#include "tests/engine/nc_packets.h"

namespace {

using namespace hvtest::pkt;

HV_PEER_ADDR Peer(const char* ip, uint16_t port) {
  HV_PEER_ADDR p{};
  hv_ip_pton(ip, &p.ip);
  p.port = port;
  return p;
}

// A "QDNS" request: version, endpoints, two words, then the query.
std::string Request(uint8_t version, const char* src, uint16_t sport, const char* dst,
                    uint16_t dport, const std::string& query) {
  const int family = version == 6 ? AF_INET6 : AF_INET;
  // The 48-byte header is zero-filled, so bytes 1 to 3 and the rest of each 16-byte address slot
  // stay zero for IPv4.
  std::string r(48, '\0');
  r[0] = char(version);
  // Byte 0 holds the version, bytes 4 to 7 hold the two ports, 8 to 23 the source and 24 to 39 the
  // destination.
  Put16(r, 4, sport);
  Put16(r, 6, dport);
  const std::string s = Addr(src, family);
  const std::string d = Addr(dst, family);
  r.replace(8, s.size(), s);
  r.replace(24, d.size(), d);
  // Bytes 40 to 47 hold the two words as big-endian 7 and 9, which the pending task shows later as
  // words[0] and words[1].
  r.replace(40, 8, "\0\0\0\x07\0\0\0\x09", 8);
  return r + query;
}

class UDPGateway : public testing::Test {
 protected:
  void SetUp() override {
    // The gateway uses this setting as its fallback resolver, appended after the usable addresses.
    HVSettings::SetString(kHVSettingPublicResolver, "127.0.0.99");
    saved_ = g_hv_session;
    // The gateway reads the global session, so the fixture's own session is installed and the
    // previous one is restored in TearDown.
    g_hv_session = &session_;
    base_ = event_base_new();
    gw_.Open(nullptr, base_, nullptr);
    // Packets meant for the tunnel are collected here, so tests can inspect the bytes.
    gw_.SetDeliverForTesting([this](const uint8_t* p, size_t n) {
      delivered_.emplace_back(reinterpret_cast<const char*>(p), n);
    });
    // The clock is fixed so that the expiry test can move it forward by exact amounts.
    g_hv_dock_now_ms.store(1000000);
  }
  void TearDown() override {
    // The gateway is closed before the event base it was opened on is freed.
    gw_.Close();
    event_base_free(base_);
    g_hv_session = saved_;
    HVSettings::Remove(kHVSettingPublicResolver);
  }

  std::vector<std::string> ResolverTexts() {
    std::vector<std::string> out;
    for (const HV_DNS_RESOLVER& r : gw_.Resolvers()) out.emplace_back(r.text);
    return out;
  }
  void Answer(const std::string& dns, const char* from, uint16_t port) {
    // The answer is placed kHeadRoom bytes into a buffer of kReceiveCapacity + 1 bytes. OnAnswer
    // gets the buffer's start with the answer's length, plus the sender's address.
    std::vector<uint8_t> buffer(HVTapUDPGateway::kReceiveCapacity + 1);
    std::memcpy(buffer.data() + HVTapUDPGateway::kHeadRoom, dns.data(), dns.size());
    HV_TAP_SOCKADDR sa{};
    hv_sockaddr_pton(from, &sa);
    if (sa.sa.sa_family == AF_INET6) {
      sa.v6.sin6_port = htons(port);
    } else {
      sa.v4.sin_port = htons(port);
    }
    gw_.OnAnswer(buffer.data(), dns.size(), &sa.sa);
  }
  HV_DNS_HIJACK_TASK* Push(const std::string& query, const char* src = "198.51.100.7",
                           uint16_t sport = 5353, const char* dst = "203.0.113.53") {
    const HV_PEER_ADDR s = Peer(src, sport);
    const HV_PEER_ADDR d = Peer(dst, 53);
    HV_NET_DNS_QUESTION q{};
    // The question is parsed only to get the qname that PushDnsQuery takes. The call returns
    // nullptr when no query was queued.
    HVNetDNS::ParseQueryQuestion(&q, reinterpret_cast<const uint8_t*>(query.data()),
                                 int(query.size()));
    return gw_.PushDnsQuery(nullptr, &s, &d, reinterpret_cast<const uint8_t*>(query.data()),
                            query.size(), q.qname, nullptr);
  }

  HVSession session_;
  HVSession* saved_ = nullptr;
  event_base* base_ = nullptr;
  HVTapUDPGateway gw_;
  std::vector<std::string> delivered_;
};

TEST_F(UDPGateway, PublicResolversAreTheFirstTwoUsableAddressesThenTheFallback) {
  struct Case {
    const char* input;
    std::vector<std::string> want;
  };
  // Commas and semicolons both separate addresses. Names, empty entries and repeats are skipped,
  // and at most two addresses are kept before the fallback.
  const Case cases[] = {
      {"127.0.0.9,127.0.0.10", {"127.0.0.9", "127.0.0.10"}},
      {"127.0.0.9", {"127.0.0.9", "127.0.0.99"}},
      {"", {"127.0.0.99"}},
      {"name.test;127.0.0.9;;127.0.0.9", {"127.0.0.9", "127.0.0.99"}},
      {"::1,127.0.0.99,127.0.0.7", {"::1", "127.0.0.99"}},
  };
  for (const Case& c : cases) {
    gw_.ResetPubResolvers(c.input);
    EXPECT_EQ(ResolverTexts(), c.want) << c.input;
  }
  // After the last case, the first resolver is ::1, and it gets port 53 with an IPv6 address
  // length.
  const HV_DNS_RESOLVER& v6 = gw_.Resolvers()[0];
  EXPECT_EQ(v6.address.sa.sa_family, AF_INET6);
  EXPECT_EQ(ntohs(v6.address.v6.sin6_port), 53);
  EXPECT_EQ(v6.address_len, sizeof(sockaddr_in6));
}

TEST_F(UDPGateway, AddressesRoutedIntoTheTunnelAreRefusedOnlyWhileOnline) {
  auto filter = std::make_shared<HV_SESSION_TABLES>();
  filter->v4.AddRangeText("127.0.0.0", "127.0.0.15");
  session_.NC().SetFilter(filter);
  session_.NC().SetUtunAddress("127.0.0.20", nullptr);
  gw_.ResetPubResolvers("127.0.0.9,127.0.0.20");
  // While the session is offline, neither rule applies and both addresses are kept.
  EXPECT_EQ(ResolverTexts(), (std::vector<std::string>{"127.0.0.9", "127.0.0.20"}));
  session_.SetUid(3);
  gw_.ResetPubResolvers("127.0.0.9,127.0.0.20,127.0.0.30");
  EXPECT_EQ(ResolverTexts(), (std::vector<std::string>{"127.0.0.30", "127.0.0.99"}));
}

TEST_F(UDPGateway, OnlyWellFormedLocalRequestsForPort53AreSent) {
  const std::string query = DnsQuery(0x2222, "www.example.test", 1);
  struct Case {
    const char* what;
    std::string request;
    bool taken;
  };
  const Case cases[] = {
      {"62 bytes", Request(4, "198.51.100.7", 5353, "127.0.0.9", 53, query).substr(0, 62), false},
      {"port 54", Request(4, "198.51.100.7", 5353, "127.0.0.9", 54, query), false},
      {"version 5", Request(5, "198.51.100.7", 5353, "127.0.0.9", 53, query), false},
      {"no name", Request(4, "198.51.100.7", 5353, "127.0.0.9", 53, std::string(20, '\0')), false},
      {"IPv4", Request(4, "198.51.100.7", 5353, "127.0.0.9", 53, query), true},
      {"IPv6", Request(6, "2001:db8:7::7", 5353, "::1", 53, query), true},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    gw_.OnAppReadRequest(nullptr, reinterpret_cast<const uint8_t*>(c.request.data()),
                         c.request.size());
    if (c.taken) ++expected;
    ASSERT_EQ(gw_.Pending().size(), expected) << c.what;
  }
  // The first pending task comes from the IPv4 case, the first one accepted.
  const HV_DNS_HIJACK_TASK* task = gw_.Pending()[0];
  EXPECT_STREQ(task->qname, "www.example.test");
  EXPECT_EQ(task->words[0], 7u);
  EXPECT_EQ(task->words[1], 9u);
  EXPECT_EQ(task->targets[0].sa.sa_family, AF_INET);
  // Only the server named in the request is targeted, so the second target slot stays zeroed.
  EXPECT_EQ(task->targets[1].sa.sa_family, 0) << "a request names its one server";
}

TEST_F(UDPGateway, ANameOfTheSessionsHostTableIsLeftToTheTunnel) {
  const uint16_t saved_port = g_hv_core_port.exchange(4443);
  // Host-table names are left to the tunnel only while a user is online.
  session_.SetOnlineUserInfo(3, 0, "", "alice", "", 1, nullptr);
  session_.PutIPHostPair("10.1.1.1", "intra.test");
  session_.PutIPHostPair("10.1.1.2", "*.wild.test");
  struct Case {
    const char* name;
    bool sent;
  } cases[] = {
      {"intra.test", false}, {"INTRA.test", false}, {"a.wild.test", false},
      {"other.test", true},  {"wild.test", true},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    const std::string req =
        Request(4, "198.51.100.7", 5353, "127.0.0.9", 53, DnsQuery(0x3333, c.name, 1));
    gw_.OnAppReadRequest(nullptr, reinterpret_cast<const uint8_t*>(req.data()), req.size());
    if (c.sent) ++expected;
    EXPECT_EQ(gw_.Pending().size(), expected) << c.name;
  }
  // With the tunnel off the host table answers nothing, so the name goes out like any other.
  session_.SetOnlineUserInfo(0, 0, nullptr, nullptr, nullptr, 0, nullptr);
  const std::string req =
      Request(4, "198.51.100.7", 5353, "127.0.0.9", 53, DnsQuery(0x3334, "intra.test", 1));
  gw_.OnAppReadRequest(nullptr, reinterpret_cast<const uint8_t*>(req.data()), req.size());
  EXPECT_EQ(gw_.Pending().size(), expected + 1);
  g_hv_core_port.store(saved_port);
}

TEST_F(UDPGateway, TheStreamTakesAHandshakeFrameThenRequestsAndNeverAnswers) {
  // The context is zeroed by calloc, so it starts at stage 0 with nothing parsed.
  auto* ctx = static_cast<HV_TAP_CTX*>(std::calloc(1, sizeof(HV_TAP_CTX)));
  ctx->mode = HV_TAP_MODE_QDNS;
  evbuffer* in = evbuffer_new();
  auto frame = [](const std::string& body) {
    // Each frame is a 4-byte big-endian length followed by the body.
    return std::string{char(body.size() >> 24), char(body.size() >> 16), char(body.size() >> 8),
                       char(body.size())} +
           body;
  };
  const std::string req =
      Request(4, "198.51.100.7", 5353, "127.0.0.9", 53, DnsQuery(1, "a.example.test", 1));
  // The input holds the handshake frame, one request and the first 10 bytes of a second frame.
  const std::string bytes = frame(R"({"hello": 1})") + frame(req) + frame(req).substr(0, 10);
  evbuffer_add(in, bytes.data(), bytes.size());
  // The false return goes with the gateway never answering on this stream.
  EXPECT_FALSE(gw_.OnTapAppRead(ctx, in, evbuffer_get_length(in)));
  EXPECT_EQ(ctx->stage, 6);
  EXPECT_EQ(gw_.Pending().size(), 1u);
  EXPECT_EQ(evbuffer_get_length(in), 10u) << "an incomplete frame waits";
  // Dropping the stream does not remove its pending query. It only clears the task's context.
  gw_.OnTapDropped(ctx, HV_TAP_MODE_QDNS);
  EXPECT_EQ(gw_.Pending()[0]->context, nullptr);
  evbuffer_free(in);
  std::free(ctx);
}

TEST_F(UDPGateway, AnAnswerCountsOnlyFromAnAskedResolverWithTheQuerysIdNameAndType) {
  gw_.ResetPubResolvers("127.0.0.9");
  ASSERT_NE(Push(DnsQuery(0x1111, "www.example.test", 1)), nullptr);
  const std::string good = DnsAnswerA(0x1111, "www.example.test", "192.0.2.80");
  // None of these five answers counts: the wrong sender, the wrong port, the wrong id, type 28
  // against a type 1 query, and another name.
  Answer(good, "127.0.0.8", 53);
  Answer(good, "127.0.0.9", 5353);
  Answer(DnsAnswerA(0x1112, "www.example.test", "192.0.2.80"), "127.0.0.9", 53);
  Answer(DnsAnswerA(0x1111, "www.example.test", "192.0.2.80", 28), "127.0.0.9", 53);
  Answer(DnsAnswerA(0x1111, "www.other.test", "192.0.2.80"), "127.0.0.9", 53);
  EXPECT_TRUE(delivered_.empty());
  EXPECT_EQ(gw_.Pending().size(), 1u);

  Answer(good, "127.0.0.99", 53);
  ASSERT_EQ(delivered_.size(), 1u);
  // The delivered packet is a 20-byte IPv4 header and an 8-byte UDP header, so the DNS answer
  // starts at byte 28.
  const std::string& p = delivered_[0];
  EXPECT_TRUE(ChecksumsValid(p));
  // The packet's IP identification equals the DNS id.
  EXPECT_EQ(Get16(p, 4), 0x1111);
  // The source and destination are swapped relative to the query, so the answer appears to come
  // from the server the client asked.
  EXPECT_EQ(p.substr(12, 4), Addr("203.0.113.53", AF_INET));
  EXPECT_EQ(p.substr(16, 4), Addr("198.51.100.7", AF_INET));
  EXPECT_EQ(Get16(p, 20), 53);
  EXPECT_EQ(Get16(p, 22), 5353);
  EXPECT_EQ(p.substr(28), good);
  EXPECT_TRUE(gw_.Pending().empty());
  // The matched query was removed, so a repeat of the same answer is dropped.
  Answer(good, "127.0.0.99", 53);
  EXPECT_EQ(delivered_.size(), 1u) << "a second answer finds no query";
}

TEST_F(UDPGateway, QueriesForOneNameAreAnsweredInOrder) {
  gw_.ResetPubResolvers("127.0.0.9");
  const std::string query = DnsQuery(0x3333, "www.example.test", 1);
  ASSERT_NE(Push(query, "198.51.100.7", 1001), nullptr);
  ASSERT_NE(Push(query, "198.51.100.8", 1002), nullptr);
  const std::string answer = DnsAnswerA(0x3333, "www.example.test", "192.0.2.80");
  Answer(answer, "127.0.0.9", 53);
  // Both queries share an id and a name, and identical answers are handed out in the order the
  // queries were pushed.
  Answer(answer, "127.0.0.9", 53);
  ASSERT_EQ(delivered_.size(), 2u);
  EXPECT_EQ(Get16(delivered_[0], 22), 1001);
  EXPECT_EQ(Get16(delivered_[1], 22), 1002);
}

TEST_F(UDPGateway, AnIPv6QueryGetsAnIPv6AnswerUnlessItDoesNotFit) {
  gw_.ResetPubResolvers("127.0.0.9");
  const std::string query = DnsQuery(0x6666, "www.example.test", 28);
  ASSERT_NE(Push(query, "2001:db8:7::7", 5353, "2001:db8:1::53"), nullptr);
  const std::string answer = DnsAnswerA(0x6666, "www.example.test", "192.0.2.80", 28);
  Answer(answer, "127.0.0.9", 53);
  ASSERT_EQ(delivered_.size(), 1u);
  const std::string& p = delivered_[0];
  // An IPv6 query is answered with a 40-byte IPv6 header and an 8-byte UDP header, which puts the
  // DNS answer at byte 48.
  EXPECT_EQ(uint8_t(p[0]) >> 4, 6);
  EXPECT_TRUE(ChecksumsValid(p));
  EXPECT_EQ(p.substr(8, 16), Addr("2001:db8:1::53", AF_INET6));
  EXPECT_EQ(p.substr(24, 16), Addr("2001:db8:7::7", AF_INET6));
  EXPECT_EQ(p.substr(48), answer);

  // The answer is padded to 4048 and then to 4049 bytes. In both cases the pending query is
  // consumed, but only the first is delivered.
  for (size_t size : {size_t(4048), size_t(4049)}) {
    ASSERT_NE(Push(query, "2001:db8:7::7", 5353, "2001:db8:1::53"), nullptr);
    std::string big = answer + std::string(size - answer.size(), '\0');
    Answer(big, "127.0.0.9", 53);
    EXPECT_TRUE(gw_.Pending().empty());
  }
  ASSERT_EQ(delivered_.size(), 2u) << "4048 bytes fit behind an IPv6 header, 4049 do not";
  // The delivered packet is 4048 + 48 = 4096 bytes.
  EXPECT_EQ(delivered_[1].size(), 4048u + 48u);
}

TEST_F(UDPGateway, PendingQueriesExpireAtTheTickAndTheListIsBounded) {
  // With no public resolver set, nothing can be sent, and the push returns nullptr.
  EXPECT_EQ(Push(DnsQuery(1, "a.example.test", 1)), nullptr) << "no resolver, nothing sent";
  gw_.ResetPubResolvers("127.0.0.9");
  ASSERT_NE(Push(DnsQuery(1, "a.example.test", 1)), nullptr);
  g_hv_dock_now_ms.store(1010000);
  ASSERT_NE(Push(DnsQuery(2, "b.example.test", 1)), nullptr);
  // At 1,020,001 ms the first query is 20,001 ms old and the second 10,001 ms. Only the first
  // expires at this tick.
  g_hv_dock_now_ms.store(1020001);
  gw_.OnInnerEvent(1);
  ASSERT_EQ(gw_.Pending().size(), 1u);
  EXPECT_STREQ(gw_.Pending()[0]->qname, "b.example.test");
  // At 1,030,001 ms the second query has also reached 20,001 ms and expires.
  g_hv_dock_now_ms.store(1030001);
  gw_.OnInnerEvent(1);
  EXPECT_TRUE(gw_.Pending().empty());

  // The list accepts exactly kPendingMax queries, and the next push is refused.
  for (size_t i = 0; i < HVTapUDPGateway::kPendingMax; ++i) {
    ASSERT_NE(Push(DnsQuery(uint16_t(i), "c.example.test", 1)), nullptr);
  }
  EXPECT_EQ(Push(DnsQuery(9999, "c.example.test", 1)), nullptr);
}

TEST_F(UDPGateway, TheIPv6SocketSharesThePortNumberOfTheIPv4One) {
  ASSERT_NE(gw_.Port(), 0);
  const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  const int on = 1;
  // IPV6_V6ONLY limits the probe socket to IPv6, so its bind fails only because of the gateway's
  // IPv6 socket.
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(gw_.Port());
  EXPECT_NE(0, bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)))
      << "the gateway's IPv6 socket holds the port";
  close(fd);
  // With only ::1 as a resolver, the query can leave only through the IPv6 socket.
  gw_.ResetPubResolvers("::1");
  EXPECT_NE(Push(DnsQuery(1, "a.example.test", 1)), nullptr) << "sent on the IPv6 socket";
}

}  // namespace
