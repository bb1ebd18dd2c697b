// "session_set_userdata": the login (or, with uid 0, the logout) with the whole user data, and
// the proxy options it carries. Texts are kept whole.

#include <string>
#include <vector>

#include "core/engine/cmd/hv_cmd_parser.h"
#include "core/engine/cmd/hv_cmd_resolve.h"
#include "core/engine/cmd/hv_cmd_text.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/hv_oem.h"
#include "core/engine/session/hv_session.h"
#include "core/net/hv_net_dns.h"
#include "core/runtime/hv_log.h"
#include "core/security/hv_smart_key.h"

namespace {

// A session cipher equal to this name turns national TLS on even when no version is given.
constexpr const char* kSmxCipherRsaSm4 = "RSA-SM4-SHA1";
// The TLS kind is stored in the session flags shifted left by 8, so this kind sets 0x400.
constexpr uint16_t kTlsKindSmx = 4;

bool Bit(const HVJSON& json, const char* key) {
  // Only the lowest bit counts: 2 reads as false, 3 as true.
  return (hv_json_get_int(json, key) & 1) != 0;
}

// The internet-blocking exceptions as one address list: "inet_blocking_blacks" when present,
// else "inet_blocking_excludes"; an array's texts each followed by ';'. False for any other
// value.
bool BlockingList(const HVJSON& json, std::string* out) {
  const HVJSON* value = hv_json_find(json, "inet_blocking_blacks");
  // A null "inet_blocking_blacks" counts as absent, so the other key is tried.
  if (value == nullptr || value->is_null()) value = hv_json_find(json, "inet_blocking_excludes");
  const std::string text = value != nullptr ? hv_json_dump(*value) : "null";
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[session] Set the inet_blocking_exceptions: %s",
             text.c_str());
  if (value == nullptr) return false;
  // A text value is taken as it stands, with no ';' added.
  if (const auto* list = value->get_ptr<const std::string*>()) {
    *out = *list;
    return true;
  }
  if (!value->is_array()) return false;
  out->clear();
  // Items that are not text are skipped: ["a","b",1] gives "a;b;", and an empty array gives the
  // empty list and true.
  for (const HVJSON& item : *value) {
    if (const auto* piece = item.get_ptr<const std::string*>()) *out += *piece + ";";
  }
  return true;
}

// The first load-balance gateway's address is kept.
void KeepLoadBalance(HVSession* session, const HVJSON& json) {
  // A missing key, a value that is not an array, or an empty array keeps nothing.
  const HVJSONArray* loads = hv_json_get_arr(json, "loads").get_ptr<const HVJSONArray*>();
  if (loads == nullptr || loads->empty()) return;
  const HVJSON& first = loads->front();
  session->UpdateLoadBalance(hv_json_get_str(first, "host").c_str(),
                             static_cast<uint16_t>(hv_json_get_int(first, "port")));
}

// Every load-balance gateway is bypassed.
void BypassLoads(HVSession* session, const HVJSON& json) {
  for (const HVJSON& item : hv_json_get_arr(json, "loads")) {
    // Only the host is bypassed; the port plays no part.
    session->AddBypassAddresses(hv_json_get_str(item, "host").c_str());
  }
}

void FlushLog() {
  // The core thread writes no file: its dock timer flushes the log within seconds.
  if (!HVTapDock::IsCoreThread()) HVLogging::Flush(0);
}

// On the core thread the load-balance gateway's name came from the DNS cache only. Once the
// resolver thread has it, its address is kept - for the same login only.
void FollowUpNames(const std::vector<std::string>& names, const HVJSON& json) {
  // The uid and login time are taken now so that the late callback can tell whether the same login
  // is still active.
  HVSession* session = g_hv_session;
  const uint32_t uid = session->Uid();
  const uint64_t login_time = session->LoginTime();
  // The request JSON is copied into the callback, so it outlives this command.
  hv_cmd_resolve_then(names, [json, uid, login_time] {
    HVSession* s = g_hv_session;
    // No session, another user, or a new login with another time: the late answer is dropped.
    if (s == nullptr || s->Uid() != uid || s->LoginTime() != login_time) return;
    // The lookup again reads only the DNS cache, which the resolver has filled by now.
    HVNetDNS::CacheOnlyScope again;
    KeepLoadBalance(s, json);
  });
}

}  // namespace

