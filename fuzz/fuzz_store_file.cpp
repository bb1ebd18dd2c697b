// fuzz-link: hv_helper_netconfig
// store.json is read back by a later helper, by "restoresysdns" and by the keeper: whatever the
// file holds, the state read is well formed, dumps to text that reads back as the same state,
// and the routes and DNS plan it yields pass the checks.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helper/netconfig/hvx_applier.h"
#include "helper/netconfig/hvx_net_checks.h"
#include "helper/netconfig/hvx_store_file.h"
#include "helper/netconfig/hvx_syslog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    hvx_syslog_set_sink([](const std::string&) {});
    return true;
  }();
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const HVJSON state = HVXStoreFile::parse(text);
  if (!state.is_object() || !state["keys"].is_object() || !state["dns_appends"].is_object() ||
      !state["resolved_links"].is_array()) {
    abort();
  }
  if (HVXStoreFile::parse(hv_json_dump(state)) != state) abort();

  for (const HVXRouteWant& w : hvx_wanted_routes(state["keys"])) {
    if (!hvx_valid_ifname(w.ifname) ||
        hvx_network_text(w.family, w.destination, w.prefix) != w.destination) {
      abort();
    }
  }
  const HVXDNSPlan plan = hvx_wanted_dns(state);
  if (!plan.link.empty() && !hvx_valid_ifname(plan.link)) abort();
  for (const std::string& s : plan.servers) {
    if (hvx_ip_family(s) == 0) abort();
  }
  for (const std::string& d : plan.domains) {
    if (!hvx_valid_domain(d)) abort();
  }
  return 0;
}
