#pragma once
// The command interpreter's entry: a command name and its JSON parameters in, a reply text and
// a result code out. Every reply is a JSON object ending with "_errcode" and "errcode" (the
// code as decimal text); an unknown command answers -32601 "Method not found".

#include <string>

#include "core/runtime/hv_json.h"

class HVCmdParser {
 public:
  // Runs one command on the caller's thread; params null means "{}".
  static int Execute(std::string& out, const char* name, const char* params);
  // The JSON-RPC 2.0 envelope around one command: "jsonrpc", "method" and "id" copied (null
  // when missing), "result" the command's reply object, and "error" {"code": its "_errcode"
  // text, "message": its "_errmsg" when there is one} for every reply that carries a code.
  // "get_pac" and "message" are not reachable this way.
  static void ExecuteJsonRpc(const HVJSON& request, HVJSONObject& reply);
};
