/*
 * Keeps two process-wide tables behind one mutex: route digests keyed by tunnel interface name,
 * and saved route JSON keyed by caller-chosen text. Each table is created by its first write and
 * dropped by reset, so readers can tell "never written" from "no entry for this key".
 */
#include "helper/netconfig/hvx_route_config.h"

#include "helper/netconfig/hvx_netif_detector.h"

namespace {

// Digests live under "HVX_ROUTE_CONFIG_" plus the interface name, so "utun3" is stored as
// "HVX_ROUTE_CONFIG_utun3".
std::string DigestKey(const std::string& name) {
  return "HVX_ROUTE_CONFIG_" + name;
}

}  // namespace

HVXRouteConfig& HVXRouteConfig::getInstance() {
  // The instance is allocated once and never deleted; function-local static initialization makes
  // the first call safe from concurrent threads.
  static HVXRouteConfig* instance = new HVXRouteConfig();  // lives as long as the process
  return *instance;
}

void HVXRouteConfig::setUtunNameIncludesSha1(const std::optional<std::string>& name,
                                             const std::optional<std::string>& sha1) {
  if (!name) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (!utun_sha1_) utun_sha1_.emplace();
  (*utun_sha1_)[DigestKey(*name)] = sha1.value_or("");
}

std::optional<std::string> HVXRouteConfig::getRoutes4Sha1WithUtunName(
    const std::optional<std::string>& name) {
  if (!name) return std::string();
  std::lock_guard<std::mutex> lock(mu_);
  if (!utun_sha1_) return std::string();
  auto it = utun_sha1_->find(DigestKey(*name));
  if (it == utun_sha1_->end()) return std::nullopt;
  return it->second;
}

void HVXRouteConfig::saveRoutesForKey(const std::optional<HVJSON>& value,
                                      const std::optional<std::string>& key) {
  if (!key) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (!saved_routes_) saved_routes_.emplace();
  // A JSON null counts like a missing value and erases the key instead of storing null.
  if (value && !value->is_null()) {
    (*saved_routes_)[*key] = *value;
  } else {
    saved_routes_->erase(*key);
  }
}

std::optional<HVJSON> HVXRouteConfig::getRoutesWithKey(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  if (!saved_routes_) return std::nullopt;
  auto it = saved_routes_->find(*key);
  if (it == saved_routes_->end()) return std::nullopt;
  return it->second;
}

void HVXRouteConfig::reset() {
  std::lock_guard<std::mutex> lock(mu_);
  utun_sha1_.reset();
  saved_routes_.reset();
}
