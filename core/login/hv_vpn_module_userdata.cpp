/*
 * Builds the get-userdata request and turns its reply into the data object the login layer uses.
 * BuildRequest fills fixed fields plus the host-binding list from HostBindList. ParseResponse
 * stops after hostbind_needs when the gateway asks for binding. Otherwise it copies account,
 * expiry and split-tunnel fields, then hands the service catalogue to ParseServices and the host
 * checker and DNS split to ParsePolicy. ParseServices gathers site and group ids first, so groups
 * and services can only point at sites and groups listed in the same reply.
 */
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/gateway/hv_vpn_msg_userdata.h"
#include "core/login/hv_vpn_module.h"
#include "core/login/hv_vpn_module_util.h"
#include "core/net/hv_ip_table.h"
#include "core/net/hv_net_lists.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_string.h"
#include "core/runtime/hv_string_list.h"

namespace {

// Members of a service entry that describe it and carry no credential; everything else of an
// entry is logged as its length only.
const std::initializer_list<std::string_view> kServiceShown = {
    "id",         "vid",      "groupid",  "groupids",   "name",       "accesstype", "servicetype",
    "servername", "serverip", "typeport", "index_page", "agent_type", "sso_yn",     "client_hide"};

// The list's entries joined with separator, whole: an entry is never cut in two.
std::string JoinAll(const HVStringList& list, const char* separator) {
  std::string out;
  for (uint64_t i = 0; i < list.Count(); ++i) {
    // The separator goes only between entries. An empty list gives "", and a single entry gives
    // just that entry.
    if (i > 0) out += separator;
    out += list[i];
  }
  return out;
}

// A group or site reference: its number when the reply lists it, else 0.
int Listed(int id, const std::set<int>& listed) {
  // 0 also means "no reference", so an id of 0 and an unlisted id both give 0. For example, vid 7
  // with sites {3,7} gives 7, and vid 9 gives 0.
  return id != 0 && listed.count(id) != 0 ? id : 0;
}

}  // namespace

HVJSONArray HVVPNMsgUserData::HostBindList(HV_TAP_CTX* ctx, const HVJSON& request) {
  HVJSONArray list;
  // An active hardware address, when GetActivedHwaddr yields one, is the only entry and replaces
  // whatever hostbinds the request holds.
  const std::string active = HVVPNModule::GetActivedHwaddr(ctx);
  if (!active.empty()) {
    list.emplace_back(active);
    return list;
  }
  const HVJSON* binds = hv_json_find(request, "hostbinds");
  if (binds == nullptr) return list;
  // An array is returned exactly as the request gives it, with no splitting or Unique pass.
  if (binds->is_array()) return binds->get_ref<const HVJSONArray&>();
  if (binds->is_string()) {
    // A string is split on any of ',', ';' or '|' and run through Unique(true) before each piece
    // becomes an array entry. Other JSON types give an empty list.
    HVStringList pieces(binds->get_ref<const std::string&>().c_str(), ",;|");
    pieces.Unique(true);
    for (uint64_t i = 0; i < pieces.Count(); ++i) list.emplace_back(pieces[i]);
  }
  return list;
}

int HVVPNMsgUserData::BuildRequest(const HVJSON& request, HVJSONObject& body) {
  // clientos and proto_version are fixed values. app_identify, antivirus and server_port fall back
  // to "Halvaron", "1" and 443 when the request lacks them.
  body["clientos"] = 50;
  body["app_identify"] = hv_json_get_str(request, "app_identify", "Halvaron");
  body["serverip"] = hv_json_get_str(request, "vpn_host");
  body["server_port"] = hv_json_get_int(request, "vpn_port", 443);
  body["antivirus"] = hv_json_get_str(request, "antivirus", "1");
  body["proto_version"] = "2";
  body["hb_list"] = HostBindList(context, request);
  return 0;
}

