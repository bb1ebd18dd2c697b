// fuzz-link: hv_core_engine
// The gateway's user data as the session takes it: services, host pairs, the split-DNS policy,
// blocking exclusions and the login JSON, then every query and the proxy script. Nothing may
// crash, every query answers from the tables just built, and the script's list lines never
// end their strings early (each entry's quotes are balanced after escaping).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/engine/session/hv_session.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"
#include "core/runtime/hv_log.h"

namespace {

// Counts unescaped single quotes in a list line; a well-formed line has an even number.
bool BalancedQuotes(const std::string& script, const char* prefix) {
  const size_t at = script.find(prefix);
  if (at == std::string::npos) return false;
  const size_t end = script.find('\n', at);
  int quotes = 0;
  for (size_t i = at; i < end; ++i) {
    if (script[i] == '\\') {
      ++i;
    } else if (script[i] == '\'') {
      ++quotes;
    }
  }
  return quotes % 2 == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    g_hv_log_level.store(HV_LOG_OFF);
    return true;
  }();
  (void)quiet;
  if (size > 65536) return 0;
  HVJSON user;
  std::string error;
  if (!hv_json_parse_text(user, std::string_view(reinterpret_cast<const char*>(data), size),
                          error)) {
    return 0;
  }
  HVSession session;
  session.SetVpnServer(hv_json_get_str(user, "vpn_host").c_str(), 443,
                       hv_json_get_str(user, "vpn_sni").c_str());
  HVByteBuffer login;
  const std::string login_text = hv_json_get_str(user, "login_json");
  hv_base64_encode(login, login_text.data(), login_text.size());
  session.SetOnlineUserInfo(hv_json_get_uint(user, "uid", 1) | 1, hv_json_get_int(user, "eid"), "",
                            hv_json_get_str(user, "username").c_str(),
                            hv_json_get_str(user, "ticket").c_str(), 1, login.CStr());
  if (hv_json_get_int(user, "inet_blocking_enable") != 0) {
    session.SetFlags(HV_SESSION_FLAG_INET_BLOCKING);
  }
  session.SetServiceList(hv_json_get_arr(user, "service").get_ref<const HVJSONArray&>(),
                         hv_json_get_uint(user, "eid"));
  for (const HVJSON& item : hv_json_get_arr(user, "hosts")) {
    const std::string text = item.is_string() ? item.get_ref<const std::string&>() : "";
    const size_t blank = text.find(' ');
    const std::string ip = blank == std::string::npos ? text : text.substr(0, blank);
    const std::string host = blank == std::string::npos ? text : text.substr(blank + 1);
    session.PutIPHostPair(ip.c_str(), host.c_str());
  }
  session.SetPolicy(hv_json_get_obj(user, "policy"));
  session.SetBlockingExcludes(hv_json_get_str(user, "inet_blocking_excludes").c_str());
  session.AddBypassAddresses(hv_json_get_str(user, "bypass").c_str());
  session.SetAuthExtra(user);

  HVServiceTablePtr table = session.Services();
  for (const HV_SESSION_SERVICE& s : table->Records()) {
    for (uint32_t i = 0; i < s.ipv4.count; ++i) {
      HV_PEER_ADDR dst{};
      dst.ip.family = AF_INET;
      dst.ip.addr.ipv4 = s.ipv4.ranges[i].start;
      dst.port = s.ports.count > 0 ? s.ports.ranges[0].from : 80;
      const uint32_t id = session.QueryServiceIdByAddress(dst);
      if (id != 0 && id != HV_SVCID_BLOCKED && session.FindService(id) == nullptr) abort();
    }
    HV_PEER_ADDR zero{};
    session.QueryServiceIdByDest(s.name.c_str(), 80, &zero);
    session.QueryServiceIdByHostname(s.name.c_str(), 443, nullptr);
    HVTLVMsgPacket packet(512);
    session.BuildProxyAuthRequest(packet, s.id, zero, s.name.c_str());
  }
  session.PolicyHosts().MatchHost(hv_json_get_str(user, "query").c_str(), nullptr);
  session.BuildPacScript();
  const std::string script = session.PacScript();
  for (const char* line : {"var DIRECT_LIST", "var PROXY_LIST", "var EXCLUDE_LIST"}) {
    if (!BalancedQuotes(script, line)) abort();
  }
  session.Dump();
  return 0;
}
