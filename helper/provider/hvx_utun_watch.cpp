// The device's 1-second tick: the device's addresses, the primary network, the tunnel's DNS
// servers in the primary service, and the route watchdog.
#include "helper/netconfig/hvx_route_config.h"
#include "helper/netconfig/hvx_syslog.h"
#include "helper/netconfig/hvx_utun_shell.h"
#include "helper/provider/hvx_utun_interface.h"

namespace {

constexpr const char* kInterfaceClass = "HVXUTUNInterface";
// Seconds of wall-clock time between two route checks.
constexpr double kRouteCheckInterval = 3;

}  // namespace

void HVXUTUNInterface::statusTick() {
  if (!checkStatus()) {
    hvx_syslog("[info ][%s %s]UTUN status error", kInterfaceClass, "startTunnelSource");
    down(nullptr);
    if (delegate_ != nullptr) delegate_->utunInterfaceHandleEvent(*this, kEventDead);
    return;
  }
  if (underlyingChanged()) {
    down(nullptr);
    if (delegate_ != nullptr) delegate_->utunInterfaceHandleEvent(*this, kEventDead);
    return;
  }
  checkGrobalDNS();
  const double now = wall_clock_();
  if (last_check_time_ == 0) {
    last_check_time_ = now;
    return;
  }
  // A clock set back checks at once rather than waiting for it to catch up.
  const double passed = now - last_check_time_;
  if (passed <= kRouteCheckInterval && passed >= 0) return;
  last_check_time_ = now;
  if (is_processing_route_change_) return;
  is_processing_route_change_ = true;
  checkRoutesChanged();
  is_processing_route_change_ = false;
}

bool HVXUTUNInterface::checkStatus() {
  if (!name_ || name_->empty()) return false;
  return HVXUTUNShell::checkUTUN(*name_);
}

bool HVXUTUNInterface::underlyingChanged() {
  const HVJSON underlying = HVXUTUNShell::getUnderlying();
  const std::string now = hv_json_get_string(hv_json_get_obj(underlying, "IPv4"), "serviceid") +
                          hv_json_get_string(hv_json_get_obj(underlying, "IPv6"), "serviceid");
  if (now == global_primary_) return false;
  hvx_syslog("[info ][%s %s]Underlying network changed '%s' -> '%s'", kInterfaceClass,
             "underlyingChanged", global_primary_.c_str(), now.c_str());
  return true;
}

void HVXUTUNInterface::checkGrobalDNS() {
  if (!global_dns_currents_.is_array() || global_dns_currents_.empty()) return;
  const HVJSON added = HVXUTUNShell::checkAndAlterGlobalDNS(global_dns_currents_);
  if (!added.is_object() || added.empty()) return;
  // The held record keeps every server still in the system, so that teardown removes them all.
  global_dns_alters_ = HVXUTUNShell::mergeDNSRecord(global_dns_alters_, added);
}

bool HVXUTUNInterface::findRouteInRoutes(const HVXRouteConfigRouteItem& route,
                                         const std::vector<HVXRouteConfigRouteItem>& routes) {
  return HVXRouteConfig::findNetworkMaskInRoutes(route.network, route.mask, routes);
}

void HVXUTUNInterface::checkRoutesChanged() {
  bool changed = false;
  if (inet_block_type_ == 0) {
    inet_block_type_ =
        HVXUTUNShell::isSetInetBlockingRouteWithOptions(route_config_info_.options) ? 1 : 2;
  }
  if (inet_block_type_ == 1) {
    if (!global_routes_) {
      global_routes_ = HVXRouteConfig::getRoutesOfNetifName("en").value_or(
          std::vector<HVXRouteConfigRouteItem>());
    } else {
      // A physical route that came after bring-up would pull traffic past the full tunnel.
      changed = HVXUTUNShell::pruneEnRoutesNotInSnapshot(*global_routes_);
    }
  }
  if (!changed && name_) changed = HVXUTUNShell::checkRoutesChangedOfUtunName(*name_);
  if (changed && name_) {
    HVXUTUNShell::resetRoutesWithVPNOptionsIpv4Ipv6Underlying(
        *name_, route_config_info_.options, route_config_info_.ipaddr4, route_config_info_.ipaddr6,
        route_config_info_.underlying);
  }
}
