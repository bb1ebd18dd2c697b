/*
 * Serves one JSON-RPC request through the text command interpreter. The envelope members are
 * echoed, the params are serialised and run through Execute, and the reply text is parsed back
 * into "result", with "_errcode" and "_errmsg" copied into an "error" member.
 */
#include <string>

#include "core/engine/cmd/hv_cmd_parser.h"
#include "core/runtime/hv_json.h"

namespace {

void CopyMember(const HVJSON& request, const char* key, HVJSONObject& reply) {
  const HVJSON* value = hv_json_find(request, key);
  // An absent member is echoed as null, so jsonrpc, method and id always appear in the reply.
  reply[key] = value != nullptr ? *value : HVJSON();
}

}  // namespace

void HVCmdParser::ExecuteJsonRpc(const HVJSON& request, HVJSONObject& reply) {
  CopyMember(request, "jsonrpc", reply);
  CopyMember(request, "method", reply);
  CopyMember(request, "id", reply);
  std::string method = hv_json_get_str(request, "method");
  // These two answer raw text, which has no place in the envelope.
  if (method == "get_pac" || method == "message") method.clear();
  const HVJSON* params = hv_json_find(request, "params");
  const std::string params_text = params != nullptr ? hv_json_dump(*params) : "{}";
  std::string out;
  Execute(out, method.c_str(), params_text.c_str());
  HVJSON result;
  std::string error;
  hv_json_parse_text(result, out, error);
  // Output that does not parse to an object becomes an empty result.
  if (!result.is_object()) result = HVJSONObject();
  reply["result"] = result;
  const HVJSON* code = hv_json_find(result, "_errcode");
  if (code == nullptr) return;
  HVJSONObject failure;
  failure["code"] = *code;
  if (const HVJSON* message = hv_json_find(result, "_errmsg")) failure["message"] = *message;
  reply["error"] = failure;
}
