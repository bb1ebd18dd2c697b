// fuzz-link: hv_core_engine
// The answers of the IP-information services as the diagnostics read them: the first byte picks
// the service, the rest is its body. Nothing may crash, and a service that names an address
// names it as a non-empty text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/engine/cmd/hv_tools_module.h"
#include "core/runtime/hv_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    g_hv_log_level.store(HV_LOG_OFF);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const auto service = static_cast<HVIPInfoService>(data[0] % HV_IPINFO_SERVICES);
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  HVJSONObject out;
  if (hv_tools_read_ipinfo(service, body, out) && service != HV_IPINFO_ADDRESS_DETAIL) {
    const auto it = out.find("public_ip");
    if (it == out.end() || !it->second.is_string() ||
        it->second.get_ref<const std::string&>().empty()) {
      std::abort();
    }
  }
  return 0;
}
