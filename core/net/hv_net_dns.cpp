/*
 * Resolves host names to socket addresses through a process-wide cache guarded by one mutex, and
 * reports which DNS servers the system uses. GetAddressByName answers IPv6 literals directly, then
 * tries a fresh cache entry. Inside a CacheOnlyScope on the current thread it never queries; it
 * records a miss and falls back to a stale entry. Otherwise it calls the swappable resolver,
 * caches the first usable answer, and on failure falls back to a cached entry of any age. Every
 * read writes the caller's port into its copy.
 */
#include "core/net/hv_net_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <resolv.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/runtime/hv_log.h"
#include "core/runtime/hv_mutex.h"
#include "core/runtime/hv_settings.h"
#include "core/runtime/hv_string.h"
#include "core/runtime/hv_system.h"

namespace {

// One cached answer: an absolute expiry in milliseconds and the socket address as stored, whose
// port is replaced on every read.
struct HVDNSCacheEntry {
  uint64_t expiry;  // 0 = never stale
  char host[128];
  uint8_t address[sizeof(sockaddr_in6)];
};

struct HVDNSCacheTable {
  size_t capacity = 512;
  size_t count = 0;
  // Grown by hv_put_cache_at; ClearCache zeroes all capacity + 1 slots but keeps the capacity.
  HVDNSCacheEntry* entries = nullptr;  // capacity + 1 slots
  HVMutex mutex;

