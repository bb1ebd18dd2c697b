#pragma once
// JSON-RPC 2.0 over the embedded HTTP server: requests whose URI starts with the path prefix are
// calls (the body, or for GET the base64 query parameter "jsonbody"), answered with a response
// object, wrapped as JSONP when "callback" names a plain function. Other URIs go to the plain
// HTTP handler.

#include <functional>
#include <string>

#include "core/net/hv_http_server.h"
#include "core/runtime/hv_json.h"

class HVJsonRpcServer : public HVHttpServer {
 public:
  // A null or empty prefix turns JSON-RPC off (at most 127 characters are kept).
  HVJsonRpcServer(const char* path_prefix, uint16_t port, uint16_t extra_port_low,
                  uint16_t extra_port_high);

  int OnHttpRequest(HVHttpdTask* task, const uint8_t* body, size_t length) override;
  // Negative: no such method.
  virtual int OnJsonRpcCall(HVHttpdTask* task, const char* method, const HVJSON& params,
                            HVJSONObject& result, HVJSONObject& error);

  std::function<int(const std::string&, const HVJSON&, HVJSONObject&, HVJSONObject&)>
      method_handler;
  std::function<int(HVHttpdTask*, const std::string&, const HVJSON&, HVJSONObject&, HVJSONObject&)>
      task_method_handler;
  char path_prefix[128] = {};
};

// True when a JSONP callback name is safe to echo: [A-Za-z0-9_$.]{1,64}.
bool hv_jsonrpc_callback_ok(const std::string& name);
