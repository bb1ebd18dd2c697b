/*
 * Tests HVNetDNS in four layers. The first is the wire codec for names, questions and answers, run
 * on hand-built messages. The second is the name cache, with the resolver replaced by FakeResolve.
 * The third is reading nameserver lines from resolver files, including inside a private mount
 * namespace when run as root. The fourth runs dig against a loopback UDP Responder that answers
 * with BuildDnsAnswer. The cache fixture resets the cache and the resolver around each test, and
 * the globals g_calls and g_fail let tests count resolver calls and force failures.
 */
#include <arpa/inet.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/net/hv_net_dns.h"
#include "core/runtime/hv_system.h"
#include "tests/support/hv_test_mount_ns.h"
#include "tests/support/hv_test_process.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A DNS query written by hand: header, then the labels of each name, type and class.
Bytes Query(uint16_t id, uint16_t flags, const std::vector<std::string>& names, uint16_t type) {
  // The header holds the id, the flags and the question count (low byte only); the answer,
  // authority and additional counts are zero. Each name follows as length-prefixed labels, a zero
  // root byte, the type and class 1.
  Bytes m = {uint8_t(id >> 8),
             uint8_t(id),
             uint8_t(flags >> 8),
             uint8_t(flags),
             0,
             uint8_t(names.size()),
             0,
             0,
             0,
             0,
             0,
             0};
  for (const std::string& name : names) {
    std::stringstream ss(name);
    std::string label;
    // Splitting on '.' gives one label per piece, so "a.example" becomes 1 'a' 7 'example' 0.
    while (std::getline(ss, label, '.')) {
      m.push_back(uint8_t(label.size()));
      m.insert(m.end(), label.begin(), label.end());
    }
    m.push_back(0);
    m.insert(m.end(), {uint8_t(type >> 8), uint8_t(type), 0, 1});
  }
  return m;
}

TEST(HVNetDNSWire, EncodeName) {
  uint8_t buf[64];
  // The return is the byte count written at the offset: 1 'a' 1 'b' 0 is 5 bytes.
  EXPECT_EQ(HVNetDNS::EncodeName(buf, 3, "a.b"), 5);
  const uint8_t want[] = {1, 'a', 1, 'b', 0};
  EXPECT_EQ(memcmp(buf + 3, want, 5), 0);
  // The trailing dot adds an empty label, which is written as an extra zero byte before the
  // terminator, so the name takes 18 bytes. The empty string likewise takes two zero bytes.
  EXPECT_EQ(HVNetDNS::EncodeName(buf, 0, "www.example.com."), 18);
  const uint8_t want2[] = {3,   'w', 'w', 'w', 7,   'e', 'x', 'a', 'm',
                           'p', 'l', 'e', 3,   'c', 'o', 'm', 0,   0};
  EXPECT_EQ(memcmp(buf, want2, 18), 0);
  EXPECT_EQ(HVNetDNS::EncodeName(buf, 0, ""), 2);
  EXPECT_EQ(buf[0], 0);
}

TEST(HVNetDNSWire, DecodeNameFollowsPointersWithinBounds) {
  // "example.com" at 12, then "www" + pointer to 12 at 25.
  Bytes m(12, 0);
  const uint8_t tail[] = {7,   'e', 'x', 'a', 'm', 'p', 'l', 'e',  3,  'c',
                          'o', 'm', 0,   3,   'w', 'w', 'w', 0xC0, 12, 0xAA};
  m.insert(m.end(), tail, tail + sizeof(tail));
  char out[128];
  // DecodeName returns the offset just past the name and writes a '.' before each label. Here the
  // name spans 12 to 24, so it returns 25.
  EXPECT_EQ(HVNetDNS::DecodeName(out, sizeof(out), m.data(), 12, int(m.size())), 25);
  EXPECT_STREQ(out, ".example.com");
  // 'www' takes bytes 25 to 28 and the pointer takes 29 and 30, so the result is 31. The 0xAA
  // after it shows that reading stops there.
  EXPECT_EQ(HVNetDNS::DecodeName(out, sizeof(out), m.data(), 25, int(m.size())), 31)
      << "the offset after the pointer, not after the name it points to";
  EXPECT_STREQ(out, ".www.example.com");
  EXPECT_EQ(HVNetDNS::DecodeName(out, 12, m.data(), 25, int(m.size())), -1) << "no room";

  // The decoder refuses these: pointers that do not point strictly backwards, loops, labels or
  // pointers that run past the length, the reserved 01 label type, and a start offset at the end.
  struct Case {
    const char* name;
    Bytes msg;
    int offset;
  } bad[] = {
      {"pointer to itself", {0xC0, 0}, 0},     {"pointer forward", {0xC0, 2, 0}, 0},
      {"pointer loop", {1, 'a', 0xC0, 0}, 0},  {"label past the end", {5, 'a', 'b'}, 0},
      {"no terminator", {1, 'a'}, 0},          {"pointer cut", {1, 'a', 0xC0}, 0},
      {"reserved label type", {0x41, 'a'}, 0}, {"offset past end", {0}, 1},
  };
  for (const Case& c : bad) {
    std::vector<uint8_t> exact(c.msg.begin(), c.msg.end());
    EXPECT_EQ(HVNetDNS::DecodeName(out, sizeof(out), exact.data(), c.offset, int(exact.size())), -1)
        << c.name;
  }
}

