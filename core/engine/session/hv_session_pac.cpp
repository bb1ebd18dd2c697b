// The proxy auto-configuration script of the online session.

#include "core/engine/session/hv_session_pac.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/session/hv_session.h"
#include "core/runtime/hv_string_list.h"

namespace {

// Served while the session is offline: every URL goes direct.
constexpr const char* kOfflineScript = "function FindProxyForURL(url, host){ return 'DIRECT'; }\n";

constexpr const char* kFunctions = R"JS(function ip2Int(ip)
{
    var num = 0;
    ip = ip.split('.');
    num = Number(ip[0])*256*256*256 + Number(ip[1])*256*256 + Number(ip[2])*256 + Number(ip[3]);
    num = num >>> 0;
    return num;
}
function isIP(ipaddress)
{
    return (/^(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)$/.test(ipaddress));
}
function domainToIP(domain){try{return dnsResolve(domain);}catch(e){} return domain;}
function matchRuleShort(str, rule){return new RegExp('^' + rule.split('*').join('.*') + '$').test(str);}
function matchDomains(domain, pattern){return matchRuleShort(domain,pattern);}
function matchIPAddress(host, pattern)
{
    if (isIP(host))
    {
        var ip = ip2Int(host);
        var tmp = pattern.substring(2, pattern.length).split('-');
        var ip_min = ip2Int(tmp[0]);
        var ip_max = ip2Int(tmp[1]);
        return (ip >= ip_min && ip <= ip_max);
    }
    return false;
}
function matchPattern(host, pattern)
{
   if ( pattern=='' ) { return false; }
   if ( pattern.substring(0,2)=='@@' && matchIPAddress(host,pattern) ) { return true; }
   if ( isIP(host) ) { return matchDomains(host, pattern); }
   else if ( matchDomains(host, pattern) ) { return true; }
   else { return matchDomains(domainToIP(host), pattern) }
}
function isMatchBlocking(host)
{
   for ( var i=0; i<BLOCKED_LIST.length; i++ )
   {
       var pattern = BLOCKED_LIST[i];
       if ( matchPattern(host, pattern) )
       {
           return true;
       }
   }
   return false;
}
function FindProxyForURL(url, host)
{
    try
    {
        for ( var i=0; i<DIRECT_LIST.length; i++ )
        {
            var pattern = DIRECT_LIST[i];
            if ( matchPattern(host, pattern) ) { return DIRECT; }
        }
        for ( var i=0; i<PROXY_LIST.length; i++ )
        {
            var pattern = PROXY_LIST[i];
            if ( matchPattern(host, pattern) ) { return HV_PROXY; }
        }
       if ( EXCLUDE_LIST.length>0 )
       {
            for ( var i=0; i<EXCLUDE_LIST.length; i++ )
            {
                var pattern = EXCLUDE_LIST[i];
                if ( matchPattern(host, pattern) )
                {
                    return isMatchBlocking(host, pattern)? BLOCKED : DIRECT;
                }
            }
            return HV_PROXY;
        }
        return isMatchBlocking(host, pattern)? BLOCKED : DIRECT;
    }catch(e) {}
    return DIRECT;
}
)JS";

// Adds every range of both families in PAC form. The temporary published pointer each caller
// dereferences lives until this call returns.
void AddTables(HVStringList& list, const HV_SESSION_TABLES& tables) {
  for (const HV_IP_RANGE4& r : tables.v4.Ranges()) hv_pac_add_ipv4_range(list, r.start, r.end);
  for (const HV_IP_RANGE6& r : tables.v6.Ranges()) hv_pac_add_ipv6_range(list, r.start, r.end);
}

}  // namespace

void hv_pac_add_range_text(HVStringList& list, const char* first, const char* last,
                           const char* prefix) {
  std::string entry =
      std::string(prefix != nullptr ? prefix : "") + (first != nullptr ? first : "");
  if (last != nullptr && *last != '\0') entry += std::string("-") + last;
  list.AddUnique(entry.c_str(), entry.size());
}

void hv_pac_add_ipv4_range(HVStringList& list, uint32_t first, uint32_t last) {
  char a[INET_ADDRSTRLEN] = {};
  char b[INET_ADDRSTRLEN] = {};
  const uint32_t na = htonl(first);
  const uint32_t nb = htonl(last);
  inet_ntop(AF_INET, &na, a, sizeof(a));
  inet_ntop(AF_INET, &nb, b, sizeof(b));
  if (first == last) {
    hv_pac_add_range_text(list, a, nullptr, "");
  } else {
    hv_pac_add_range_text(list, a, b, "@@");
  }
}

void hv_pac_add_ipv6_range(HVStringList& list, const uint8_t first[16], const uint8_t last[16]) {
  char a[INET6_ADDRSTRLEN] = {};
  char b[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, first, a, sizeof(a));
  inet_ntop(AF_INET6, last, b, sizeof(b));
  if (std::memcmp(first, last, 16) == 0) {
    hv_pac_add_range_text(list, a, nullptr, "");
  } else {
    hv_pac_add_range_text(list, a, b, "@@");
  }
}