void HVVPNMsgUserData::ParseResponse(const HVJSON& reply, HVJSONObject& data) {
  void* const tap = static_cast<void*>(context);
  const int need_bind = hv_json_get_int(reply, "need_bind", 0);
  data["hostbind_needs"] = hv_itoa(need_bind, scratch, 10);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[msg][%p] get_userdata returns hostbind_needs=%d", tap,
             need_bind);
  // When binding is needed, only hostbind_needs is written. None of the later keys appear, not
  // even the empty arrays.
  if (need_bind != 0) return;

  data["eid"] = hv_itoa(hv_json_get_int(reply, "eid", 0), scratch, 10);
  data["uid"] = hv_itoa(hv_json_get_int(reply, "userid", 0), scratch, 10);
  data["domain"] = hv_json_get_str(reply, "domain");
  data["username"] = hv_json_get_str(reply, "username");
  data["gateway_version"] = hv_json_get_str(reply, "gateway_version");
  data["compress"] = hv_itoa(hv_json_get_int(reply, "compress", 0), scratch, 10);
  // The flag is kept in the rdp_optimize member as well as reported as "1" or "0".
  rdp_optimize = hv_json_get_int(reply, "rdp_optimize", 0) != 0;
  data["rdp_optimize"] = rdp_optimize ? "1" : "0";
  // The flag is inverted: a nonzero no_block_header_enabled gives "0", and zero or a missing value
  // gives "1".
  data["tunnel_block_tlv"] = hv_json_get_int(reply, "no_block_header_enabled", 0) != 0 ? "0" : "1";
  const std::string algo = hv_json_get_str(reply, "sm_enc_algo");
  // The version is "4" only for the exact text RSA-SM4-SHA1. The raw algorithm text is passed on
  // as it is.
  data["sslsmx_version"] = algo == "RSA-SM4-SHA1" ? "4" : "0";
  data["sslsmx_alg_cipher"] = algo;
  data["proto_version"] = hv_json_get_str(reply, "proto_version", "0");
  // These three stay JSON numbers, unlike the hv_itoa fields above, which are text.
  data["expire_days"] = hv_json_get_int(reply, "expire_day", 0);
  data["expire_warning"] = hv_json_get_int(reply, "expire_warning", 0);
  data["expired_in"] = hv_json_get_int(reply, "expired_in", 0);
  data["inet_blocking"] = hv_itoa(hv_json_get_int(reply, "split_tunnel_open", 0), scratch, 10);
  // The list is split on '|' by HVStringList and joined back with '|'. The one result goes under
  // both exception keys.
  HVStringList split(hv_json_get_str(reply, "split_tunnel_list").c_str(), "|");
  const std::string exceptions = JoinAll(split, "|");
  data["inet_blocking_exceptions"] = exceptions;
  data["inet_blocking_excludes"] = exceptions;

  HVJSONArray hosts;
  if (const HVJSON* list = hv_vpn_find_array(reply, "iphost_list")) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "iphost_list %s",
               hv_json_log_text(*list, {"realip", "hostname"}).c_str());
    for (const HVJSON& item : *list) {
      hosts.emplace_back(hv_json_get_str(item, "realip") + " " + hv_json_get_str(item, "hostname"));
    }
  }
  data["iphosts"] = std::move(hosts);

  ParseServices(reply, data);

  HVJSONArray bookmarks;
  if (const HVJSON* list = hv_vpn_find_array(reply, "bookmark")) {
    // Bookmark ids are positions counted from 1, not ids from the reply, so the first bookmark
    // gets "1".
    int64_t id = 0;
    for (const HVJSON& item : *list) {
      HVJSONObject mark;
      mark["id"] = hv_itoa(++id, scratch, 10);
      mark["title"] = hv_json_get_str(item, "name");
      mark["url"] = hv_json_get_str(item, "url");
      bookmarks.emplace_back(std::move(mark));
    }
  }
  data["bookmarks"] = std::move(bookmarks);

  HVJSONArray rules;
  if (const HVJSON* list = hv_vpn_find_array(reply, "sso_list")) {
    for (const HVJSON& item : *list) {
      HVJSONObject rule;
      // SSO rule and sub-account ids stay JSON numbers. Their text members, passwords included,
      // are copied unchanged.
      rule["ssoid"] = hv_json_get_int(item, "id", 0);
      rule["svcid"] = hv_json_get_int(item, "serviceid", 0);
      rule["type"] = hv_json_get_int(item, "type", 0);
      rule["domain"] = hv_json_get_str(item, "domain");
      rule["username"] = hv_json_get_str(item, "username");
      rule["password"] = hv_json_get_str(item, "password");
      rule["url"] = hv_json_get_str(item, "url");
      rule["code"] = hv_json_get_str(item, "code");
      rule["submit"] = hv_json_get_str(item, "submit");
      rule["source"] = hv_json_get_int(item, "source", 0);
      rules.emplace_back(std::move(rule));
    }
  }
  data["sso_rules"] = std::move(rules);

  HVJSONArray subs;
  if (const HVJSON* list = hv_vpn_find_array(reply, "subaccount_list")) {
    for (const HVJSON& item : *list) {
      HVJSONObject sub;
      sub["subid"] = hv_json_get_int(item, "id", 0);
      sub["ssoid"] = hv_json_get_int(item, "ssoid", 0);
      sub["username"] = hv_json_get_str(item, "subaccount");
      sub["password"] = hv_json_get_str(item, "password");
      subs.emplace_back(std::move(sub));
    }
  }
  data["sso_subs"] = std::move(subs);

  HVJSONArray loads;
  HVVPNModule::ParseLoadLines(reply, loads);
  // The shared ParseLoadLines fills the load lines stored under this key.
  data["load_banances"] = std::move(loads);

  // jumppolicy is copied only when it is an object. Otherwise the key is absent.
  if (const HVJSON* jump = hv_vpn_find_object(reply, "jumppolicy")) data["jumppolicy"] = *jump;

  // ParsePolicy runs last and adds the "policy" member.
  ParsePolicy(reply, data);
}

