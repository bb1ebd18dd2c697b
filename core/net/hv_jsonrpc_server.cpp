/*
 * Serves JSON-RPC 2.0 calls over the embedded HTTP server. OnHttpRequest takes the call text from
 * the body or, for GET, from the base64 jsonbody query parameter, parses it, and passes method and
 * params to OnJsonRpcCall, which tries task_method_handler and then method_handler. Parse, shape
 * and dispatch failures become the standard JSON-RPC error codes. Every reply carries jsonrpc and
 * result, plus error when one is set. hv_jsonrpc_callback_ok decides whether the reply is wrapped
 * as JSONP.
 */
#include "core/net/hv_jsonrpc_server.h"

#include <event2/buffer.h>
#include <event2/http.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"
#include "core/runtime/hv_log.h"

// Casting each character to unsigned char keeps isalnum defined for bytes above 127, and such
// bytes fail the test. So "cb" passes, while "a(b" or a 65-character name does not.
bool hv_jsonrpc_callback_ok(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '_' || c == '$' || c == '.';
  });
}

HVJsonRpcServer::HVJsonRpcServer(const char* prefix, uint16_t port, uint16_t extra_port_low,
                                 uint16_t extra_port_high)
    : HVHttpServer(port, extra_port_low, extra_port_high) {
  if (prefix != nullptr) {
    // At most 127 characters are copied; the zero-initialized member keeps the final byte zero, so
    // the prefix is always terminated.
    strncpy(path_prefix, prefix, sizeof(path_prefix) - 1);
  }
}

int HVJsonRpcServer::OnJsonRpcCall(HVHttpdTask* task, const char* method, const HVJSON& params,
                                   HVJSONObject& result, HVJSONObject& error) {
  // The task-aware handler wins when both are set; with neither, -1 turns the reply into a Method
  // not found error.
  if (task_method_handler) return task_method_handler(task, method, params, result, error);
  if (method_handler) return method_handler(method, params, result, error);
  return -1;
}

int HVJsonRpcServer::OnHttpRequest(HVHttpdTask* task, const uint8_t* body, size_t length) {
  if (path_prefix[0] == 0 || task->uri.compare(0, strlen(path_prefix), path_prefix) != 0) {
    return HVHttpServer::OnHttpRequest(task, body, length);
  }
  // A null body yields an empty call rather than reading length bytes.
  std::string call(reinterpret_cast<const char*>(body), body != nullptr ? length : 0);

  std::string callback = hv_httpd_get_param(&task->query, "callback", "");
  if (task->method == EVHTTP_REQ_GET) {
    std::string jsonbody = hv_httpd_get_param(&task->query, "jsonbody", "");
    if (!jsonbody.empty()) {
      HVByteBuffer decoded;
      hv_base64_decode(decoded, jsonbody.c_str(), jsonbody.size());
      call.assign(decoded.CStr(), decoded.Length());
    }
  }
  call.resize(strnlen(call.c_str(), call.size()));  // up to the first zero byte

  HVJSON request;
  std::string parse_error;
  hv_json_parse(request, call.c_str(), parse_error);
  const bool parsed = parse_error.empty();
  // The call's shape only: its values may be passwords, codes, seeds or tokens by any name.
  const std::string shown = parsed ? hv_json_log_text(request, {"jsonrpc", "method", "id"})
                                   : "<" + std::to_string(call.size()) + " bytes, not JSON>";
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[jsonrpc] Received calling: %s", shown.c_str());

  HVJSONObject response;
  HVJSONObject result;
  HVJSONObject error;
  int code = 0;
  std::string message;
  if (!parsed) {
    code = -32700;
    message = parse_error;
  } else {
    std::string method = hv_json_get_str(request, "method", "");
    if (method.empty()) {
      code = -32600;
      message = "Invalid Request";
    } else {
      const HVJSON* params = hv_json_find(request, "params");
      if (params == nullptr || !params->is_object()) {
        code = -32602;
        message = "Invalid params: The params must be an json object";
      } else if (OnJsonRpcCall(task, method.c_str(), *params, result, error) < 0) {
        code = -32601;
        message = "Method not found";
      }
    }
    response["method"] = method;
    const HVJSON* id = hv_json_find(request, "id");
    if (id != nullptr && !id->is_null()) response["id"] = *id;
  }
  response["jsonrpc"] = "2.0";
  // Code and message overwrite those keys in the handler's error object; any other fields the
  // handler set stay.
  if (code != 0) {
    error["code"] = code;
    error["message"] = message;
  }
  // An error from either source empties result, so a handler that returns 0 or more but fills
  // error still produces an error reply; the result key is still sent as an empty object.
  if (!error.empty()) {
    response["error"] = error;
    result.clear();
  }
  response["result"] = result;

  std::string json = hv_json_dump(HVJSON(response));
  std::string content_type = "application/json; charset=UTF-8";
  // Only a plain function name is echoed in front of the reply; anything else gets plain JSON.
  if (hv_jsonrpc_callback_ok(callback)) {
    json = callback + "(" + json + ")";
    content_type = "application/javascript";
  }
  task->SetHeader("Content-type", content_type.c_str());
  evbuffer_add(task->body, json.data(), json.size());
  return 200;
}