TEST(HVNetDNSWire, QueryAndReplyQuestions) {
  Bytes q = Query(0x1234, 0x0100, {"host.corp.example"}, 28);
  HV_NET_DNS_QUESTION question;
  memset(&question, 0xAA, sizeof(question));
  // The parsed qname has no leading dot, unlike the output of DecodeName.
  HVNetDNS::ParseQueryQuestion(&question, q.data(), int(q.size()));
  EXPECT_STREQ(question.qname, "host.corp.example");
  EXPECT_EQ(question.qtype, 28);
  EXPECT_EQ(question.qclass, 1);

  // Two questions: the first is kept, the offset lands after both.
  Bytes two = Query(1, 0, {"a.example", "b.example"}, 1);
  // ParseQuestions walks all the questions it is given, returns the offset after the last one, and
  // keeps only the first.
  EXPECT_EQ(HVNetDNS::ParseQuestions(&question, two.data(), 2, 12, int(two.size())),
            int(two.size()));
  EXPECT_STREQ(question.qname, "a.example");

  HV_NET_DNS_QUESTION untouched;
  // The 0x55 pattern shows that a rejected message leaves the record byte-for-byte unchanged.
  memset(&untouched, 0x55, sizeof(untouched));
  HV_NET_DNS_QUESTION probe = untouched;
  // Flags 0x8180 set the response bit, so ParseQueryQuestion ignores this message.
  Bytes reply = Query(1, 0x8180, {"x.example"}, 1);
  HVNetDNS::ParseQueryQuestion(&probe, reply.data(), int(reply.size()));
  EXPECT_EQ(memcmp(&probe, &untouched, sizeof(probe)), 0) << "a reply is no query";
  Bytes eight = Query(1, 0, {"a", "b", "c", "d", "e", "f", "g", "h"}, 1);
  HVNetDNS::ParseQueryQuestion(&probe, eight.data(), int(eight.size()));
  EXPECT_EQ(memcmp(&probe, &untouched, sizeof(probe)), 0) << "more than 7 questions";
  HVNetDNS::ParseQueryQuestion(&probe, q.data(), 11);
  EXPECT_EQ(memcmp(&probe, &untouched, sizeof(probe)), 0) << "shorter than a header";

  // Cut anywhere inside the question: cleared, nothing read past the bytes.
  for (size_t cut = 12; cut < q.size(); ++cut) {
    std::vector<uint8_t> exact(q.begin(), q.begin() + cut);
    HVNetDNS::ParseQueryQuestion(&question, exact.data(), int(exact.size()));
    EXPECT_EQ(question.qname[0], 0) << cut;
    EXPECT_EQ(question.qtype, 0) << cut;
  }
  // A name longer than the record holds is refused rather than cut.
  std::string longname(60, 'a');
  // 60 + 1 + 60 + 3 + 3 = 127 characters, the longest qname accepted. One more character clears
  // qname instead of truncating it.
  longname += "." + std::string(60, 'b') + ".cd.ef";  // 127 characters fit
  Bytes fits = Query(1, 0, {longname}, 1);
  HVNetDNS::ParseQueryQuestion(&question, fits.data(), int(fits.size()));
  EXPECT_EQ(std::string(question.qname), longname);
  Bytes too_long = Query(1, 0, {longname + "g"}, 1);
  HVNetDNS::ParseQueryQuestion(&question, too_long.data(), int(too_long.size()));
  EXPECT_EQ(question.qname[0], 0);

  Bytes r = Query(7, 0x8180, {"r.example"}, 1);
  HVNetDNS::ParseReplyQuestion(&question, r.data(), int(r.size()));
  EXPECT_STREQ(question.qname, "r.example");
  memcpy(&probe, &untouched, sizeof(probe));
  // ParseReplyQuestion requires the response bit, so a query leaves the record unchanged.
  HVNetDNS::ParseReplyQuestion(&probe, q.data(), int(q.size()));
  EXPECT_EQ(memcmp(&probe, &untouched, sizeof(probe)), 0) << "a query is no reply";
  // A null message of length zero clears the record without reading.
  HVNetDNS::ParseQuestions(&question, nullptr, 1, 12, 0);
  EXPECT_EQ(question.qname[0], 0);
}