// Sites are read before groups, and groups before services, because each later list is checked
// against the id sets filled from the earlier ones.
void HVVPNMsgUserData::ParseServices(const HVJSON& reply, HVJSONObject& data) {
  void* const tap = static_cast<void*>(context);
  std::set<int> sites;
  std::set<int> groups;

  HVJSONArray site_list;
  if (const HVJSON* list = hv_vpn_find_array(reply, "websitelist")) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[msg][%p] get_userdata returns sites: %s", tap,
               hv_json_log_text(*list, {"vid", "name"}).c_str());
    for (const HVJSON& item : *list) {
      const int vid = hv_json_get_int(item, "vid", 0);
      HVJSONObject site;
      site["id"] = hv_itoa(vid, scratch, 10);
      site["name"] = hv_json_get_str(item, "name");
      site_list.emplace_back(std::move(site));
      // A vid of 0 is inserted too, but Listed rejects 0 anyway.
      sites.insert(vid);
    }
  }

  HVJSONArray group_list;
  if (const HVJSON* list = hv_vpn_find_array(reply, "servicegrouplist")) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[msg][%p] get_userdata returns groups: %s", tap,
               hv_json_log_text(*list, {"groupid", "groupname", "vid"}).c_str());
    for (const HVJSON& item : *list) {
      const int id = hv_json_get_int(item, "groupid", 0);
      HVJSONObject group;
      group["id"] = hv_itoa(id, scratch, 10);
      group["name"] = hv_json_get_str(item, "groupname");
      // A group whose vid is not among the listed sites gets site_id "0".
      group["site_id"] = hv_itoa(Listed(hv_json_get_int(item, "vid", 0), sites), scratch, 10);
      group_list.emplace_back(std::move(group));
      groups.insert(id);
    }
  }

  HVJSONArray services;
  if (const HVJSON* list = hv_vpn_find_array(reply, "servicelist")) {
    const size_t count = list->size();
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[msg][%p] get_userdata returns servicelist.count=%d",
               tap, static_cast<int>(count));
    int index = 0;
    for (const HVJSON& item : *list) {
      // Per-service trace lines are written only for lists of 127 entries or fewer. Each line
      // shows just the kServiceShown members.
      if (count <= 127) {
        HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "svc[%03d] %s", index,
                   hv_json_log_text(item, kServiceShown).c_str());
      }
      ++index;
      HVJSONObject service;
      service["id"] = hv_itoa(hv_json_get_int(item, "id", 0), scratch, 10);
      service["site_id"] = hv_itoa(Listed(hv_json_get_int(item, "vid", 0), sites), scratch, 10);

      HVStringList ids;
      // The single groupid comes first, then the groupids entries, each kept only if the reply
      // listed that group. For example, groupid 4 and groupids [6,"9"] with groups {4,6} give
      // "4,6".
      if (int id = Listed(hv_json_get_int(item, "groupid", 0), groups); id != 0) {
        ids.AddUnique(hv_itoa(id, scratch, 10));
      }
      if (const HVJSON* more = hv_vpn_find_array(item, "groupids")) {
        for (const HVJSON& entry : *more) {
          int id = 0;
          // Entries may be numbers or numeric strings. Any other type leaves id at 0, and the
          // entry is dropped.
          if (entry.is_number()) {
            // The accessor reads members only, so the number is read as one.
            HVJSONObject wrap{{"v", entry}};
            id = hv_json_get_int(HVJSON(wrap), "v", 0);
          } else if (entry.is_string()) {
            // Text is read base 10. Non-numeric text gives 0, and the entry is dropped.
            id = static_cast<int>(
                std::strtol(entry.get_ref<const std::string&>().c_str(), nullptr, 10));
          }
          if (Listed(id, groups) != 0) ids.AddUnique(hv_itoa(id, scratch, 10));
        }
      }
      service["groupids"] = JoinAll(ids, ",");

      service["name"] = hv_json_get_str(item, "name");
      const int access = hv_json_get_int(item, "accesstype", 0);
      service["access"] = hv_itoa(access, scratch, 10);
      service["flag"] = "0";
      service["type"] = hv_itoa(hv_json_get_int(item, "servicetype", 0), scratch, 10);
      const std::string server = hv_json_get_str(item, "servername");
      const std::string networks = hv_json_get_str(item, "serverip");
      const std::string ports = hv_json_get_str(item, "typeport");
      // The raw server, network and port texts are kept under orig_* before parsing.
      service["orig_servername"] = server;
      service["orig_serverip"] = networks;
      service["orig_typeport"] = ports;
      std::vector<HV_IP_RANGE4> v4;
      std::vector<HV_IP_RANGE6> v6;
      // hostname is what ParseIP returns, while the parsed ranges land in v4 and v6.
      service["hostname"] =
          HVVpnAddrUtil::ParseIP(v4, v6, server.c_str(), networks.c_str(), false, nullptr);
      HVPortTable port_table;
      // The port parse is told whether accesstype is 1.
      HVVpnAddrUtil::ParsePort(port_table, ports.c_str(), access == 1);
      char text[INET6_ADDRSTRLEN] = {};
      auto dotted = [&text](uint32_t v) {
        std::snprintf(text, sizeof(text), "%u.%u.%u.%u", (v >> 24) & 0xFF, (v >> 16) & 0xFF,
                      (v >> 8) & 0xFF, v & 0xFF);
        return std::string(text);
      };
      // Only the first range of each family, and below only the first port range, is reported. The
      // keys are absent when there is none.
      if (!v4.empty()) {
        service["ipv4_start"] = dotted(v4.front().start);
        service["ipv4_end"] = dotted(v4.front().end);
      }
      if (!v6.empty()) {
        // inet_ntop writes into the shared text buffer, and each result is stored before the next
        // call overwrites it.
        service["ipv6_start"] = inet_ntop(AF_INET6, v6.front().start, text, sizeof(text));
        service["ipv6_end"] = inet_ntop(AF_INET6, v6.front().end, text, sizeof(text));
      }
      if (!port_table.Empty()) {
        service["port_start"] = hv_itoa(port_table.Ranges().front().from, scratch, 10);
        service["port_end"] = hv_itoa(port_table.Ranges().front().to, scratch, 10);
      }
      service["path"] = hv_json_get_str(item, "index_page", "/");
      service["access_agent"] = hv_itoa(hv_json_get_int(item, "agent_type", 0), scratch, 10);
      service["web_sso_url"] = hv_itoa(hv_json_get_int(item, "sso_yn", 0), scratch, 10);
      // Only the low bit of client_hide counts: 3 gives "1", and 2 gives "0".
      service["hidden"] = (hv_json_get_int(item, "client_hide", 0) & 1) != 0 ? "1" : "0";
      HVJSONArray apps;
      if (const HVJSON* aapp = hv_vpn_find_array(item, "aapp_list")) {
        for (const HVJSON& entry : *aapp) {
          HVJSONObject app;
          app["name"] = hv_json_get_str(entry, "name");
          app["auto"] = hv_json_get_str(entry, "autolaunch");
          app["path"] = hv_json_get_str(entry, "path");
          app["param"] = hv_json_get_str(entry, "paras");
          apps.emplace_back(std::move(app));
        }
      }
      service["aapp"] = std::move(apps);
      services.emplace_back(std::move(service));
    }
  }

  // All three keys are always written, as empty arrays when the reply lacks the lists.
  data["service_sites"] = std::move(site_list);
  data["service_groups"] = std::move(group_list);
  data["services"] = std::move(services);
}

void HVVPNMsgUserData::ParsePolicy(const HVJSON& reply, HVJSONObject& data) {
  const HVJSON* checker = hv_json_find(reply, "hostchecker");
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[msg][%p] get_userdata hostchecker: %s",
             static_cast<void*>(context),
             checker != nullptr ? hv_json_log_text(*checker).c_str() : "null");
  HVJSONObject policy;
  // endpoint is the hostchecker member only when it is an object. Otherwise it is an empty object.
  policy["endpoint"] =
      checker != nullptr && checker->is_object() ? *checker : HVJSON(HVJSONObject());
  const HVJSON* split = hv_json_find(reply, "dns_split");
  // The logged dns_split text is cut at 256 characters by %.256s.
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "%s[msg][%p] dns_split: %.256s ...",
             hv_pretty_func_name(__PRETTY_FUNCTION__), static_cast<void*>(context),
             split != nullptr ? hv_json_log_text(*split, {"enable", "domains"}).c_str() : "null");
  // A missing or non-object dns_split becomes {"enable":0}.
  policy["dns_split"] =
      split != nullptr && split->is_object() ? *split : HVJSON(HVJSONObject{{"enable", 0}});
  data["policy"] = std::move(policy);
}
