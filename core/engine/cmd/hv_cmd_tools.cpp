// The interpreter's doors to the diagnostics module: the connect probe's own row, whose reply
// carries no codes, and the "tools_" prefix.

#include <cstring>

#include "core/engine/cmd/hv_cmd_parser.h"
#include "core/engine/cmd/hv_tools_module.h"
#include "core/engine/dock/hv_tap_dock.h"

namespace {

// The probes connect through the core port or wait for outside services: on the core thread
// they would wait for the very loop that has to serve them.
bool WaitsForNetwork(const char* name) {
  return strcmp(name, "tools_probe_connect") == 0 || strcmp(name, "tools_probe_ipinfo") == 0;
}

}  // namespace

void HVCmdParser::ToolsProbeConnect(const HVJSON& json, HVJSONObject& reply) {
  if (HVTapDock::IsCoreThread()) {
    RefuseOnCoreThread(reply);
    return;
  }
  HVToolsModule module;
  module.Execute(this, method, json, reply);  // a failed probe shows only as "delay" "0"
  reply["method"] = "trust_tools_probe_connect";
  result = 0;
  bare_reply_ = true;
}

void HVCmdParser::ToolsModule(const HVJSON& json, HVJSONObject& reply) {
  if (WaitsForNetwork(method) && HVTapDock::IsCoreThread()) {
    RefuseOnCoreThread(reply);
    return;
  }
  HVToolsModule module;
  result = module.Execute(this, method, json, reply);
}