TEST(HVNetDNSWire, BuildDnsAnswerWritesARecord) {
  HV_NET_DNS_QUESTION q{};
  strcpy(q.qname, "svc.example");
  q.qtype = 255;  // ANY
  q.qclass = 1;
  HV_IP_ADDR v4{};
  v4.family = AF_INET;
  v4.addr.ipv4 = 0x0A010203;
  uint8_t msg[HVNetDNS::kMaxMessage];
  // BuildDnsAnswer returns the message length. It copies the id and sets the response and
  // authoritative bits (0x8400), with one question and one answer.
  int n = HVNetDNS::BuildDnsAnswer(msg, 0xBEEF, &q, &v4);
  const uint8_t header[] = {0xBE, 0xEF, 0x84, 0x00, 0, 1, 0, 1, 0, 0, 0, 0};
  // The parts are: a 12-byte header; "svc.example" encoded as 13 bytes; 4 bytes of type and class;
  // the answer name written out in full (13 bytes, no pointer); 10 bytes of type, class, TTL and
  // length; then 4 address bytes.
  ASSERT_EQ(n, 12 + 13 + 4 + 13 + 10 + 4);
  EXPECT_EQ(memcmp(msg, header, 12), 0);
  HV_NET_DNS_QUESTION back{};
  HVNetDNS::ParseReplyQuestion(&back, msg, n);
  EXPECT_STREQ(back.qname, "svc.example");
  EXPECT_EQ(back.qtype, 255);
  HV_NET_DNS_ANSWER rec{};
  // ParseAnswers starts at the first answer, right after the question, and returns the end offset.
  // One byte short cuts the rdata and gives -1.
  EXPECT_EQ(HVNetDNS::ParseAnswers(&rec, msg, 1, 12 + 13 + 4, n), n);
  EXPECT_STREQ(rec.name, "svc.example");
  EXPECT_EQ(rec.type, 1) << "an IPv4 address answers with an A record, whatever was asked";
  EXPECT_EQ(rec.rclass, 1);
  EXPECT_EQ(rec.ttl, 60u);
  EXPECT_EQ(rec.rdlength, 4);
  const uint8_t addr[] = {10, 1, 2, 3};
  EXPECT_EQ(memcmp(rec.rdata, addr, 4), 0);
  EXPECT_EQ(HVNetDNS::ParseAnswers(&rec, msg, 1, 12 + 13 + 4, n - 1), -1) << "rdata cut";

  HV_IP_ADDR v6{};
  v6.family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::7", v6.addr.ipv6);
  // An IPv6 address answers with an AAAA record, type 28, and 16 bytes of rdata.
  n = HVNetDNS::BuildDnsAnswer(msg, 1, &q, &v6);
  HVNetDNS::ParseAnswers(&rec, msg, 1, 12 + 13 + 4, n);
  EXPECT_EQ(rec.type, 28);
  EXPECT_EQ(rec.rdlength, 16);
  EXPECT_EQ(rec.rdata[15], 7);

  // With no address, only the header and the question are written, and the answer count at byte 7
  // is zero.
  n = HVNetDNS::BuildDnsAnswer(msg, 1, &q, nullptr);
  EXPECT_EQ(n, 12 + 13 + 4);
  EXPECT_EQ(msg[7], 0) << "no answer";
}

// --- The cache in front of a fake resolver ---------------------------------------------------

std::atomic<int> g_calls{0};
// g_calls counts every resolver call, failed ones included. g_fail makes the fake resolver return
// EAI_AGAIN.
std::atomic<bool> g_fail{false};

