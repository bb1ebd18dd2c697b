// The route configuration's view of the main routing table: route items, their index maps, the
// digest of an interface's rows, and the interface-change detector it may hold.
#include <cstring>

#include "client/kits/hv_string_kit.h"
#include "helper/netconfig/hvx_netif_detector.h"
#include "helper/netconfig/hvx_route_config.h"
#include "helper/netconfig/hvx_syslog.h"

namespace {

// Rows of the interfaces the filter selects; empty (logged) when the table cannot be read.
std::vector<HVXRouteRow> SelectedRows(const std::string& filter, bool hosts6) {
  // The rows come from hvx_route_read_rows with hosts6 passed through; on a read error the caller
  // gets an empty list, the same as when no interface matches, so only the log tells the two
  // apart.
  std::vector<HVXRouteRow> rows;
  if (int rc = hvx_route_read_rows(hosts6, &rows); rc != 0) {
    hvx_syslog("[info ][routes]cannot read the routing table:%s", strerror(rc));
    return {};
  }
  std::vector<HVXRouteRow> selected;
  for (HVXRouteRow& row : rows) {
    // Each row whose netif the filter matches is moved out of the local list; rows keep their
    // table order.
    if (hvx_route_netif_matches(filter, row.netif)) selected.push_back(std::move(row));
  }
  return selected;
}

}  // namespace

std::optional<std::vector<HVXRouteConfigRouteItem>> HVXRouteConfig::getRoutesOfNetifName(
    const std::optional<std::string>& filter) {
  // A missing filter gives no list at all. A filter that matches nothing, or a table that cannot
  // be read, gives an empty list.
  if (!filter) return std::nullopt;
  std::vector<HVXRouteConfigRouteItem> items;
  // Only the main table's rows are read here (hosts6 false), and each row is turned into an item
  // in table order.
  for (const HVXRouteRow& row : SelectedRows(*filter, false)) items.push_back(row.item());
  return items;
}

std::string HVXRouteConfig::fullNetworkAddress(const std::string& network) {
  return hvx_route_four_parts(network, 127, nullptr);
}

std::string HVXRouteConfig::fullNetworkAddressFillMaskAddress(const std::string& network,
                                                              std::string& mask) {
  return hvx_route_four_parts(network, 127, &mask);
}

void HVXRouteConfig::generateNetworkDictMaskDictRoutes(
    HVXRouteNetworkMap& networks, HVXRouteMaskMap& masks,
    const std::vector<HVXRouteConfigRouteItem>& routes) {
  // Indexes are positions in routes written as decimal text, starting at "0" on every call.
  size_t k = 0;
  for (const HVXRouteConfigRouteItem& item : routes) {
    const std::string index = std::to_string(k++);
    // A network that appears more than once collects every index. For example, routes
    // (n1,m1),(n1,m2) give networks {n1: ["0","1"]} and masks {"0": m1, "1": m2}.
    networks[item.network].push_back(index);
    masks[index] = item.mask;
  }
}

void HVXRouteConfig::generateNetworkDictMaskDictUnderlyArrRoutes(
    HVXRouteNetworkMap& networks, HVXRouteMaskMap& masks, std::vector<std::string>& interfaces,
    const std::vector<HVXRouteConfigRouteItem>& routes) {
  generateNetworkDictMaskDictRoutes(networks, masks, routes);
  // Interfaces are appended in the same order as the indexes, so when the vector starts empty,
  // interfaces[i] belongs to index "i".
  for (const HVXRouteConfigRouteItem& item : routes) interfaces.push_back(item.underlying);
}

bool HVXRouteConfig::findNetworkMaskNetworkDictMaskDict(const std::string& network,
                                                        const std::string& mask,
                                                        const HVXRouteNetworkMap& networks,
                                                        const HVXRouteMaskMap& masks) {
  // An empty network or mask is never looked up and always answers false.
  if (network.empty() || mask.empty()) return false;
  return hvx_route_index_has(networks, masks, network, mask);
}

bool HVXRouteConfig::findNetworkMaskInRoutes(const std::string& network, const std::string& mask,
                                             const std::vector<HVXRouteConfigRouteItem>& routes) {
  if (network.empty() || mask.empty()) return false;
  // This is a linear scan that needs both fields to match the same item exactly as text.
  for (const HVXRouteConfigRouteItem& item : routes) {
    if (item.network == network && item.mask == mask) return true;
  }
  return false;
}

bool HVXRouteConfig::findNetworkPrefixLengthInRoutes(
    const std::string& network, const std::string& prefix_length,
    const std::vector<HVXRouteConfigRouteItem>& routes) {
  return findNetworkMaskInRoutes(network, prefix_length, routes);
}

std::string HVXRouteConfig::generateRoutesSha1OfUtunName(const std::optional<std::string>& name) {
  // A missing name gives an empty string, not the digest of empty input.
  if (!name) return "";
  std::string destinations;
  // Destinations are joined with no separator, in table order, so reordering the rows changes the
  // digest.
  for (const HVXRouteRow& row : SelectedRows(*name, false)) destinations += row.destination();
  return HVStringKit::sha1String(destinations);
}

void HVXRouteConfig::startNetifDetect() {
  // The call is idempotent: once a detector exists, even one that stopNetifDetect has stopped, no
  // new detector is made and startDetect is not called again.
  if (detector_) return;
  detector_ = std::make_unique<HVXNetifDetector>();
  detector_->startDetect();
}

void HVXRouteConfig::stopNetifDetect() {
  if (detector_) detector_->stopDetect();
}

std::optional<std::vector<std::string>> HVXRouteConfig::allNetworkService() const {
  // There is no answer until startNetifDetect has made a detector. After stopNetifDetect the
  // detector is still asked.
  if (!detector_) return std::nullopt;
  return detector_->allNetworkService();
}
