// The interpreter's entries, its command table and the commands that live in the dispatcher:
// the module prefixes, the log-level family and the accepted no-op names.

#include "core/engine/cmd/hv_cmd_parser.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "core/engine/cmd/hv_cmd_identity.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/session/hv_session.h"
#include "core/net/hv_net_dns.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_string.h"

namespace {

// One row of the command table: an exact name, or a prefix.
struct HV_CMD_ROW {
  // Compared as the whole name, or as a leading part when prefix is set.
  const char* name;
  bool prefix;
  // A member function run on the command's own parser.
  HVCmdParser::Handler handler;
};

// The dispatcher's order. Exact names never overlap, so the order matters only where a prefix
// row could also take an exact name ("tools_probe_connect" before "tools_").
const HV_CMD_ROW kCommandTable[] = {
    // The diagnostics module's connect probe, whose reply carries no codes.
    {"tools_probe_connect", false, &HVCmdParser::ToolsProbeConnect},
    {"get_port", false, &HVCmdParser::GetPort},
    {"get_debug", false, &HVCmdParser::GetDebug},
    {"sys_log_perform", false, &HVCmdParser::SystemLogPerform},
    {"sys_set_info", false, &HVCmdParser::SystemSetInfo},
    {"sys_get_error", false, &HVCmdParser::SystemGetError},
    {"sys_get_error_messages", false, &HVCmdParser::SystemGetErrorMessages},
    {"sys_upgrade_error_messages", false, &HVCmdParser::SystemUpgradeErrorMessages},
    {"sys_get_hook", false, &HVCmdParser::SystemGetHook},
    {"sys_drop_tunnel", false, &HVCmdParser::SystemDropTunnel},
    {"sys_set_ssl_timeout", false, &HVCmdParser::SystemSetSslTimeout},
    {"sys_set_ssl_smx", false, &HVCmdParser::SystemSetSslSmx},
    {"sys_ssl_sign_cert", false, &HVCmdParser::SystemSslSignCert},
    {"sys_ssl_extract_pfx", false, &HVCmdParser::SystemSslExtractPfx},
    {"sys_ssl_read_key", false, &HVCmdParser::SystemSslReadKey},
    {"sys_ssl_key_vendor", false, &HVCmdParser::Accept},
    {"sys_set_language", false, &HVCmdParser::SystemSetLanguage},
    {"sys_set_oem", false, &HVCmdParser::SystemSetOem},
    {"session_set_vpn", false, &HVCmdParser::SessionSetVpn},
    {"session_set_userdata", false, &HVCmdParser::SessionSetUserdata},
    {"session_set_auth_extra", false, &HVCmdParser::SessionSetAuthExtra},
    {"session_set_bypass", false, &HVCmdParser::SessionSetBypass},
    {"session_set_tunnel", false, &HVCmdParser::SessionSetTunnel},
    {"session_get_whoami", false, &HVCmdParser::SessionGetWhoami},
    {"session_query_flow", false, &HVCmdParser::SessionQueryFlow},
    {"session_set_ncdata", false, &HVCmdParser::SessionSetNcdata},
    {"session_vpntun_loaded", false, &HVCmdParser::Accept},
    {"session_login_renew", false, &HVCmdParser::SessionLoginRenew},
    {"session_get_userinfo", false, &HVCmdParser::SessionGetUserinfo},
    {"session_get_svchost", false, &HVCmdParser::SessionGetSvchost},
    {"session_get_vpn", false, &HVCmdParser::SessionGetVpn},
    {"smail_get_proxy", false, &HVCmdParser::SmailGetProxy},
    {"ssl_certificate_set", false, &HVCmdParser::SSLCertificateSet},
    {"ssl_fingerprint_put", false, &HVCmdParser::SSLFingerprintPut},
    {"tunnel_set_option", false, &HVCmdParser::TunnelSetOption},
    {"vspace_crypt_file", false, &HVCmdParser::VspaceCryptFile},
    {"vspace_crypt_buffer", false, &HVCmdParser::VspaceCryptBuffer},
    {"vspace_erase", false, &HVCmdParser::Accept},
    {"orvkey_", true, &HVCmdParser::IdentityModule},
    {"token_", true, &HVCmdParser::IdentityModule},
    {"tools_", true, &HVCmdParser::ToolsModule},
    {"agent_start", false, &HVCmdParser::Accept},
    {"log_set_", true, &HVCmdParser::LogSetLevel},
    {"test_morvald", false, &HVCmdParser::Accept},
};

bool RowMatches(const HV_CMD_ROW& row, const char* name) {
  // A prefix row also matches the bare prefix itself, so "log_set_" alone reaches LogSetLevel with
  // an empty level word.
  if (row.prefix) return strncmp(name, row.name, strlen(row.name)) == 0;
  return strcmp(name, row.name) == 0;
}

// An absent member is copied as null, so the envelope always has jsonrpc, method and id.
void CopyMember(const HVJSON& request, const char* key, HVJSONObject& reply) {
  const HVJSON* value = hv_json_find(request, key);
  reply[key] = value != nullptr ? *value : HVJSON();
}

}  // namespace