// Known test names are mapped to literal addresses and resolved by getaddrinfo with
// AI_NUMERICHOST, so no network is used. The family in hints picks the dual.test answer. It also
// makes a numeric lookup fail when the literal's family differs from the one asked, for example
// v6only.test asked for AF_INET. IPv4 literals and names over 100 characters get answers; anything
// else gets EAI_NONAME.
int FakeResolve(const char* host, const char* service, const addrinfo* hints, addrinfo** res) {
  ++g_calls;
  if (g_fail.load()) return EAI_AGAIN;
  addrinfo numeric{};
  numeric.ai_flags = AI_NUMERICHOST;
  numeric.ai_socktype = hints->ai_socktype;
  numeric.ai_family = hints->ai_family;
  std::string h(host);
  const char* answer = nullptr;
  if (h == "v4only.test") answer = "10.0.0.4";
  if (h == "v6only.test") answer = "2001:db8::6";
  if (h == "dual.test") answer = hints->ai_family == AF_INET6 ? "2001:db8::d" : "10.0.0.13";
  if (h.rfind("bulk", 0) == 0) answer = "10.9.9.9";
  if (answer == nullptr && inet_addr(host) != INADDR_NONE) answer = host;
  if (answer == nullptr && h.size() > 100) answer = "10.7.7.7";
  if (answer == nullptr) return EAI_NONAME;
  return getaddrinfo(answer, service, &numeric, res);
}

class HVNetDNSCache : public testing::Test {
 protected:
  // The cache is cleared and the fake resolver installed before each test, so entries and call
  // counts never leak from one test to the next.
  void SetUp() override {
    HVNetDNS::ClearCache();
    HVNetDNS::SetResolverForTesting(FakeResolve, nullptr);
    g_calls = 0;
    g_fail = false;
  }
  void TearDown() override {
    // A null resolver puts the default back for the tests that do not use the fixture.
    HVNetDNS::SetResolverForTesting(nullptr, nullptr);
    HVNetDNS::ClearCache();
  }
  static std::string Text(const sockaddr_in6& sa) {
    char buf[64];
    // unmap is false, so IPv6 results print in their own form.
    return hv_sockaddr_ntop(reinterpret_cast<const sockaddr*>(&sa), buf, sizeof(buf), false);
  }
  static uint16_t Port(const sockaddr_in6& sa) { return ntohs(sa.sin6_port); }
};

TEST_F(HVNetDNSCache, ResolvesOnceThenServesFromCache) {
  sockaddr_in6 sa{};
  auto* out = reinterpret_cast<sockaddr*>(&sa);
  // GetAddressByName returns the sockaddr size, 16 for IPv4 and 28 for IPv6, or 0 on failure.
  EXPECT_EQ(HVNetDNS::GetAddressByName(out, "v4only.test", 443, SOCK_STREAM, AF_UNSPEC), 16);
  EXPECT_EQ(Text(sa), "10.0.0.4");
  EXPECT_EQ(Port(sa), 443);
  EXPECT_EQ(HVNetDNS::GetAddressByName(out, "v4only.test", 80, SOCK_STREAM, AF_INET), 16);
  EXPECT_EQ(Port(sa), 80) << "the port is set on every lookup";
  // The second lookup, asking for AF_INET, was served from the cache, so the resolver ran once.
  EXPECT_EQ(g_calls.load(), 1);
  // LookupCache takes the current time in milliseconds to judge freshness, and writes the port
  // given in this call.
  EXPECT_EQ(HVNetDNS::LookupCache("v4only.test", 9, out, HVSystem::NowMills()), 16);
  EXPECT_EQ(Port(sa), 9);

  // Literals: IPv6 directly, IPv4 through the resolver, neither cached.
  EXPECT_EQ(HVNetDNS::GetAddressByName(out, "2001:db8::1", 53, SOCK_DGRAM, AF_UNSPEC), 28);
  EXPECT_EQ(Text(sa), "2001:db8::1");
  EXPECT_EQ(Port(sa), 53);
  // The IPv6 literal was parsed without calling the resolver. The IPv4 literal went through it,
  // which raised the count to 2.
  EXPECT_EQ(HVNetDNS::GetAddressByName(out, "192.0.2.8", 53, SOCK_DGRAM, AF_UNSPEC), 16);
  EXPECT_EQ(g_calls.load(), 2);
  // A time of 0 accepts an entry of any age, so a 0 here means the literal was never stored; the
  // one entry is v4only.test.
  EXPECT_EQ(HVNetDNS::LookupCache("192.0.2.8", 53, out, 0), 0);
  EXPECT_EQ(HVNetDNS::CacheCountForTesting(), 1u);

  HV_IP_ADDR ip;
  char text[64];
  // GetHostIPByName returns 1 on success and fills the record, plus the text when a buffer is
  // given. On failure it returns 0 and clears the family.
  EXPECT_EQ(HVNetDNS::GetHostIPByName(&ip, "v6only.test", 80, text, sizeof(text), SOCK_STREAM), 1);
  EXPECT_EQ(ip.family, AF_INET6);
  EXPECT_STREQ(text, "2001:db8::6");
  EXPECT_EQ(HVNetDNS::GetHostIPByName(&ip, "v4only.test", 80, nullptr, 0, SOCK_STREAM), 1);
  EXPECT_EQ(ip.family, AF_INET);
  EXPECT_EQ(ip.addr.ipv4, 0x0A000004u);
  memset(&ip, 0x77, sizeof(ip));
  EXPECT_EQ(HVNetDNS::GetHostIPByName(&ip, "nowhere.test", 80, text, sizeof(text), SOCK_STREAM), 0);
  EXPECT_EQ(ip.family, 0);
  EXPECT_EQ(HVNetDNS::GetAddressByName(out, "", 80, SOCK_STREAM, AF_UNSPEC), 0);
}