  HVDNSCacheTable() {
    entries = static_cast<HVDNSCacheEntry*>(calloc(capacity + 1, sizeof(HVDNSCacheEntry)));
  }
};

// Built before main. Never destroyed: resolver and worker threads may still look names up
// while the process exits.
HVDNSCacheTable& hv_dns_cache() {
  static HVDNSCacheTable* table = new HVDNSCacheTable();
  return *table;
}
[[maybe_unused]] HVDNSCacheTable& g_hv_dns_cache_init = hv_dns_cache();

// The innermost active CacheOnlyScope of this thread; each scope remembers the one it replaced.
thread_local HVNetDNS::CacheOnlyScope* t_cache_only = nullptr;

// Null selects getaddrinfo and freeaddrinfo; atomics let a test swap them while other threads
// resolve.
std::atomic<HVNetDNS::ResolveFn> g_hv_resolve{nullptr};
std::atomic<HVNetDNS::FreeFn> g_hv_resolve_free{nullptr};

// A gateway host that must always be resolved afresh (none unless configured).
bool hv_dns_is_builtin_host(const char* host) {
  // The setting is read on each call and must equal the host exactly.
  std::string builtin = HVSettings::GetString("dns_uncached_host", "");
  return !builtin.empty() && builtin == host;
}

// Names the cache can hold exactly; a longer name is refused rather than cut, since the cut
// text would be another name.
bool hv_dns_cacheable_name(const char* host) {
  // Address literals are refused, so the cache only ever holds names.
  return host != nullptr && host[0] != '\0' && strlen(host) <= HVNetDNS::kMaxHostLen &&
         hv_ip_pton(host, nullptr) == 0;
}

size_t hv_sockaddr_len(const void* addr) {
  return static_cast<const sockaddr*>(addr)->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                                   : sizeof(sockaddr_in);
}

// Copies a stored address into out with the port (host order) set; returns its length.
int hv_copy_with_port(sockaddr* out, const void* stored, uint16_t port) {
  size_t len = hv_sockaddr_len(stored);
  memcpy(out, stored, len);
  if (out->sa_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(out)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(out)->sin_port = htons(port);
  }
  return int(len);
}

// now is a parameter so GetAddressByName can stamp the entry with the time taken before its
// possibly slow query.
void hv_put_cache_at(const char* host, const sockaddr* addr, uint64_t now) {
  if (!hv_dns_cacheable_name(host) || hv_dns_is_builtin_host(host)) return;
  if (addr->sa_family != AF_INET && addr->sa_family != AF_INET6) return;
  HVDNSCacheTable& t = hv_dns_cache();
  HVAutoLock lock(&t.mutex);
  const size_t len = hv_sockaddr_len(addr);
  const uint64_t expiry = now + HVNetDNS::kCacheTTLMills;
  HVDNSCacheEntry* reusable = nullptr;
  for (size_t i = 0; i < t.count; ++i) {
    HVDNSCacheEntry& e = t.entries[i];
    // An existing name is overwritten in place, and a pinned entry (expiry 0) stays pinned.
    if (strcmp(e.host, host) == 0) {
      memset(e.address, 0, sizeof(e.address));
      memcpy(e.address, addr, len);
      if (e.expiry != 0) e.expiry = expiry;
      return;
    }
    // Remembers the last unpinned entry that expires no later than the new one; it is used only
    // when the table is full.
    if (e.expiry != 0 && e.expiry <= expiry) reusable = &e;
  }
  HVDNSCacheEntry* slot = nullptr;
  if (t.count >= t.capacity && reusable != nullptr) {
    slot = reusable;
  } else {
    if (t.count >= t.capacity) {
      size_t base = t.count > t.capacity ? t.count : t.capacity;
      // Growth is a quarter of the current size (512 to 640), or 2 below 8. If the allocation
      // fails, the answer is simply not cached.
      size_t grown = base + (base < 8 ? 2 : base / 4);
      auto* bigger = static_cast<HVDNSCacheEntry*>(calloc(grown + 1, sizeof(HVDNSCacheEntry)));
      if (bigger == nullptr) return;
      memcpy(bigger, t.entries, t.count * sizeof(HVDNSCacheEntry));
      free(t.entries);
      t.entries = bigger;
      t.capacity = grown;
    }
    slot = &t.entries[t.count++];
  }
  memset(slot, 0, sizeof(*slot));
  snprintf(slot->host, sizeof(slot->host), "%s", host);
  memcpy(slot->address, addr, len);
  slot->expiry = expiry;
}

int hv_resolve(const char* host, const char* service, const addrinfo* hints, addrinfo** res) {
  HVNetDNS::ResolveFn fn = g_hv_resolve.load();
  return fn != nullptr ? fn(host, service, hints, res) : getaddrinfo(host, service, hints, res);
}

void hv_resolve_free(addrinfo* res) {
  HVNetDNS::FreeFn fn = g_hv_resolve_free.load();
  if (fn != nullptr) {
    fn(res);
  } else {
    freeaddrinfo(res);
  }
}

void hv_append_numeric(std::string& out, const sockaddr* sa, socklen_t len) {
  char host[1025];
  if (getnameinfo(sa, len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) == 0) {
    out += host;
    out += ",";
  }
}

// The local stub of systemd-resolved, and the file where it lists the servers it forwards to.
constexpr const char* kResolvedStub = "127.0.0.53,";
constexpr const char* kResolvedUpstream = "/run/systemd/resolve/resolv.conf";

// The system resolver library's list; /etc/resolv.conf when its state cannot be initialised.
std::string hv_system_resolvers() {
  auto* state = static_cast<res_state>(calloc(1, sizeof(struct __res_state)));
  if (state == nullptr) return std::string();
  if (res_ninit(state) != 0) {
    free(state);
    HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_DEV, "%s load libresolv failed", "HVNetDNS::GetResolves");
    return HVNetDNS::ReadResolvConf("/etc/resolv.conf");
  }
  std::string out;
  // IPv4 servers sit in nsaddr_list. For the others, the IPv6 address is read from the glibc
  // extension table, and slots that are neither are skipped.
  for (int i = 0; i < state->nscount && i < MAXNS; ++i) {
    const sockaddr_in& v4 = state->nsaddr_list[i];
    const sockaddr_in6* v6 = state->_u._ext.nsaddrs[i];
    if (v4.sin_family == AF_INET) {
      hv_append_numeric(out, reinterpret_cast<const sockaddr*>(&v4), sizeof(v4));
    } else if (v6 != nullptr && v6->sin6_family == AF_INET6) {
      hv_append_numeric(out, reinterpret_cast<const sockaddr*>(v6), sizeof(*v6));
    }
  }
  res_nclose(state);
  free(state);
  return out;
}

}  // namespace

std::string HVNetDNS::ReadResolvConf(const char* path) {
  std::string out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    std::string value;
    // Only lines whose first word is nameserver and whose second parses as an address count.
    // Comments, options and trailing words are ignored, and an unreadable file gives an empty
    // string.
    if (!(words >> key >> value) || key != "nameserver") continue;
    sockaddr_in6 sa{};
    int family = hv_sockaddr_pton(value.c_str(), &sa);
    if (family == 0) continue;
    hv_append_numeric(out, reinterpret_cast<sockaddr*>(&sa),
                      family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  }
  return out;
}

std::string HVNetDNS::GetResolves() {
  std::string out = hv_system_resolvers();
  // systemd-resolved lists only its local stub; the servers behind it are in its own file.
  if (out == kResolvedStub) {
    std::string upstream = ReadResolvConf(kResolvedUpstream);
    if (!upstream.empty()) return upstream;
  }
  return out;
}