void HVCmdParser::SessionSetProxyOption(const HVJSON& json) {
  HVSession* session = g_hv_session;
  const HVJSON* option = hv_json_find(json, "proxy_option");
  // A missing or non-object "proxy_option" sets neither bits nor credentials here.
  if (option == nullptr || !option->is_object()) return;
  uint8_t bits = 0;
  const bool authenticate = Bit(*option, "authen_enable");
  if (authenticate) bits |= HV_PROXY_OPT_AUTH;
  // "no_bypass" counts only when authentication is on.
  if (authenticate && Bit(*option, "no_bypass")) bits |= HV_PROXY_OPT_NO_BYPASS;
  if (Bit(*option, "no_hook")) bits |= HV_PROXY_OPT_NO_HOOK;
  if (Bit(*option, "no_http")) bits |= HV_PROXY_OPT_NO_HTTP;
  // Authentication always forbids SOCKS4, whose handshake has no password exchange.
  if (authenticate || Bit(*option, "no_socks4")) bits |= HV_PROXY_OPT_NO_SOCKS4;
  if (Bit(*option, "no_socks5")) bits |= HV_PROXY_OPT_NO_SOCKS5;
  session->SetProxyOptions(bits);
  if (!authenticate) return;
  // Kept whole: a long user name or password must still match what the client sends.
  const std::string user = hv_json_get_str(*option, "authen_user");
  const std::string password = hv_json_get_str(*option, "authen_pass");
  // The Basic header is the Base64 of "user:password": user "u" with password "p" gives "Basic
  // dTpw".
  const std::string joined = user + ":" + password;
  session->SetProxyCredentials(user, password,
                               "Basic " + hv_cmd_base64(joined.data(), joined.size()));
}

// Resets login parameters, then either logs out (uid 0) or records the user, connection and policy
// flags before the proxy options and tables; the tables come last because they read the
// INET_BLOCKING and AGENT_MODE flags set here.
void HVCmdParser::SessionSetUserdata(const HVJSON& json, HVJSONObject& reply) {
  HVSession* session = g_hv_session;
  result = 0;
  // Only the low 16 bits name the user: 65536 is a logout, as the gateway's uids expect.
  const uint32_t uid = hv_json_get_uint(json, "uid") & 0xFFFF;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[session] Set online user: uid=%u", uid);
  session->ResetLoginParams();
  if (uid == 0) {
    // A logout clears the user record with zeros and nulls and stops; no flags or tables are
    // touched here.
    session->SetOnlineUserInfo(0, 0, nullptr, nullptr, nullptr, 0, nullptr);
    FlushLog();
    return;
  }
  const std::string oem_name = hv_json_get_str(json, "oem_name");
  const int dns_gateway = hv_json_get_int(json, "dns_gateway");
  // The gateway setting changes only when the low 16 bits are non-zero, and then bit 0 decides: 3
  // turns it on, 2 turns it off, and 0 or 65536 leave it as it was.
  if ((dns_gateway & 0xFFFF) != 0) g_hv_oem.dns_gateway.store((dns_gateway & 1) != 0);
  const uint32_t eid = hv_json_get_uint(json, "eid");
  const std::string username = hv_json_get_str(json, "username");
  const std::string ticket = hv_json_get_str(json, "ticket");
  const std::string login_json = hv_json_get_str(json, "login_json");
  const auto auth_type = static_cast<uint16_t>(hv_json_get_int(json, "auth_type"));
  session->SetOnlineUserInfo(uid, static_cast<int>(eid), oem_name.c_str(), username.c_str(),
                             ticket.c_str(), auth_type, login_json.c_str());
  session->SetFlags(HV_SESSION_FLAG_TUNNEL);
  if (hv_json_get_int(json, "tunnel_block_tlv") != 0) session->SetFlags(HV_SESSION_FLAG_TLV_HEAD);
  const std::string cipher = hv_json_get_str(json, "sslsmx_alg_cipher");
  session->SetSmxAlg(static_cast<uint16_t>(hv_json_get_int(json, "sslsmx_alg_id")), cipher.c_str());
  // "sslsmx_version" falls back to "sslsmx_enable" when absent.
  const int version =
      hv_json_get_int(json, "sslsmx_version", hv_json_get_int(json, "sslsmx_enable"));
  // Only the low 4 bits count, and any non-zero kind becomes 4: version 17 gives 1 and then 4,
  // while version 16 gives 0 unless the cipher is RSA-SM4-SHA1.
  uint16_t kind = static_cast<uint16_t>(version & 0xF);
  if (kind == 0 && session->SmxCipher() == kSmxCipherRsaSm4) kind = kTlsKindSmx;
  if (kind != 0) {
    kind = kTlsKindSmx;
    // The national-cipher setup is reset from the session's cipher alone, with no token container,
    // application or PIN.
    hv_ssl_smx_reset(session->SmxCipher().c_str(), nullptr, nullptr, nullptr);
  }
  // With no kind this shifts in 0 and sets no bit.
  session->SetFlags(static_cast<uint16_t>(kind << 8));
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[session] Set the connection parameters: tunnel_tlv_head=%d, sslsmx_alg_cipher=%s, "
             "sslsmx_version=%d",
             (session->Flags() & HV_SESSION_FLAG_TLV_HEAD) != 0 ? 1 : 0,
             session->SmxCipher().c_str(), session->TlsKind());
  if (hv_json_get_int(json, "inet_blocking_enable") != 0) {
    session->SetFlags(HV_SESSION_FLAG_INET_BLOCKING);
  }
  if (hv_json_get_int(json, "vspace_enable") != 0) session->SetFlags(HV_SESSION_FLAG_VSPACE);
  // Agent mode needs exactly 1; 2 or -1 leave it off.
  if (hv_json_get_int(json, "agent_mode") == 1) session->SetFlags(HV_SESSION_FLAG_AGENT_MODE);
  const uint16_t flags = session->Flags();
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[session] Set the policy: inet_blocking=%d, "
             "vspace_enable=%d",
             (flags & HV_SESSION_FLAG_INET_BLOCKING) != 0 ? 1 : 0,
             (flags & HV_SESSION_FLAG_VSPACE) != 0 ? 1 : 0);
  SessionSetProxyOption(json);
  SessionSetUserdataTables(json, eid, reply);
}

