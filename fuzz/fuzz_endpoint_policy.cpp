// fuzz-link: hv_app_control_login
// Any endpoint policy the gateway sends: the tree built from its JSON is weighed against a fixed
// process listing without a fault, and the answer is a pass or a failure text.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/control/login/hvx_endpoint.h"
#include "core/runtime/hv_json.h"
#include "core/runtime/hv_log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_hv_log_level.store(HV_LOG_OFF + 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HVJSON json;
  std::string error;
  hv_json_parse_text(json, std::string_view(reinterpret_cast<const char*>(data), size), error);
  const std::shared_ptr<HVEDRPolicyGroup> group = HVEDRPolicyGroup::policyGroupWithDict(json);
  if (!group) abort();
  // The listing is fixed so that a run depends on the input only.
  HVXEndpoint checker(group);
  checker.runingApps = {"/bin/sh", "sleep", "/usr/bin/env", ""};
  for (const auto& policy : group->policies) {
    if (policy) (void)checker.detectPolicy(*policy);
  }
  return 0;
}
