#include "core/engine/cmd/hv_cmd_parser.h"

#include "core/runtime/hv_json.h"
#include "core/runtime/hv_string.h"

namespace {

constexpr int kMethodNotFound = -32601;

}  // namespace

int HVCmdParser::Execute(std::string& out, const char* name, const char* params) {
  (void)name;
  (void)params;
  // No command is known yet: every name is answered as unknown.
  HVJSONObject reply;
  const std::string code = hv_itoa(kMethodNotFound, nullptr, 10);
  reply["_errmsg"] = "Method not found";
  reply["_errcode"] = code;
  reply["errcode"] = code;
  out = hv_json_dump(HVJSON(reply));
  return kMethodNotFound;
}