TEST_F(HVNetDNSCache, FamilyRequests) {
  sockaddr_in6 sa{};
  auto* out = reinterpret_cast<sockaddr*>(&sa);
  // IPv6 of a host that only has IPv4: nothing, and nothing stored.
  EXPECT_EQ(HVNetDNS::GetAddressByName(out, "v4only.test", 80, SOCK_STREAM, AF_INET6), 0);
  EXPECT_EQ(HVNetDNS::CacheCountForTesting(), 0u);
  // Once its IPv4 address is cached, an IPv6 request gets that entry.
  HVNetDNS::GetAddressByName(out, "v4only.test", 80, SOCK_STREAM, AF_UNSPEC);
  // The cached IPv4 entry is returned even for an AF_INET6 request, as a 16-byte sockaddr.
  EXPECT_EQ(HVNetDNS::GetAddressByName(out, "v4only.test", 80, SOCK_STREAM, AF_INET6), 16);
  EXPECT_EQ(HVNetDNS::GetAddressByName(out, "dual.test", 80, SOCK_STREAM, AF_INET6), 28);
  EXPECT_EQ(Text(sa), "2001:db8::d");
  // With no cached entry, the IPv6-only host gives nothing for AF_INET.
  EXPECT_EQ(HVNetDNS::GetAddressByName(out, "v6only.test", 80, SOCK_STREAM, AF_INET), 0);
}

TEST_F(HVNetDNSCache, StaleEntriesOnlyWhenTheResolverFails) {
  sockaddr_in6 sa{};
  auto* out = reinterpret_cast<sockaddr*>(&sa);
  HVNetDNS::GetAddressByName(out, "dual.test", 80, SOCK_STREAM, AF_UNSPEC);
  // A TTL of -1 makes the entry stale against the current time. A time of 0 still finds it.
  HVNetDNS::UpdateCacheTTL("dual.test", -1);
  EXPECT_EQ(HVNetDNS::LookupCache("dual.test", 80, out, HVSystem::NowMills()), 0) << "stale";
  EXPECT_EQ(HVNetDNS::LookupCache("dual.test", 80, out, 0), 16) << "any age";
  g_fail = true;
  memset(&sa, 0, sizeof(sa));
  // With the resolver failing, the stale entry is served with the new port 81. An uncached name
  // with a failing resolver still gets nothing.
  EXPECT_EQ(HVNetDNS::GetAddressByName(out, "dual.test", 81, SOCK_STREAM, AF_UNSPEC), 16);
  EXPECT_EQ(Text(sa), "10.0.0.13");
  EXPECT_EQ(Port(sa), 81);
  EXPECT_EQ(HVNetDNS::GetAddressByName(out, "other.test", 81, SOCK_STREAM, AF_UNSPEC), 0);

  // Pinned: never stale.
  g_fail = false;
  // A TTL of 0 pins the entry, so it is found even at the largest time.
  HVNetDNS::UpdateCacheTTL("dual.test", 0);
  EXPECT_EQ(HVNetDNS::LookupCache("dual.test", 80, out, UINT64_MAX), 16);
  // These calls have no assert. They show only that updating an absent name or a literal returns
  // normally.
  HVNetDNS::UpdateCacheTTL("absent.test", 5);
  HVNetDNS::UpdateCacheTTL("10.0.0.1", 5);
}