std::string hv_pac_render_list(const HVStringList& list) {
  std::string out;
  for (uint64_t i = 0; i < list.Count(); ++i) {
    if (i > 0) out += ',';
    out += '\'';
    // The bytes are read unsigned so the 0x7F and UTF-8 comparisons hold whatever the signedness
    // of char.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(list[i]);
    for (; *p != 0; ++p) {
      if (*p < 0x20 || *p == 0x7F) continue;
      // U+2028 and U+2029 are E2 80 A8/A9 in UTF-8. Advancing two here plus the loop's increment
      // drops all three bytes, and a terminator in p[1] fails the test before p[2] is read.
      if (p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        p += 2;
        continue;
      }
      if (*p == '\\' || *p == '\'') out += '\\';
      out += static_cast<char>(*p);
    }
    out += '\'';
  }
  return out;
}

void HVSession::BuildPacScript() {
  // Offline, the fixed all-direct script is stored and no tables are read.
  if (!Online()) {
    HVAutoLock lock(&mutex_);
    pac_script_ = kOfflineScript;
    return;
  }
  HVStringList direct;
  HVStringList proxy;
  HVStringList exclude;
  std::string host;
  std::string sni;
  GetVpnServer(&host, nullptr, &sni);
  // The gateway's own host and SNI name go direct, so connections to the gateway itself are not
  // handed to the local proxy. An empty SNI adds '', which matchPattern never matches.
  for (const char* entry : {"localhost", "127.*", sni.c_str(), host.c_str()}) {
    direct.AddUnique(entry);
  }
  AddTables(direct, *Bypass());
  AddTables(direct, *BlockingExcludes());
  // Range loops keep the published table alive in a local: a temporary would die first.
  const HVIPHostPairsPtr pairs = Pairs();
  const HVServiceTablePtr services = Services();
  for (const HV_IP_HOST_PAIR& pair : pairs->Pairs()) {
    proxy.AddUnique(pair.host.c_str());
    proxy.AddUnique(hv_ip_addr_text(pair.ip).c_str());
  }
  // Only services with access 0 contribute, and at most 16 ranges per family are read. Their
  // includes go to PROXY_LIST and their excludes to EXCLUDE_LIST, and a non-empty EXCLUDE_LIST
  // makes the script proxy every host it does not list.
  for (const HV_SESSION_SERVICE& s : services->Records()) {
    if (s.access != 0) continue;
    for (uint32_t i = 0; i < s.ipv4.count && i < 16; ++i) {
      hv_pac_add_ipv4_range(proxy, s.ipv4.ranges[i].start, s.ipv4.ranges[i].end);
    }
    for (uint32_t i = 0; i < s.ipv6.count && i < 16; ++i) {
      hv_pac_add_ipv6_range(proxy, s.ipv6.ranges[i].start, s.ipv6.ranges[i].end);
    }
    for (const std::string& inc : s.includes) proxy.AddUnique(inc.c_str());
    for (const std::string& exc : s.excludes) exclude.AddUnique(exc.c_str());
  }
  char port[32];
  // The proxy is the dock's local listener on loopback, offered as HTTP and both SOCKS forms.
  std::snprintf(port, sizeof(port), "127.0.0.1:%d", HVTapDock::GetLocalPort(nullptr, 0, 0));
  const std::string addr = port;
  // The lists go straight into their lines: no placeholder is searched for in gateway texts.
  std::string script;
  script += "var DIRECT       = 'DIRECT';\n";
  script += "var HV_PROXY     = 'PROXY " + addr + "; SOCKS " + addr + "; SOCKS5 " + addr + ";';\n";
  script += "var BLOCKED      = 'PROXY 127.0.0.1:10';\n";
  script += "var DIRECT_LIST  = [" + hv_pac_render_list(direct) + "];\n";
  script += "var PROXY_LIST   = [" + hv_pac_render_list(proxy) + "];\n";
  script += "var EXCLUDE_LIST = [" + hv_pac_render_list(exclude) + "];\n";
  script += "var BLOCKED_LIST = [";
  if ((Flags() & HV_SESSION_FLAG_INET_BLOCKING) != 0) script += "'@@0.0.0.1-255.255.255.255','*'";
  script += "];\n";
  script += kFunctions;
  // The script is built without the lock, so the mutex is held only for the move into pac_script_.
  HVAutoLock lock(&mutex_);
  pac_script_ = std::move(script);
}

// A null or offline session gets kHVPacOfflineReply instead of the stored script.
std::string hv_session_pac_reply(HVSession* session) {
  if (session == nullptr || !session->Online()) return kHVPacOfflineReply;
  return session->PacScript();
}
