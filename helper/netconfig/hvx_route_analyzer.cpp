/*
 * Turns route rows into address ranges per interface, kept in four maps split by IPv4/IPv6 and by
 * physical versus other interfaces. Load rebuilds all four under g_hvx_route_mutex with busy_ set.
 * Queries only try the lock and answer "" when it is taken or a load is marked busy, so they never
 * wait on a load. probeRouteTables creates the single analyzer at once and schedules
 * hvx_route_probe_block, which reads the main table and loads the rows. Lookups go through
 * hvx_route_analyzer and do nothing while it is still null.
 */
#include "helper/netconfig/hvx_route_analyzer.h"

#include <arpa/inet.h>

#include <cstring>

#include "client/kits/hv_ip_kit.h"
#include "core/runtime/hv_log.h"
#include "helper/netconfig/hvx_route_config.h"
#include "helper/netconfig/hvx_syslog.h"
#include "platform/dispatch/hv_dispatch.h"

std::mutex g_hvx_route_mutex;

namespace {

// Atomic so that a lookup on any thread sees the pointer published by the one-time creation.
std::atomic<HVXRouteAnalyzer*> g_hvx_route_analyzer{nullptr};

bool ParseRange6(const std::string& destination, HVXRouteRange* range) {
  const size_t slash = destination.find('/');
  HV_IP_ADDR ip{};
  // Without a slash, substr takes the whole text.
  if (hv_ip_pton(destination.substr(0, slash).c_str(), &ip) != AF_INET6) return false;
  range->ipv6 = true;
  // The start is the address as written, not masked, and the range stays a single host unless a
  // prefix follows.
  std::memcpy(range->start6.data(), ip.addr.ipv6, 16);
  if (slash == std::string::npos) return true;
  const int prefix = hvx_route_prefix_text(destination.substr(slash + 1), 128);
  // A negative prefix result rejects the whole row.
  if (prefix < 0) return false;
  hv_ipv6_network_end(range->end6.data(), ip.addr.ipv6, prefix);
  range->has_end = true;
  return true;
}

bool ParseRange4(const std::string& destination, HVXRouteRange* range) {
  const size_t slash = destination.find('/');
  HV_IP_ADDR ip{};
  if (slash == std::string::npos) {
    if (hv_ip_pton(destination.c_str(), &ip) != AF_INET) return false;
    range->start4 = ip.addr.ipv4;
    return true;
  }
  const std::string network = hvx_route_fill_ipv4_network(destination.substr(0, slash));
  std::string mask = destination.substr(slash + 1);
  // The part after the slash is either a dotted mask or a prefix length; a length is turned into a
  // dotted mask.
  if (mask.find('.') == std::string::npos) {
    const int prefix = hvx_route_prefix_text(mask, 32);
    if (prefix < 0) return false;
    mask = HVIPKit::maskFromLength(prefix);
  }
  HV_IP_ADDR net{};
  HV_IP_ADDR bits{};
  if (hv_ip_pton(network.c_str(), &net) != AF_INET || hv_ip_pton(mask.c_str(), &bits) != AF_INET) {
    return false;
  }
  range->start4 = net.addr.ipv4 & bits.addr.ipv4;
  range->end4 = net.addr.ipv4 | ~bits.addr.ipv4;
  range->has_end = true;
  return true;
}

// The row's range; false for rows that route nothing the analyzer answers for.
bool RangeOf(const HVXRouteConfigRoute& row, HVXRouteRange* range) {
  const std::string& d = row.destination;
  if (row.isIpv6) {
    // Default, the unspecified address and scoped (%) destinations are skipped.
    if (d == "default" || d == "::" || d.find('%') != std::string::npos) return false;
    return ParseRange6(d, range);
  }
  // Default and loopback destinations are skipped.
  if (d == "default" || d == "127" || d.rfind("127.", 0) == 0) return false;
  return ParseRange4(d, range);
}

bool Contains(const HVXRouteRange& r, const HV_IP_ADDR& a) {
  if (a.family == AF_INET) {
    if (r.ipv6) return false;
    // The ordered comparison is meaningful only because start4/end4 are in host order.
    return r.has_end ? r.start4 <= a.addr.ipv4 && a.addr.ipv4 <= r.end4 : r.start4 == a.addr.ipv4;
  }
  if (!r.ipv6) return false;
  // memcmp on network-order bytes orders addresses numerically, so the two comparisons test start
  // <= a <= end.
  const int from_start = std::memcmp(r.start6.data(), a.addr.ipv6, 16);
  if (!r.has_end) return from_start == 0;
  return from_start <= 0 && std::memcmp(a.addr.ipv6, r.end6.data(), 16) <= 0;
}

std::string Text6(const std::array<uint8_t, 16>& bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, bytes.data(), text, sizeof(text));
  return text;
}

}  // namespace