int HVNetDNS::LookupCache(const char* host, uint16_t port, sockaddr* out, uint64_t now_ms) {
  // Literals and over-long names never match, giving 0.
  if (!hv_dns_cacheable_name(host)) return 0;
  HVDNSCacheTable& t = hv_dns_cache();
  HVAutoLock lock(&t.mutex);
  for (size_t i = 0; i < t.count; ++i) {
    const HVDNSCacheEntry& e = t.entries[i];
    if (strcmp(e.host, host) != 0) continue;
    // now_ms 0 disables the age check, so stale entries are returned as fallbacks; pinned entries
    // are never stale.
    if (now_ms != 0 && e.expiry != 0 && e.expiry <= now_ms) continue;
    return hv_copy_with_port(out, e.address, port);
  }
  return 0;
}

void HVNetDNS::PutCache(const char* host, const sockaddr* addr) {
  hv_put_cache_at(host, addr, HVSystem::NowMills());
}

void HVNetDNS::UpdateCacheTTL(const char* host, int64_t ttl_ms) {
  // Literals return without logging; other names that cannot be cached are logged as not found.
  if (host == nullptr || hv_ip_pton(host, nullptr) != 0) return;
  bool found = false;
  if (hv_dns_cacheable_name(host)) {
    HVDNSCacheTable& t = hv_dns_cache();
    HVAutoLock lock(&t.mutex);
    for (size_t i = 0; i < t.count; ++i) {
      HVDNSCacheEntry& e = t.entries[i];
      if (strcmp(e.host, host) != 0) continue;
      if (ttl_ms == 0) {
        e.expiry = 0;
      } else {
        // A negative ttl must make the entry stale at once, never pin it (expiry 0).
        int64_t expiry = int64_t(HVSystem::NowMills()) + ttl_ms;
        // For example, now 1000 and ttl -5000 give -4000, which is stored as 1.
        e.expiry = expiry > 0 ? uint64_t(expiry) : 1;
      }
      found = true;
      break;
    }
  }
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[net][dns] Updated cache item: hostname='%s', ttl=%lld, result=%sFUND", host,
             static_cast<long long>(ttl_ms), found ? "" : "NOT ");
}

void HVNetDNS::ClearCache() {
  HVDNSCacheTable& t = hv_dns_cache();
  HVAutoLock lock(&t.mutex);
  memset(t.entries, 0, (t.capacity + 1) * sizeof(HVDNSCacheEntry));
  t.count = 0;
}

size_t HVNetDNS::CacheCountForTesting() {
  HVDNSCacheTable& t = hv_dns_cache();
  HVAutoLock lock(&t.mutex);
  return t.count;
}

void HVNetDNS::SetResolverForTesting(ResolveFn resolve, FreeFn release) {
  // The free function is stored first, so a thread that sees the new resolver also sees its
  // matching free function.
  g_hv_resolve_free.store(release);
  g_hv_resolve.store(resolve);
}

bool HVNetDNS::IsIPInfoHost(const char* name) {
  if (name == nullptr) return false;
  // Seven domain suffixes and one full host of the public IP-information services.
  static const char* const kDefault =
      "ipinfo.io,ip-api.com,ipify.org,ifconfig.me,icanhazip.com,ipapi.co,ip.sb,myip.ipip.net";
  std::string list = HVSettings::GetString("dns_ipinfo_hosts", kDefault);
  size_t pos = 0;
  // Splits on commas, including a final item with no comma after it; empty items from doubled
  // commas are skipped.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(pos, comma - pos);
    // This is a plain text suffix match: api.ipify.org matches ipify.org, and so does any name
    // merely ending in those characters, such as xip.sb for ip.sb.
    if (!item.empty() && hv_str_ends_with(name, item.c_str())) return true;
    pos = comma + 1;
  }
  return false;
}

int HVNetDNS::FirstAddress(sockaddr* out, const addrinfo* list, uint16_t port, char* text,
                           size_t text_size) {
  // Takes the first IPv4 or IPv6 entry in the resolver's order and writes len bytes to out with
  // the port set.
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addr == nullptr) continue;
    int family = ai->ai_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    sockaddr_in6 copy{};
    memcpy(&copy, ai->ai_addr, family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    int len = hv_copy_with_port(reinterpret_cast<sockaddr*>(&copy), &copy, port);
    if (out != nullptr) memcpy(out, &copy, size_t(len));
    if (text != nullptr && text_size > 0) {
      hv_sockaddr_ntop(reinterpret_cast<sockaddr*>(&copy), text, text_size, false);
    }
    return len;
  }
  return 0;
}

