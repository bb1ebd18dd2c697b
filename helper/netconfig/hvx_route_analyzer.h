#pragma once
// An address-based view of the routing table: the rows of the tunnel and the physical
// interfaces as address ranges per interface, asked which interface's routes contain an
// address and which tunnel interface routes the whole address space (0.0.0.0/1 with
// 128.0.0.0/1, or ::/1 with 8000::/1). A load runs on the global pool under g_hvx_route_mutex;
// a query that finds the lock taken answers the empty text rather than read half-built maps.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/net/hv_net_addr.h"
#include "helper/netconfig/hvx_route_items.h"

struct HVXRouteRange {
  bool ipv6 = false;
  bool has_end = false;  // false: a single host (start only)
  uint32_t start4 = 0;   // host order
  uint32_t end4 = 0;
  std::array<uint8_t, 16> start6{};
  std::array<uint8_t, 16> end6{};
};

// Interface name -> its ranges in row order; ordered by name.
using HVXRouteRangeMap = std::map<std::string, std::vector<HVXRouteRange>>;

class HVXRouteAnalyzer {
 public:
  // Replaces the maps with the rows (takes g_hvx_route_mutex throughout).
  void Load(const std::vector<HVXRouteConfigRoute>& rows);
  // Empties the four maps; the caller holds g_hvx_route_mutex.
  void Clear();
  static void ClearMap(HVXRouteRangeMap& map);
  // The interface whose routes contain the address: tunnels and other interfaces first, then
  // the physical ones; "" for none, another family, or while a load runs.
  std::string FindNetifContainingIP(const HV_IP_ADDR& address);
  static std::string FindNetifInMap(const HVXRouteRangeMap& map, const HV_IP_ADDR& address);
  // The tunnel interface that carries both halves of the IPv4 space, else of the IPv6 space;
  // "" for none or while a load runs.
  std::string FindFullRouteUtun();
  static std::string FindFullRouteUtunInMap(const HVXRouteRangeMap& map, bool ipv6);
  // Writes the map's ranges to the core log (debug, "vpndev").
  static void Dump(const HVXRouteRangeMap& map, bool ipv6);

  bool busy() const { return busy_.load(); }

 private:
  // Guarded by g_hvx_route_mutex.
  HVXRouteRangeMap others4_;
  HVXRouteRangeMap others6_;
  HVXRouteRangeMap en4_;
  HVXRouteRangeMap en6_;
  std::atomic<bool> busy_{false};
};

// The route unit's one lock (not recursive).
extern std::mutex g_hvx_route_mutex;

// The one analyzer; null until hvx_route_analyzer_create.
HVXRouteAnalyzer* hvx_route_analyzer();
// Creates it once (safe from any thread).
HVXRouteAnalyzer& hvx_route_analyzer_create();
// The analyzer's rows of a table read: destination "default", an address alone for a host
// route (IPv6 /128 too), else "network/prefix".
std::vector<HVXRouteConfigRoute> hvx_route_probe_rows(const std::vector<HVXRouteRow>& rows);
// Reads the main table and loads the analyzer with its rows (created when missing).
void hvx_route_probe_block();

// The four-part form of a network text (input read up to 128 characters).
std::string hvx_route_fill_ipv4_network(const std::string& network);
// 1 when a is below b at the first differing byte, -1 when above, 0 when equal.
int hvx_route_compare_addr16(const uint8_t a[16], const uint8_t b[16]);