void HVXRouteAnalyzer::Load(const std::vector<HVXRouteConfigRoute>& rows) {
  std::lock_guard<std::mutex> lock(g_hvx_route_mutex);
  // busy_ lets queries that manage to take the lock still refuse while a rebuild is marked as
  // running.
  busy_ = true;
  Clear();
  for (const HVXRouteConfigRoute& row : rows) {
    const bool en = hvx_route_is_physical(row.netif);
    HVXRouteRangeMap& map4 = en ? en4_ : others4_;
    HVXRouteRangeMap& map6 = en ? en6_ : others6_;
    // Every interface gets its lists, even one without a usable row.
    std::vector<HVXRouteRange>& list4 = map4[row.netif];
    std::vector<HVXRouteRange>& list6 = map6[row.netif];
    HVXRouteRange range;
    // A row whose range is rejected adds nothing, but the lookups above have already created the
    // interface's empty lists.
    if (RangeOf(row, &range)) (row.isIpv6 ? list6 : list4).push_back(range);
  }
  busy_ = false;
}

void HVXRouteAnalyzer::Clear() {
  for (HVXRouteRangeMap* map : {&others4_, &others6_, &en4_, &en6_}) ClearMap(*map);
}

void HVXRouteAnalyzer::ClearMap(HVXRouteRangeMap& map) {
  map.clear();
}

std::string HVXRouteAnalyzer::FindNetifContainingIP(const HV_IP_ADDR& address) {
  // try_to_lock means a query never blocks behind a load; it gets "" instead.
  std::unique_lock<std::mutex> lock(g_hvx_route_mutex, std::try_to_lock);
  if (!lock.owns_lock() || busy_) return "";
  if (address.family == AF_INET) {
    // Tunnels and other interfaces win over physical ones. Within a map, names are tried in order
    // and the first containing range decides.
    std::string name = FindNetifInMap(others4_, address);
    return name.empty() ? FindNetifInMap(en4_, address) : name;
  }
  if (address.family == AF_INET6) {
    std::string name = FindNetifInMap(others6_, address);
    return name.empty() ? FindNetifInMap(en6_, address) : name;
  }
  return "";
}

std::string HVXRouteAnalyzer::FindNetifInMap(const HVXRouteRangeMap& map,
                                             const HV_IP_ADDR& address) {
  for (const auto& [name, ranges] : map) {
    for (const HVXRouteRange& r : ranges) {
      if (Contains(r, address)) return name;
    }
  }
  return "";
}

std::string HVXRouteAnalyzer::FindFullRouteUtun() {
  std::unique_lock<std::mutex> lock(g_hvx_route_mutex, std::try_to_lock);
  if (!lock.owns_lock() || busy_) return "";
  std::string name = FindFullRouteUtunInMap(others4_, false);
  return name.empty() ? FindFullRouteUtunInMap(others6_, true) : name;
}

std::string HVXRouteAnalyzer::FindFullRouteUtunInMap(const HVXRouteRangeMap& map, bool ipv6) {
  std::array<uint8_t, 16> zero{};
  std::array<uint8_t, 16> low_end{};
  std::array<uint8_t, 16> high_start{};
  std::array<uint8_t, 16> ones{};
  low_end.fill(0xFF);
  low_end[0] = 0x7F;
  // low_end is the last address of ::/1 (7fff:ff..ff) and high_start is the first of 8000::/1.
  high_start[0] = 0x80;
  ones.fill(0xFF);
  for (const auto& [name, ranges] : map) {
    // Any name containing "utun" counts as a tunnel.
    if (name.find("utun") == std::string::npos) continue;
    // Both halves on one interface: halves split over two tunnels carry nothing whole.
    bool low = false;
    bool high = false;
    for (const HVXRouteRange& r : ranges) {
      if (!r.has_end || r.ipv6 != ipv6) continue;
      if (ipv6) {
        low = low || (r.start6 == zero && r.end6 == low_end);
        high = high || (r.start6 == high_start && r.end6 == ones);
      } else {
        low = low || (r.start4 == 0 && (r.end4 == 0x7FFFFFFFu || r.end4 == 0xFFFFFFFFu));
        high = high || (r.end4 == 0xFFFFFFFFu && (r.start4 == 0x80000000u || r.start4 == 0));
      }
      // The first matching interface in name order is returned.
      if (low && high) return name;
    }
  }
  return "";
}

