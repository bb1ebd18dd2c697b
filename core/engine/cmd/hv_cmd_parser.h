#pragma once
// The command interpreter: a command name and its JSON parameters in, a reply text and a result
// code out. One HVCmdParser is one command; it lives on the stack of the entry that runs it.
//
// Replies are JSON objects that end with "_errcode" and "errcode" (the code as decimal text);
// an unknown name answers -32601 "Method not found", and a "session_" name without a session
// 0x02000404. "get_pac" answers the bare proxy script and "message" the gateway's reply text.
// Parameters are read leniently: JSON that does not parse reads as "{}".
//
// Threads: the interpreter has no lock of its own and runs on its caller's thread - the
// application's (HVExeCmd) or the core thread ("/_inner/control/", "JRPC"). Commands that wait
// for a gateway or a network probe refuse the core thread, which would wait for itself.

#include <cstdint>
#include <string>

#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_json.h"

// Result codes the interpreter itself answers.
enum : int32_t {
  HV_CMD_METHOD_NOT_FOUND = -32601,
  HV_CMD_NO_SESSION = 0x02000404,
  HV_CMD_LOCAL_ERROR = 0x0FFFFFFF,
};

class HVCmdParser {
 public:
  using Handler = void (HVCmdParser::*)(const HVJSON& params, HVJSONObject& result);

  // name is kept with at most 31 characters; null params mean "{}".
  HVCmdParser(const char* name, const char* params);

  // Builds a parser and runs it on the caller's thread; the reply text goes to out.
  static int Execute(std::string& out, const char* name, const char* params);
  // The JSON-RPC 2.0 envelope around one command: "jsonrpc", "method" and "id" copied (null
  // when missing), "result" the command's reply object, and "error" {"code": its "_errcode"
  // text, "message": its "_errmsg" when there is one} for every reply that carries a code.
  // "get_pac" and "message" are not reachable this way.
  static void ExecuteJsonRpc(const HVJSON& request, HVJSONObject& reply);

  // Parses the parameters, runs the command and writes the reply text; returns the code.
  int Run(std::string& out);
  // The command table: leaves the code in `result` and the reply keys in the object.
  void Dispatch(const HVJSON& params, HVJSONObject& result);

  const char* Method() const { return method; }
  int32_t Result() const { return result; }

  // --- Handlers, one per command (the table in hv_cmd_parser.cpp names them).
  void GetPac(const HVJSON& params, std::string& out);   // the bare script
  void Message(const HVJSON& params, std::string& out);  // the gateway's reply text
  void GetPort(const HVJSON& params, HVJSONObject& result);
  void GetDebug(const HVJSON& params, HVJSONObject& result);
  void SystemLogPerform(const HVJSON& params, HVJSONObject& result);
  void SystemSetInfo(const HVJSON& params, HVJSONObject& result);
  void SystemGetError(const HVJSON& params, HVJSONObject& result);
  void SystemGetErrorMessages(const HVJSON& params, HVJSONObject& result);
  void SystemUpgradeErrorMessages(const HVJSON& params, HVJSONObject& result);
  void SystemGetHook(const HVJSON& params, HVJSONObject& result);
  void SystemDropTunnel(const HVJSON& params, HVJSONObject& result);
  void SystemSetSslTimeout(const HVJSON& params, HVJSONObject& result);
  void SystemSetSslSmx(const HVJSON& params, HVJSONObject& result);
  void SystemSslSignCert(const HVJSON& params, HVJSONObject& result);
  void SystemSslExtractPfx(const HVJSON& params, HVJSONObject& result);
  void SystemSslReadKey(const HVJSON& params, HVJSONObject& result);
  void SystemSetLanguage(const HVJSON& params, HVJSONObject& result);
  void SystemSetOem(const HVJSON& params, HVJSONObject& result);
  void SessionSetVpn(const HVJSON& params, HVJSONObject& result);
  void SessionGetVpn(const HVJSON& params, HVJSONObject& result);
  void SessionSetUserdata(const HVJSON& params, HVJSONObject& result);
  void SessionSetAuthExtra(const HVJSON& params, HVJSONObject& result);
  void SessionSetBypass(const HVJSON& params, HVJSONObject& result);
  void SessionSetTunnel(const HVJSON& params, HVJSONObject& result);
  void SessionGetWhoami(const HVJSON& params, HVJSONObject& result);
  void SessionQueryFlow(const HVJSON& params, HVJSONObject& result);
  void SessionSetNcdata(const HVJSON& params, HVJSONObject& result);
  void SessionLoginRenew(const HVJSON& params, HVJSONObject& result);
  void SessionGetUserinfo(const HVJSON& params, HVJSONObject& result);
  void SessionGetSvchost(const HVJSON& params, HVJSONObject& result);
  // The proxy options of a login's user data ("proxy_option").
  void SessionSetProxyOption(const HVJSON& params);
  void SmailGetProxy(const HVJSON& params, HVJSONObject& result);
  void SSLCertificateSet(const HVJSON& params, HVJSONObject& result);
  void SSLFingerprintPut(const HVJSON& params, HVJSONObject& result);
  void TunnelSetOption(const HVJSON& params, HVJSONObject& result);
  void VspaceCryptFile(const HVJSON& params, HVJSONObject& result);
  void VspaceCryptBuffer(const HVJSON& params, HVJSONObject& result);
  void Accept(const HVJSON& params, HVJSONObject& result);  // the accepted no-op commands
  void IdentityModule(const HVJSON& params, HVJSONObject& result);
  void ToolsModule(const HVJSON& params, HVJSONObject& result);
  void ToolsProbeConnect(const HVJSON& params, HVJSONObject& result);
  void LogSetLevel(const HVJSON& params, HVJSONObject& result);

  // The console log threshold as the log-level commands report it: "log_level" and
  // "log_level_name".
  static void PutLogLevel(HVJSONObject& result);

 private:
  // Sets result and, for a refusal, "_errmsg"; logs the refusal.
  void RefuseOnCoreThread(HVJSONObject& reply);
  // The tables, policy and pairs of a login's user data, and the reply.
  void SessionSetUserdataTables(const HVJSON& params, uint32_t eid, HVJSONObject& result);

  char method[32];
  HVByteBuffer params;
  int32_t result = 0;
  char scratch[64];
  bool bare_reply_ = false;  // the handler's reply goes out without the two codes
};