TEST_F(HVNetDNSCache, FullTableOverwritesTheLastReplaceableEntry) {
  sockaddr_in6 sa{};
  auto* out = reinterpret_cast<sockaddr*>(&sa);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // This stores 512 entries, bulk0 to bulk511, each with its own address.
  for (int i = 0; i < 512; ++i) {
    std::string host = "bulk" + std::to_string(i) + ".test";
    addr.sin_addr.s_addr = htonl(0x0A000000u + uint32_t(i));
    HVNetDNS::PutCache(host.c_str(), reinterpret_cast<sockaddr*>(&addr));
  }
  EXPECT_EQ(HVNetDNS::CacheCountForTesting(), 512u);
  HVNetDNS::UpdateCacheTTL("bulk511.test", 0);  // pinned: never overwritten
  addr.sin_addr.s_addr = htonl(0x0B000001u);
  // With 512 entries stored, a new name overwrites the last entry that is not pinned. bulk511 is
  // pinned, so bulk510 is replaced and the count stays 512.
  HVNetDNS::PutCache("newcomer.test", reinterpret_cast<sockaddr*>(&addr));
  EXPECT_EQ(HVNetDNS::CacheCountForTesting(), 512u) << "the table does not grow";
  EXPECT_EQ(HVNetDNS::LookupCache("newcomer.test", 1, out, 0), 16);
  EXPECT_EQ(HVNetDNS::LookupCache("bulk510.test", 1, out, 0), 0) << "the last replaceable";
  EXPECT_EQ(HVNetDNS::LookupCache("bulk511.test", 1, out, 0), 16);
  EXPECT_EQ(HVNetDNS::LookupCache("bulk509.test", 1, out, 0), 16);

  // Only pinned entries: the table grows.
  HVNetDNS::ClearCache();
  // When every stored entry is pinned, nothing can be replaced, so the new name is added and the
  // table reaches 513.
  for (int i = 0; i < 512; ++i) {
    std::string host = "pin" + std::to_string(i) + ".test";
    HVNetDNS::PutCache(host.c_str(), reinterpret_cast<sockaddr*>(&addr));
    HVNetDNS::UpdateCacheTTL(host.c_str(), 0);
  }
  HVNetDNS::PutCache("extra.test", reinterpret_cast<sockaddr*>(&addr));
  EXPECT_EQ(HVNetDNS::CacheCountForTesting(), 513u);
  EXPECT_EQ(HVNetDNS::LookupCache("pin0.test", 1, out, 0), 16);
  EXPECT_EQ(HVNetDNS::LookupCache("extra.test", 1, out, 0), 16);
}

TEST_F(HVNetDNSCache, LongNamesAreRefusedNotCut) {
  sockaddr_in6 sa{};
  auto* out = reinterpret_cast<sockaddr*>(&sa);
  // a is 127 characters and fits. b and c are 136 characters, so storing, looking up and resolving
  // them are all refused.
  std::string a(127, 'a');
  std::string b = a + "-one.test";
  std::string c = a + "-two.test";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(0x0A010101);
  HVNetDNS::PutCache(b.c_str(), reinterpret_cast<sockaddr*>(&addr));
  EXPECT_EQ(HVNetDNS::CacheCountForTesting(), 0u);
  EXPECT_EQ(HVNetDNS::LookupCache(c.c_str(), 1, out, 0), 0);
  EXPECT_EQ(HVNetDNS::GetAddressByName(out, c.c_str(), 1, SOCK_STREAM, AF_UNSPEC), 0);
  // FakeResolve would answer any name over 100 characters, so a call count of 0 shows the long
  // name never reached the resolver.
  EXPECT_EQ(g_calls.load(), 0) << "no lookup of a cut name";
  HVNetDNS::PutCache(a.c_str(), reinterpret_cast<sockaddr*>(&addr));
  EXPECT_EQ(HVNetDNS::LookupCache(a.c_str(), 1, out, 0), 16) << "127 characters fit";
}

