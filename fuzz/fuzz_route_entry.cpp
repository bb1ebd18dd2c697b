// fuzz-link: hv_helper_netconfig
// Route entries come from the gateway's handshake reply: "network/suffix". Whatever they hold,
// an entry parses only with a '/' that is not first, a prefix length of at least 1 and an IPv4
// mask that is the suffix itself or a real mask; and the routes the applier takes from the
// entities built of them pass the checks. Read one entry a line, as includes of both families,
// they also go through the full-tunnel test and the hand-made additions' choice of includes.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "helper/netconfig/hvx_applier.h"
#include "helper/netconfig/hvx_net_checks.h"
#include "helper/netconfig/hvx_route_config.h"
#include "helper/netconfig/hvx_route_entry.h"
#include "helper/netconfig/hvx_syslog.h"
#include "helper/netconfig/hvx_tunnel_routes.h"
#include "helper/netconfig/hvx_utun_shell.h"

namespace {

size_t Dots(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '.'));
}

void CheckEntry(const std::string& text) {
  HVJSON keys = HVJSON::object();
  for (const bool ipv6 : {false, true}) {
    const auto entry = hvx_route_entry_parse(text, ipv6);
    if (!entry) continue;
    const size_t slash = text.find('/');
    if (slash == std::string::npos || slash == 0) abort();
    if (entry->network + "/" + entry->suffix != text) abort();
    if (!ipv6 && entry->prefix == -1 && entry->mask != entry->suffix) abort();
    if (entry->prefix != -1 && entry->prefix < 1) abort();
    if (!ipv6 && entry->prefix != -1 &&
        hvx_mask_prefix(entry->mask) != std::min(entry->prefix, 32)) {
      abort();
    }
    const std::string key = std::string("State:/Network/Service/S/") + (ipv6 ? "IPv6" : "IPv4");
    HVJSON route = {{"DestinationAddress", entry->network}};
    if (ipv6) {
      route["PrefixLength"] = entry->prefix;
    } else {
      route["SubnetMask"] = entry->mask;
    }
    keys[key] = {{"InterfaceName", "utun1"}, {"AdditionalRoutes", {route}}};
  }
  for (const HVXRouteWant& w : hvx_wanted_routes(keys)) {
    if (hvx_network_text(w.family, w.destination, w.prefix) != w.destination) abort();
  }
}

void CheckIncludes(const std::string& input) {
  HVJSON lines = HVJSON::array();
  size_t usable = 0;
  bool zero_network = false;
  for (size_t begin = 0; begin <= input.size();) {
    size_t end = input.find('\n', begin);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(begin, end - begin);
    begin = end + 1;
    lines.push_back(line);
    for (const bool ipv6 : {false, true}) {
      const std::optional<HVXRouteEntry> e = hvx_route_entry_parse(line, ipv6);
      if (!e) continue;
      ++usable;
      if (!ipv6 && e->network == "0.0.0.0") zero_network = true;
    }
    std::string mask;
    if (Dots(HVXRouteConfig::fullNetworkAddressFillMaskAddress(line, mask)) != 3) abort();
    if (Dots(mask) != 3) abort();
  }
  const HVJSON options = {{"route_includes4", lines}, {"route_includes6", lines}};
  // A full tunnel needs an include of the network 0.0.0.0.
  if (HVXUTUNShell::isSetInetBlockingRouteWithOptions(options) && !zero_network) abort();
  // With an empty table every usable include is missing.
  if (hvx_manual_routes_plan(options, {}, {}).size() != usable) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    hvx_syslog_set_sink([](const std::string&) {});
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckEntry(text);
  CheckIncludes(text);
  return 0;
}
