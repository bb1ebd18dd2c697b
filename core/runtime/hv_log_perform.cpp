// The core command "sys_log_perform", apart from the logger itself so that programs which only
// log do not link the JSON layer.
#include <strings.h>

#include <string>
#include <type_traits>

#include "core/runtime/hv_json.h"
#include "core/runtime/hv_log.h"

static_assert(std::is_same_v<HVLogJSON, HVJSON>);
static_assert(std::is_same_v<HVLogJSONObject, HVJSONObject>);

bool HVLogging::Perform(const HVLogJSON& params, HVLogJSONObject& result) {
  HVLogging* logger = Instance();
  if (logger == nullptr) return false;
  const std::string action = hv_json_get_str(params, "action", "");
  if (strcasecmp(action.c_str(), "flush") != 0) return false;
  const uint64_t now = Now();
  if (!logger->WriteFile(now)) return false;
  logger->last_flush_.store(now);
  result["filepath"] = logger->Path();
  return true;
}