void HVXRouteAnalyzer::Dump(const HVXRouteRangeMap& map, bool ipv6) {
  for (const auto& [name, ranges] : map) {
    HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_DEV, "[viravud] route analyze:%s", name.c_str());
    for (const HVXRouteRange& r : ranges) {
      std::string start;
      std::string end;
      if (ipv6) {
        start = Text6(r.start6);
        if (r.has_end) end = Text6(r.end6);
      } else {
        // IPv4 bounds are printed through HVIPKit, and a host range prints an empty end.
        start = HVIPKit::ipv4FromLong(r.start4);
        if (r.has_end) end = HVIPKit::ipv4FromLong(r.end4);
      }
      HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_DEV, "[viravud] route analyze:%s->%s", start.c_str(),
                 end.c_str());
    }
  }
}

HVXRouteAnalyzer* hvx_route_analyzer() {
  return g_hvx_route_analyzer.load();
}

HVXRouteAnalyzer& hvx_route_analyzer_create() {
  static std::once_flag once;
  // Never freed, so the pointer handed out stays valid for the life of the process.
  std::call_once(once, [] { g_hvx_route_analyzer = new HVXRouteAnalyzer(); });  // never freed
  return *g_hvx_route_analyzer.load();
}

std::vector<HVXRouteConfigRoute> hvx_route_probe_rows(const std::vector<HVXRouteRow>& rows) {
  std::vector<HVXRouteConfigRoute> out;
  for (const HVXRouteRow& row : rows) {
    // Fields are taken in the order netif, destination, gateway, IPv6 flag.
    out.push_back({row.netif, row.destination(), row.route.gateway, row.ipv6()});
  }
  return out;
}

void hvx_route_probe_block() {
  std::vector<HVXRouteRow> rows;
  // A failed read is only logged. Whatever rows were read are loaded anyway, so the maps are still
  // replaced.
  if (int rc = hvx_route_read_rows(true, &rows); rc != 0) {
    hvx_syslog("[info ][routes]cannot read the routing table:%s", strerror(rc));
  }
  hvx_route_analyzer_create().Load(hvx_route_probe_rows(rows));
}

std::string hvx_route_fill_ipv4_network(const std::string& network) {
  return hvx_route_four_parts(network, 128, nullptr);
}

int hvx_route_compare_addr16(const uint8_t a[16], const uint8_t b[16]) {
  for (int i = 0; i < 16; ++i) {
    // The sign is the reverse of memcmp: with a[i]=1 and b[i]=2 the result is 1.
    if (a[i] != b[i]) return a[i] < b[i] ? 1 : -1;
  }
  return 0;
}

void HVXRouteConfig::probeRouteTables() {
  // Created before the async load, so lookups find an analyzer at once, though with empty maps
  // until the load finishes.
  hvx_route_analyzer_create();
  HVDispatch::async(hvx_route_probe_block);
}

std::string HVXRouteConfig::findNetifNameWhichRoutesContainIP(const std::string& address) {
  HVXRouteAnalyzer* analyzer = hvx_route_analyzer();
  HV_IP_ADDR ip{};
  // Text that hv_ip_pton cannot parse (result 0) gives "".
  if (analyzer == nullptr || hv_ip_pton(address.c_str(), &ip) == 0) return "";
  return analyzer->FindNetifContainingIP(ip);
}

std::string HVXRouteConfig::findSetFullRouteUtun() {
  HVXRouteAnalyzer* analyzer = hvx_route_analyzer();
  return analyzer == nullptr ? "" : analyzer->FindFullRouteUtun();
}