void HVCmdParser::SessionSetUserdataTables(const HVJSON& json, uint32_t eid, HVJSONObject& reply) {
  HVSession* session = g_hv_session;
  const HVJSON& services = hv_json_get_arr(json, "service");
  // The service list is recorded together with the enterprise id.
  session->SetServiceList(*services.get_ptr<const HVJSONArray*>(), eid);
  for (const HVJSON& item : hv_json_get_arr(json, "hosts")) {
    // A non-text counts as the empty text, and an empty item empties the pairs recorded so far.
    const auto* item_text = item.get_ptr<const std::string*>();
    const std::string text = item_text != nullptr ? *item_text : std::string();
    const size_t blank = text.find(' ');
    const std::string ip = blank == std::string::npos ? text : text.substr(0, blank);
    const std::string host = blank == std::string::npos ? text : text.substr(blank + 1);
    session->PutIPHostPair(ip.c_str(), host.c_str());
  }
  session->SetPolicy(hv_json_get_obj(json, "policy"));
  std::string exceptions;
  // The exception list is set only when blocking is on and BlockingList accepted the value.
  if ((session->Flags() & HV_SESSION_FLAG_INET_BLOCKING) != 0 && BlockingList(json, &exceptions)) {
    session->SetBlockingExcludes(exceptions.c_str());
  }
  session->ClearFlags(HV_SESSION_FLAG_VSPACE);
  // Load balancing is off for a non-zero enterprise id, a positive "loadbalance_disable" or agent
  // mode; otherwise the first gateway is kept and every gateway is bypassed.
  if (eid != 0 || hv_json_get_int(json, "loadbalance_disable") > 0 ||
      (session->Flags() & HV_SESSION_FLAG_AGENT_MODE) != 0) {
    session->ClearFlags(HV_SESSION_FLAG_LOAD_BALANCE);
  } else {
    session->SetFlags(HV_SESSION_FLAG_LOAD_BALANCE);
    KeepLoadBalance(session, json);
    BypassLoads(session, json);
  }
  // The heartbeat starts soon after a login rather than a whole interval later.
  HVTapDock::RearmHeartbeat(true);
  // The PAC script is built after the policy, blocking list and bypass addresses are in place, so
  // it sees them all.
  session->BuildPacScript();
  if (hv_json_get_int(json, "smail_mapping") == 1) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "smail_mapping enabled");
    // The mapping is posted to the dock as an action rather than done in this call.
    HVTapDock::PostAction(HV_DOCK_ACTION_SMAIL_MAPPING, nullptr, 0);
  }
  std::vector<HVJSON> pairs;
  session->GetIPHostPairs(pairs);
  // The reply returns the pairs the session recorded, after any clearing by empty items.
  reply["hosts"] = HVJSONArray(pairs.begin(), pairs.end());
  session->Dump();
  // Names that the cache-only scope of this command could not answer are resolved later; Current()
  // is null when no such scope is active.
  HVNetDNS::CacheOnlyScope* names = HVNetDNS::CacheOnlyScope::Current();
  if (names != nullptr && !names->Misses().empty()) FollowUpNames(names->Misses(), json);
  FlushLog();
}