int HVNetDNS::GetAddressByName(sockaddr* out, const char* host, uint16_t port, int socktype,
                               int family) {
  if (host == nullptr || host[0] == '\0') return 0;
  HV_IP_ADDR literal;
  // IPv6 literals are answered without cache or resolver, whatever family was asked for; IPv4
  // literals go on and are parsed by the resolver.
  if (hv_ip_pton(host, &literal) == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(out);
    memset(s6, 0, sizeof(*s6));
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    memcpy(s6->sin6_addr.s6_addr, literal.addr.ipv6, 16);
    return int(sizeof(sockaddr_in6));
  }
  if (strlen(host) > kMaxHostLen) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[net][dns] GetAddressByName: host name too long");
    return 0;
  }
  const uint64_t now = HVSystem::NowMills();
  int len = LookupCache(host, port, out, now);
  if (len > 0) return len;
  // With a cache-only scope active, no query is made. An IPv4 literal is built directly unless
  // IPv6 was required; any other name is recorded as a miss and then answered from a stale entry
  // if one exists.
  if (CacheOnlyScope* scope = CacheOnlyScope::Current()) {
    if (hv_ip_pton(host, &literal) == AF_INET && family != AF_INET6) {
      auto* s4 = reinterpret_cast<sockaddr_in*>(out);
      memset(s4, 0, sizeof(*s4));
      s4->sin_family = AF_INET;
      s4->sin_port = htons(port);
      s4->sin_addr.s_addr = htonl(literal.addr.ipv4);
      return int(sizeof(sockaddr_in));
    }
    scope->AddMiss(host);
    return LookupCache(host, port, out, 0);
  }

  char service[8];
  snprintf(service, sizeof(service), "%u", unsigned(port));
  addrinfo hints{};
  // Only AF_INET6 narrows the query; AF_INET asks for both families and filters below.
  hints.ai_family = family == AF_INET6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = socktype;
  // Clearing the family leaves out marked empty when neither the resolver nor the stale cache
  // fills it.
  out->sa_family = 0;
  addrinfo* list = nullptr;
  int rc = hv_resolve(host, service, &hints, &list);
  if (rc != 0) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[net][dns] GetAddressByName(%s_%d) failed: [%d]%s",
               host, int(port), rc, gai_strerror(rc));
    // A failed query falls back to any cached entry for the name, fresh or stale.
    len = LookupCache(host, port, out, 0);
    if (len > 0) {
      char text[INET6_ADDRSTRLEN] = {};
      hv_sockaddr_ntop(out, text, sizeof(text), false);
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
                 "[net][dns] GetAddressByName(%s_%d) returns the cached address: %s", host,
                 int(port), text);
    }
    return len;
  }
  len = 0;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addr == nullptr) continue;
    int got = ai->ai_addr->sa_family;
    if (got != AF_INET && got != AF_INET6) continue;
    // Takes the first answer of the requested family, e.g. an IPv4 answer after an IPv6 one when
    // AF_INET was asked. With no match, nothing is cached and 0 is returned.
    if ((family == AF_INET || family == AF_INET6) && got != family) continue;
    len = hv_copy_with_port(out, ai->ai_addr, port);
    break;
  }
  if (list != nullptr) hv_resolve_free(list);
  if (len > 0) hv_put_cache_at(host, out, now);
  return len;
}

// Scopes nest per thread like a stack; each must be destroyed on the thread that made it, in
// reverse order of creation.
HVNetDNS::CacheOnlyScope::CacheOnlyScope() : outer_(t_cache_only) {
  t_cache_only = this;
}

HVNetDNS::CacheOnlyScope::~CacheOnlyScope() {
  t_cache_only = outer_;
}

HVNetDNS::CacheOnlyScope* HVNetDNS::CacheOnlyScope::Current() {
  return t_cache_only;
}

void HVNetDNS::CacheOnlyScope::AddMiss(const char* host) {
  for (const std::string& name : misses_) {
    if (name == host) return;
  }
  misses_.emplace_back(host);
}

int HVNetDNS::GetHostIPByName(HV_IP_ADDR* out, const char* host, uint16_t port, char* text,
                              size_t text_size, int socktype) {
  // Returns 1 with an AF_INET record in host order or an AF_INET6 one, or 0 with out zeroed;
  // answers of either family are accepted.
  memset(out, 0, sizeof(*out));
  sockaddr_in6 sa{};
  int len = GetAddressByName(reinterpret_cast<sockaddr*>(&sa), host, port, socktype, AF_UNSPEC);
  if (len <= 0) return 0;
  HV_PEER_ADDR peer;
  hv_sockaddr_to_peer(reinterpret_cast<sockaddr*>(&sa), &peer);
  *out = peer.ip;
  if (text != nullptr && text_size > 0) {
    hv_sockaddr_ntop(reinterpret_cast<sockaddr*>(&sa), text, text_size, false);
  }
  return 1;
}