HVCmdParser::HVCmdParser(const char* name, const char* text) {
  // snprintf copies the name into the fixed method buffer, so a longer name is cut to fit and
  // always ends in a terminator; null becomes empty.
  std::snprintf(method, sizeof(method), "%s", name != nullptr ? name : "");
  // Null parameters become "{}", the empty object.
  params.AssignString(text != nullptr ? text : "{}");
  std::memset(scratch, 0, sizeof(scratch));
}

// Each call builds a fresh parser on the stack, so scratch and the reply state start anew for
// every command.
int HVCmdParser::Execute(std::string& out, const char* name, const char* params) {
  HVCmdParser cmd(name, params);
  return cmd.Run(out);
}

int HVCmdParser::Run(std::string& out) {
  HVJSON json;
  std::string error;
  // Parameters that do not parse stay null: every read then takes its default.
  hv_json_parse_text(json, std::string_view(params.CStr(), params.Length()), error);
  // get_pac and message write their own raw text into out and bypass Dispatch, so no code fields
  // are added to their output.
  if (strcmp(method, "get_pac") == 0) {
    GetPac(json, out);
  } else if (strcmp(method, "message") == 0) {
    Message(json, out);
  } else {
    HVJSONObject reply;
    Dispatch(json, reply);
    // Every other command answers with the JSON text of its reply object.
    out = hv_json_dump(HVJSON(std::move(reply)));
  }
  // Replies may carry tickets, codes and decrypted data: only the name and the code are logged.
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[control] Executed %s: result=%d, reply_len=%ld",
             method, result, static_cast<long>(out.size()));
  // The returned code is the one the handler or Dispatch left in result.
  return result;
}

void HVCmdParser::Dispatch(const HVJSON& json, HVJSONObject& reply) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[control] Execution JSON-RPC: method=%s", method);
  bool bare = false;
  // Every session_ command is refused with HV_CMD_NO_SESSION while no session exists, before the
  // table is searched; the reply still gets its code fields.
  if (hv_str_starts_with(method, "session_") && g_hv_session == nullptr) {
    result = HV_CMD_NO_SESSION;
  } else {
    const HV_CMD_ROW* row = nullptr;
    // The first matching row wins, so table order settles names that a prefix row could also take.
    for (const HV_CMD_ROW& candidate : kCommandTable) {
      if (RowMatches(candidate, method)) {
        row = &candidate;
        break;
      }
    }
    if (row == nullptr) {
      result = HV_CMD_METHOD_NOT_FOUND;
      reply["_errmsg"] = "Method not found";
    } else if (HVTapDock::IsCoreThread()) {
      // The core thread never waits for a lookup: names come from the DNS cache, and a
      // handler hands the ones it missed to the resolver thread.
      HVNetDNS::CacheOnlyScope names;
      (this->*row->handler)(json, reply);
      // The bare flag is read only after the handler has run, so a handler that sets bare_reply_
      // gets no code fields added.
      bare = bare_reply_;
    } else {
      (this->*row->handler)(json, reply);
      bare = bare_reply_;
    }
  }
  // Bare replies skip the codes; all others, refusals and unknown names included, get the result
  // code as text under both "_errcode" and "errcode".
  if (bare) return;
  // scratch is a member buffer, reused to hold the code as text.
  std::snprintf(scratch, sizeof(scratch), "%d", result);
  reply["_errcode"] = scratch;
  reply["errcode"] = scratch;
}

