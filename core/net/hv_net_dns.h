#pragma once
// Name resolution for the core and the tunnel helper: the system's DNS server list, a blocking
// lookup with one process-wide cache (512 slots, entries fresh for 300 s) in front of the
// system resolver, and the small DNS message codec used to read questions and build local
// answers. Every cache access takes the cache's own lock; the resolver runs without it.

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/net/hv_net_addr.h"

// A DNS question in host byte order; qname dotted, without a leading dot.
struct HV_NET_DNS_QUESTION {
  char qname[128];
  uint16_t qtype;
  uint16_t qclass;
};

// One answer record as read by ParseAnswers (host byte order, rdata cut to 128 bytes).
struct HV_NET_DNS_ANSWER {
  char name[128];
  uint16_t type;
  uint16_t rclass;
  uint32_t ttl;
  uint16_t rdlength;
  uint8_t rdata[128];
};

class HVNetDNS {
 public:
  // Time to live of a stored cache entry.
  static constexpr uint64_t kCacheTTLMills = 300000;
  // Longest host name the cache holds; a longer name is neither stored nor looked up.
  static constexpr size_t kMaxHostLen = 127;

  // The system's DNS servers as numeric texts, each followed by ","; empty when none. When the
  // only server is the local stub of systemd-resolved (127.0.0.53), the servers it forwards
  // to (/run/systemd/resolve/resolv.conf) are given instead.
  static std::string GetResolves();
  // The "nameserver" addresses of a resolv.conf file in the same form.
  static std::string ReadResolvConf(const char* path);

  // Resolves host to one socket address (28-byte buffer) with the port in network order.
  // Returns 16 (IPv4), 28 (IPv6) or 0. An IPv6 literal is converted directly; a name is taken
  // from the cache when fresh (whatever its family), else from the system resolver (AF_INET6
  // asks for IPv6 only; AF_INET takes the first IPv4 answer; anything else the first answer)
  // and stored; when the resolver fails a cached entry of any age is used. Names longer than
  // kMaxHostLen are refused. Blocks the calling thread while the resolver works.
  static int GetAddressByName(sockaddr* out, const char* host, uint16_t port, int socktype,
                              int family);
  // While one is alive on a thread, GetAddressByName on that thread never waits for the system
  // resolver: a name that is not fresh in the cache is answered from an older entry or not at
  // all, and is recorded among the misses, for the caller to have it resolved elsewhere. The
  // core thread runs its commands so. Scopes nest; the innermost records.
  class CacheOnlyScope {
   public:
    CacheOnlyScope();
    ~CacheOnlyScope();
    CacheOnlyScope(const CacheOnlyScope&) = delete;
    CacheOnlyScope& operator=(const CacheOnlyScope&) = delete;
    // Names that needed the resolver, each once, in the order they were asked for.
    const std::vector<std::string>& Misses() const { return misses_; }
    // The innermost scope of the calling thread, or null.
    static CacheOnlyScope* Current();
    void AddMiss(const char* host);

   private:
    CacheOnlyScope* outer_;
    std::vector<std::string> misses_;
  };

  // GetAddressByName for any family into a record (IPv4 in host order); fills text (inet_ntop)
  // when text_size > 0. Returns 1, or 0 with the record cleared.
  static int GetHostIPByName(HV_IP_ADDR* out, const char* host, uint16_t port, char* text,
                             size_t text_size, int socktype);

  // Copies the first entry for host that is fresh at now_ms (0: any age) into out with the port
  // set (network order). Returns 16, 28 or 0. IP literals are never looked up.
  static int LookupCache(const char* host, uint16_t port, sockaddr* out, uint64_t now_ms);
  // Stores or refreshes host's address (not for literals, empty names or the built-in host).
  static void PutCache(const char* host, const sockaddr* addr);
  // Expiry of host's entry := now + ttl_ms; 0 pins the entry (never stale, never overwritten).
  static void UpdateCacheTTL(const char* host, int64_t ttl_ms);
  static void ClearCache();
  // True for names of the public IP-information services the diagnostics query.
  static bool IsIPInfoHost(const char* name);
  // The first IPv6 or IPv4 entry of an address-info list, copied with the port set and printed
  // into text when given. Returns 16, 28 or 0.
  static int FirstAddress(sockaddr* out, const addrinfo* list, uint16_t port, char* text,
                          size_t text_size);

  // Test seams: the system resolver's pair of calls (null restores getaddrinfo/freeaddrinfo).
  using ResolveFn = int (*)(const char* host, const char* service, const addrinfo* hints,
                            addrinfo** result);
  using FreeFn = void (*)(addrinfo* result);
  static void SetResolverForTesting(ResolveFn resolve, FreeFn release);
  // Entries in use (tests).
  static size_t CacheCountForTesting();

  // --- DNS wire helpers (big-endian on the wire). Writers assume the caller's buffer has room
  // for what they write (a question or answer is at most a few hundred bytes).

  // A message buffer of kMaxMessage bytes holds any answer BuildDnsAnswer writes.
  static constexpr int kMaxMessage = 512;

  // Writes name as labels + a zero byte at buf + pos; returns strlen(name) + 2.
  static int EncodeName(uint8_t* buf, int pos, const char* name);
  // Writes "." + labels joined by "." into out; follows compression pointers within msg.
  // Returns the offset after the name (after the first pointer when one was followed), or -1
  // when the name runs past the message, loops or does not fit.
  static int DecodeName(char* out, size_t out_size, const uint8_t* msg, int offset, int msg_len);
  // Reads count questions from offset, keeps the first in q. Returns the offset after them, or
  // -1 on a malformed question (q cleared). A null message or count 0 clears q.
  static int ParseQuestions(HV_NET_DNS_QUESTION* q, const uint8_t* msg, int count, int offset,
                            int msg_len);
  // For a query (QR clear) with at most 7 questions: ParseQuestions from offset 12.
  static void ParseQueryQuestion(HV_NET_DNS_QUESTION* q, const uint8_t* msg, int msg_len);
  // For a reply (QR set) longer than 14 bytes: ParseQuestions from offset 12.
  static void ParseReplyQuestion(HV_NET_DNS_QUESTION* q, const uint8_t* msg, int msg_len);
  // A whole authoritative answer: header, the question, and one A/AAAA record when addr is
  // given (AF_INET6 gives AAAA, anything else A). Returns the message length.
  static int BuildDnsAnswer(uint8_t* msg, uint16_t id, const HV_NET_DNS_QUESTION* q,
                            const HV_IP_ADDR* addr);
  static int WriteQuestion(uint8_t* buf, int pos, const HV_NET_DNS_QUESTION* q);
  static int WriteAnswerRecord(uint8_t* buf, int pos, const char* name, uint16_t type,
                               uint16_t rclass, uint16_t rdlength, const uint8_t* rdata);
  static int WriteAddressAnswer(uint8_t* buf, int pos, const HV_NET_DNS_QUESTION* q,
                                const HV_IP_ADDR* addr);
  // Reads count answer records, keeps the first. Returns the offset after them or -1.
  static int ParseAnswers(HV_NET_DNS_ANSWER* rec, const uint8_t* msg, int count, int offset,
                          int msg_len);
};