TEST(HVNetDNS, HelpersAroundTheResolver) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  ASSERT_EQ(getaddrinfo("fd00::5", "1", &hints, &list), 0);
  sockaddr_in6 sa{};
  char text[64];
  // FirstAddress copies the first result into out with the given port, prints it into text when a
  // buffer is given, and returns the sockaddr size.
  EXPECT_EQ(
      HVNetDNS::FirstAddress(reinterpret_cast<sockaddr*>(&sa), list, 8080, text, sizeof(text)), 28);
  EXPECT_EQ(ntohs(sa.sin6_port), 8080);
  EXPECT_STREQ(text, "fd00::5");
  // A null out still returns the size. A null list returns 0.
  EXPECT_EQ(HVNetDNS::FirstAddress(nullptr, list, 1, nullptr, 0), 28);
  freeaddrinfo(list);
  EXPECT_EQ(HVNetDNS::FirstAddress(nullptr, nullptr, 1, nullptr, 0), 0);

  // Only the listed host name is matched: another name and null are both false.
  EXPECT_TRUE(HVNetDNS::IsIPInfoHost("api.ipify.org"));
  EXPECT_FALSE(HVNetDNS::IsIPInfoHost("gateway.corp.example"));
  EXPECT_FALSE(HVNetDNS::IsIPInfoHost(nullptr));

  // The system's servers, as resolv.conf lists them (the resolver reads at most three).
  std::ifstream conf("/etc/resolv.conf");
  std::string line;
  std::string want;
  int count = 0;
  // The expected string is built from the first three nameserver lines, each followed by a comma.
  while (std::getline(conf, line) && count < 3) {
    std::istringstream words(line);
    std::string key;
    std::string value;
    if (words >> key >> value && key == "nameserver") {
      want += value + ",";
      ++count;
    }
  }
  // Behind the local stub of systemd-resolved, the servers it forwards to are given.
  if (want == "127.0.0.53,") {
    const std::string upstream = HVNetDNS::ReadResolvConf("/run/systemd/resolve/resolv.conf");
    if (!upstream.empty()) want = upstream;
  }
  EXPECT_EQ(HVNetDNS::GetResolves(), want);
}

TEST(HVNetDNS, ReadResolvConfTakesTheNameserverLines) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"nameserver 10.0.0.1\nnameserver 2001:db8::53\n", "10.0.0.1,2001:db8::53,"},
      {"# comment\nsearch example\n  nameserver   192.0.2.7  \noptions edns0\n", "192.0.2.7,"},
      {"nameserver not-an-address\nnameserverx 10.0.0.2\nnameserver\n", ""},
      {"", ""},
  };
  // The process id keeps the temporary file apart from other test runs.
  const std::string path = "/tmp/hv_resolv_" + std::to_string(getpid()) + ".conf";
  for (const Case& c : cases) {
    // The temporary ofstream is flushed and closed at the end of the statement, before
    // ReadResolvConf opens the file.
    std::ofstream(path) << c.text;
    // Only well-formed nameserver lines with an address count. Indentation and extra spaces are
    // accepted. Comments, other keywords, non-addresses, "nameserverx" and a bare keyword are
    // skipped.
    EXPECT_EQ(c.want, HVNetDNS::ReadResolvConf(path.c_str())) << c.text;
  }
  std::remove(path.c_str());
  EXPECT_EQ("", HVNetDNS::ReadResolvConf("/nonexistent/resolv.conf"));
}

// The machine's own resolver files are replaced for one thread in a private mount namespace.
TEST(HVNetDNSRoot, TheResolvedStubGivesWayToTheServersBehindIt) {
  // Bind and tmpfs mounts need root, so the test is skipped without it.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::string dir = "/tmp/hv_resolved_" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  struct Case {
    const char* resolv_conf;
    const char* upstream;  // null: systemd-resolved's file is missing
    const char* want;
  };
  // The stub is replaced only when it is the sole server and the upstream file lists one. A
  // missing upstream file, or one with no servers, keeps the stub, and a second server keeps both
  // as listed.
  const Case cases[] = {
      {"nameserver 127.0.0.53\noptions edns0 trust-ad\n",
       "nameserver 192.0.2.1\nnameserver 2001:db8::1\n", "192.0.2.1,2001:db8::1,"},
      {"nameserver 127.0.0.53\n", nullptr, "127.0.0.53,"},
      {"nameserver 127.0.0.53\n", "# nothing\n", "127.0.0.53,"},
      {"nameserver 127.0.0.53\nnameserver 192.0.2.9\n", "nameserver 192.0.2.1\n",
       "127.0.0.53,192.0.2.9,"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resolv_conf);
    const std::string conf = dir + "/resolv" + std::to_string(n++) + ".conf";
    std::ofstream(conf) << c.resolv_conf;
    std::string got;
    // Inside the namespace the test file is bound over /etc/resolv.conf, and a fresh tmpfs on /run
    // hides the machine's own upstream file. An early return leaves got empty.
    const std::string error = hvtest::InPrivateMountNamespace([&] {
      if (!hvtest::BindOver(conf, "/etc/resolv.conf")) return;
      if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return;
      if (c.upstream != nullptr) {
        mkdir("/run/systemd", 0755);
        mkdir("/run/systemd/resolve", 0755);
        std::ofstream("/run/systemd/resolve/resolv.conf") << c.upstream;
      }
      got = HVNetDNS::GetResolves();
    });
    ASSERT_EQ("", error);
    EXPECT_EQ(c.want, got);
  }
  std::filesystem::remove_all(dir);
}