// Dispatch runs directly on the params JSON without serialising it, and get_pac or message are not
// special here: they find no table row and answer "Method not found".
void HVCmdParser::ExecuteJsonRpc(const HVJSON& request, HVJSONObject& reply) {
  CopyMember(request, "jsonrpc", reply);
  CopyMember(request, "method", reply);
  CopyMember(request, "id", reply);
  const std::string name = hv_json_get_str(request, "method");
  // The parser is built only for its method name and its code; its params text stays "{}", since
  // Dispatch is handed the JSON itself.
  HVCmdParser cmd(name.c_str(), nullptr);
  const HVJSON* params = hv_json_find(request, "params");
  HVJSONObject result;
  // Missing params give a null JSON, so every read in the handler takes its default.
  cmd.Dispatch(params != nullptr ? *params : HVJSON(), result);
  // Every reply that carries a code gets an "error", also a success ({"code": "0"}).
  HVJSONObject failure;
  // Dispatch adds "_errcode" to every reply that is not bare, so only bare replies end up without
  // an "error" member.
  if (auto code = result.find("_errcode"); code != result.end()) {
    failure["code"] = code->second;
    if (auto text = result.find("_errmsg"); text != result.end()) failure["message"] = text->second;
  }
  reply["result"] = std::move(result);
  if (!failure.empty()) reply["error"] = std::move(failure);
}

// Sets HV_CMD_LOCAL_ERROR and a message for a command that would wait on the network; it does not
// stop the calling handler itself.
void HVCmdParser::RefuseOnCoreThread(HVJSONObject& reply) {
  HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
             "[control] %s refused: it waits for the network and cannot run on the core thread",
             method);
  result = HV_CMD_LOCAL_ERROR;
  reply["_errmsg"] = "Not served on the core thread";
}

// For commands accepted as no-ops: code 0 and no other reply fields.
void HVCmdParser::Accept(const HVJSON&, HVJSONObject&) {
  result = 0;
}

void HVCmdParser::IdentityModule(const HVJSON& json, HVJSONObject& reply) {
  // The acquire load pairs with the release store in hv_cmd_register_identity_runner, so a runner
  // registered on another thread is seen in full.
  HVCmdIdentityRunner runner = g_hv_cmd_identity_runner.load(std::memory_order_acquire);
  if (runner == nullptr) {
    result = HV_CMD_METHOD_NOT_FOUND;
    reply["_errmsg"] = "Method not found";
    return;
  }
  // The runner gets the full method name, prefix included, so both "token_" and "orvkey_" commands
  // reach it under their own names.
  result = runner(this, method, json, reply);
}

void HVCmdParser::PutLogLevel(HVJSONObject& reply) {
  // Reports the level currently in force, both as its number and as its word.
  const int level = g_hv_log_level.load();
  reply["log_level"] = std::to_string(level);
  reply["log_level_name"] = hv_level_word(level);
}

void HVCmdParser::LogSetLevel(const HVJSON&, HVJSONObject& reply) {
  static const struct {
    const char* word;
    int level;
  } kLevels[] = {{"trace", HV_LOG_TRACE},
                 {"all", HV_LOG_TRACE},
                 {"debug", HV_LOG_DEBUG},
                 {"info", HV_LOG_INFO},
                 {"error", HV_LOG_ERROR}};
  // The level word is whatever follows "log_set_"; for example "log_set_debug" gives "debug",
  // compared without case.
  const char* word = method + strlen("log_set_");
  for (const auto& entry : kLevels) {
    // An unknown word changes nothing, and the log line is printed at the newly set level.
    if (strcasecmp(word, entry.word) != 0) continue;
    g_hv_log_level.store(entry.level);
    HVLogPrint(entry.level, HV_LOG_TAG_OPS, "[*****] Set log level to [%s]",
               hv_level_word(entry.level));
    break;
  }
  // "flush" is not a level: it flushes the log and leaves the level as it was.
  if (strcasecmp(word, "flush") == 0) HVLogging::Flush(0);
  // Every log_set_ name succeeds and answers with the level in force, whether its word was known
  // or not.
  result = 0;
  PutLogLevel(reply);
}