// --- Against dig, through a responder on loopback that answers with our own codec ------------

class Responder {
 public:
  // Binding to port 0 on loopback lets the kernel pick a free port, and getsockname reads it back
  // before the serving thread starts.
  Responder() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Responder() {
    // The thread is joined before the socket is closed, so Serve never polls a closed descriptor.
    Stop();
    close(fd_);
  }
  void Stop() {
    stop_ = true;
    // The joinable check lets the destructor call Stop again after the test has already stopped
    // it.
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  // Only the serving thread writes names. The join in Stop orders those writes before the test
  // reads them.
  std::vector<std::string> names;  // questions seen, in order; read after Stop()

 private:
  void Serve() {
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      // The 20 ms poll timeout bounds how long Stop waits for the loop to see stop_.
      if (poll(&pfd, 1, 20) != 1) continue;
      uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      HV_NET_DNS_QUESTION q{};
      HVNetDNS::ParseQueryQuestion(&q, buf, int(n));
      names.push_back(q.qname);
      HV_IP_ADDR addr{};
      // Type 28 gets an AAAA answer of 2001:db8::42. Every other type gets an A answer,
      // 0x0A2A2A2A, which is 10.42.42.42.
      if (q.qtype == 28) {
        addr.family = AF_INET6;
        inet_pton(AF_INET6, "2001:db8::42", addr.addr.ipv6);
      } else {
        addr.family = AF_INET;
        addr.addr.ipv4 = 0x0A2A2A2A;
      }
      uint8_t out[HVNetDNS::kMaxMessage];
      // The reply reuses the id from the first two bytes, so dig can match the reply to its query.
      uint16_t id = uint16_t((buf[0] << 8) | buf[1]);
      int m = HVNetDNS::BuildDnsAnswer(out, id, &q, &addr);
      sendto(fd_, out, size_t(m), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What `dig @127.0.0.1 -p <port> <args...>` prints.
std::string Dig(uint16_t port, const std::vector<std::string>& args) {
  // The server and port come first, followed by the caller's query options and name.
  std::vector<std::string> argv = {"dig", "@127.0.0.1", "-p", std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  return hvtest::RunOutput(argv);
}

TEST(HVNetDNSIntegration, DigReadsOurAnswers) {
  HV_ASSERT_PROGRAMS("dig");
  Responder responder;
  const uint16_t port = responder.port();
  std::string a =
      Dig(port, {"+tries=1", "+time=3", "+noedns", "+norecurse", "gateway.corp.example", "A"});
  EXPECT_NE(a.find("status: NOERROR"), std::string::npos) << a;
  EXPECT_NE(a.find("flags: qr aa;"), std::string::npos) << a;
  EXPECT_NE(a.find("gateway.corp.example.\t60\tIN\tA\t10.42.42.42"), std::string::npos) << a;
  std::string aaaa = Dig(
      port, {"+tries=1", "+time=3", "+noedns", "+norecurse", "+short", "v6.corp.example", "AAAA"});
  EXPECT_EQ(aaaa, "2001:db8::42\n");
  // dig's own query with an EDNS record is read just as well.
  std::string edns = Dig(port, {"+tries=1", "+time=3", "+short", "Mixed.Case.Example", "A"});
  EXPECT_EQ(edns, "10.42.42.42\n");
  responder.Stop();
  // +tries=1 means one datagram per query, so three queries leave exactly three names.
  ASSERT_EQ(responder.names.size(), 3u);
  EXPECT_EQ(responder.names[2], "Mixed.Case.Example");
}

}  // namespace
