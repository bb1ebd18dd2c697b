/*
 * Builds HVUserData from the gateway's user-data reply: account fields and flags, sign-on rules
 * and sub-accounts, the VPN token, host mappings, headings, services, bookmarks and policies.
 * Rules and sub-accounts are parsed first, because each service looks up its rule and takes its
 * sign-on fields before it builds its launch URL with the gateway host, port and ticket. Services
 * are then stable-sorted so that entries with access 1 come first. The rules and sub-accounts are
 * also kept in extraData.
 */
#include "client/models/hv_user_data.h"

#include <algorithm>
#include <cstdio>

#include "client/kits/hv_base64_kit.h"
#include "client/kits/hv_dictionary_kit.h"
#include "client/models/hv_model_text.h"
#include "client/models/hv_vpn_msg_kit.h"

namespace {

using Kit = HVDictionaryKit;

std::string Text(const HVJSON& dict, const char* key) {
  return Kit::dictionaryStringForKey(dict, key).value_or("");
}

// Calls each for every element of the list at key that is a dictionary; other elements are
// of the wrong kind and count as missing.
template <typename Each>
void ForEachObject(const HVJSON& dict, const char* key, Each each) {
  if (const HVJSON* list = Kit::dictionaryArrayForKey(dict, key)) {
    for (const HVJSON& item : *list) {
      if (item.is_object()) each(item);
    }
  }
}

// localtime_r fills out with the local time; if it fails, out stays zeroed.
std::tm LocalNow() {
  const std::time_t secs = std::time(nullptr);
  std::tm out{};
  localtime_r(&secs, &out);
  return out;
}

// "YYYY-MM-dd hh:mm:ss" as the gateway expects it: the week-based year (weeks start on Sunday,
// week 1 holds 1 January, so the last days of December whose week ends in January belong to the
// new year) and the 12-hour hour without a day-period marker.
std::string TokenTime(const std::tm& t) {
  int year = t.tm_year + 1900;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // Example: Sunday 29 December of a non-leap year has tm_yday 362 and tm_wday 0, so 362 + 6 = 368
  // ≥ 365 and the year goes up. Saturday 31 December gives 364 + 0 = 364, so the year stays.
  if (t.tm_yday + (6 - t.tm_wday) >= (leap ? 366 : 365)) ++year;
  // Hours 0 and 12 both give 12, and 13 gives 1, so morning and afternoon read alike.
  const int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", year, t.tm_mon + 1, t.tm_mday,
                hour12, t.tm_min, t.tm_sec);
  return text;
}

std::string VpnToken(const std::string& username, const std::optional<std::string>& password,
                     const std::tm& now) {
  // The password is Base64-encoded inside the text, then the whole text is encoded again; a
  // missing password reaches the encoder as nullopt.
  const std::string text = "vpn_username=" + username +
                           "&vpn_password=" + HVBase64Kit::encodeString(password) +
                           "&vpn_datetime=" + TokenTime(now);
  return HVBase64Kit::encodeString(text);
}

// Text "address name" entries: the name after the first space maps to the address before it;
// an entry without a space names nothing and is skipped.
std::map<std::string, std::string> HostMappings(const HVJSON& dict) {
  std::map<std::string, std::string> hosts;
  if (const HVJSON* list = Kit::dictionaryArrayForKey(dict, "iphosts")) {
    for (const HVJSON& item : *list) {
      if (!item.is_string()) continue;
      std::string address;
      std::string name;
      if (hv_model_split_first(item.get_ref<const std::string&>(), " ", address, name)) {
        hosts[name] = address;
      }
    }
  }
  return hosts;
}

// The rule's type, sign-on id and credentials onto a service that has no sign-on of its own.
void ApplySSORule(HVServiceInfo& service, const HVSSORule& rule, const HVUserData::SSOSubList& subs,
                  const std::string& domain, const std::string& username,
                  const std::string& password) {
  // A service already marked 8 by "web_sso_url" keeps that type and gets no rule extras.
  if (service.sso_type != 0) return;
  service.sso_type = rule.type;
  // The sign-on URL builder puts sso_id into its links and uses "0" when it is absent.
  service.setExtraValueForKey(std::to_string(rule.ssoid), "sso_id");
  if (rule.source == 4 || rule.source == 5) {
    // Sources 4 and 5 use the first sub-account with this ssoid and fall back to the rule's own
    // name and password; the domain always comes from the rule.
    const auto sub = HVUserData::querySSOSubBySSOIDInSubs(rule.ssoid, subs);
    service.setExtraValueForKey(rule.domain, "sso_domain");
    service.setExtraValueForKey(sub ? sub->username : rule.username, "sso_username");
    service.setExtraValueForKey(sub ? sub->password : rule.password, "sso_password");
  } else {
    // Any other source signs on as the logged-in user, with the password given to the factory.
    service.setExtraValueForKey(domain, "sso_domain");
    service.setExtraValueForKey(username, "sso_username");
    service.setExtraValueForKey(password, "sso_password");
  }
}

HVUserData::ServiceList Headings(const HVJSON& dict, const char* key, bool with_site) {
  HVUserData::ServiceList list;
  ForEachObject(dict, key, [&list, with_site](const HVJSON& item) {
    auto heading = std::make_shared<HVServiceInfo>();
    heading->svcid = Kit::dictionaryIntegerForKey(item, "id");
    heading->name = Text(item, "name");
    // Only group headings carry a site id; sites pass false.
    if (with_site) heading->siteid = Kit::dictionaryIntegerForKey(item, "site_id");
    list.push_back(std::move(heading));
  });
  return list;
}

}  // namespace

void HVUserData::empty() {
  vpn_host.clear();
  username.clear();
  // The port returns to 443, the port the URL builder leaves out of links, rather than 0.
  vpn_port = 443;
  uid = 0;
  eid = 0;
  flag_compress = false;
  flag_rdpoptimize = false;
  flag_block_tlv = false;
  inet_blocking = false;
  flag_sslsmx = 0;
  sslsmx_alg_cipher.clear();
  vpn_token.clear();
  services.clear();
  bookmarks.clear();
  groups.clear();
  inet_exceptions.clear();
  bypass_hosts = HVJSON::array();
  iphosts.clear();
  extraData.clear();
}

const std::any* HVUserData::extraForKey(const std::string& key) const {
  const auto it = extraData.find(key);
  return it != extraData.end() ? &it->second : nullptr;
}

void HVUserData::setExtraValueForKey(std::any value, const std::optional<std::string>& key) {
  // An empty any or a missing key is ignored, so this cannot remove an entry; an existing key is
  // overwritten.
  if (!value.has_value() || !key) return;
  extraData[*key] = std::move(value);
}

std::shared_ptr<HVSSORule> HVUserData::querySSORuleBySvcIDInRules(int64_t svcid,
                                                                  const SSORuleList& rules) {
  for (const auto& rule : rules) {
    // Only types 4, 6 and 7 count, and the first match in reply order wins; null entries are
    // skipped.
    if (rule && rule->svcid == svcid && (rule->type == 4 || rule->type == 6 || rule->type == 7)) {
      return rule;
    }
  }
  return nullptr;
}

std::shared_ptr<HVSSOSubAccount> HVUserData::querySSOSubBySSOIDInSubs(int64_t ssoid,
                                                                      const SSOSubList& subs) {
  for (const auto& sub : subs) {
    if (sub && sub->ssoid == ssoid) return sub;
  }
  return nullptr;
}

std::shared_ptr<HVUserData> HVUserData::userdataWithBrokerRspVpnHostVpnPortPasswordTicket(
    const HVJSON& dict, const std::string& host, int64_t port,
    const std::optional<std::string>& password, const std::string& ticket,
    const HVLocalTimeSource& now) {
  auto data = std::make_shared<HVUserData>();
  // A non-object reply gives an entry with only member defaults and no token.
  if (!dict.is_object()) return data;
  const std::string domain = Text(dict, "domain");
  const std::string user = Text(dict, "username");
  const std::string pass = password.value_or("");

  data->uid = Kit::dictionaryIntegerForKey(dict, "uid");
  data->eid = Kit::dictionaryIntegerForKey(dict, "eid");
  data->domain = domain;
  data->username = user;
  data->flag_compress = Kit::dictionaryIntegerForKey(dict, "compress") == 1;
  data->flag_rdpoptimize = Kit::dictionaryIntegerForKey(dict, "rdp_optimize") == 1;
  data->flag_block_tlv = Kit::dictionaryIntegerForKey(dict, "tunnel_block_tlv") == 1;
  data->flag_sslsmx = Kit::dictionaryIntegerForKey(dict, "sslsmx_version");
  data->sslsmx_alg_cipher = Text(dict, "sslsmx_alg_cipher");

  SSORuleList rules;
  ForEachObject(dict, "sso_rules", [&rules](const HVJSON& item) {
    rules.push_back(HVSSORule::ruleWithBrokerRsp(item));
  });
  // The list is stored inside std::any, so readers must any_cast to exactly SSORuleList.
  data->extraData["sso_rules"] = rules;
  SSOSubList subs;
  ForEachObject(dict, "sso_subs", [&subs](const HVJSON& item) {
    subs.push_back(HVSSOSubAccount::subaccountWithBrokerRsp(item));
  });
  data->extraData["sso_subs"] = subs;

  // An empty time source falls back to the local clock; passing one makes the token's timestamp
  // predictable.
  data->vpn_token = VpnToken(user, password, now ? now() : LocalNow());
  data->iphosts = HostMappings(dict);
  data->sites = Headings(dict, "service_sites", false);
  data->groups = Headings(dict, "service_groups", true);

  ServiceList services;
  ForEachObject(dict, "services", [&](const HVJSON& item) {
    // serviceFromBrokerRsp returns null only for non-objects, which ForEachObject has already
    // skipped, so service is not null here.
    auto service = HVServiceInfo::serviceFromBrokerRsp(item);
    if (auto rule = querySSORuleBySvcIDInRules(service->svcid, rules)) {
      ApplySSORule(*service, *rule, subs, domain, user, pass);
    }
    // The URL builder reads sso_type and the sign-on extras, so this call must come after
    // ApplySSORule.
    service->buildURLWithVPNHostPortTicketVpnToken(host, port, ticket, data->vpn_token);
    service->siteid = Kit::dictionaryIntegerForKey(item, "site_id");
    services.push_back(std::move(service));
  });
  // stable_sort keeps reply order among services of equal access.
  std::stable_sort(services.begin(), services.end(),
                   [](const auto& a, const auto& b) { return a->compareAccess(*b) < 0; });
  data->services = std::move(services);

  ForEachObject(dict, "bookmarks", [&data](const HVJSON& item) {
    data->bookmarks.push_back(HVServiceInfo::bookmarkFromBrokerRsp(item));
  });
  // Without a "load_banances" array, loads keeps its default.
  if (const HVJSON* loads = Kit::dictionaryArrayForKey(dict, "load_banances")) data->loads = *loads;

  data->inet_blocking = Kit::dictionaryIntegerForKey(dict, "inet_blocking") == 1;
  const auto exceptions = Kit::dictionaryStringForKey(dict, "inet_blocking_exceptions");
  // Exceptions are parsed only when blocking is on; otherwise inet_exceptions stays empty.
  if (exceptions && data->inet_blocking) {
    data->inet_exceptions = HVVPNMsgKit::blockingBlackListFromString(*exceptions);
  }

  // Without a "policy" dictionary, neither the endpoint policy nor the DNS split policy is set.
  if (const HVJSON* policy = Kit::dictionaryDictionaryForKey(dict, "policy")) {
    const HVJSON* endpoint = Kit::dictionaryDictionaryForKey(*policy, "endpoint");
    // A policy without an "endpoint" dictionary still builds a group, from an empty object.
    data->endpoint_policy =
        HVEDRPolicyGroup::policyGroupWithDict(endpoint ? *endpoint : HVJSON::object());
    const HVJSON* split = Kit::dictionaryDictionaryForKey(*policy, "dns_split");
    data->dns_split_policy = split ? *split : HVJSON::object();
  }

  data->vpn_version = Text(dict, "vpn_version");
  data->expire_days = Kit::dictionaryIntegerForKey(dict, "expire_days");
  data->expire_warning = Kit::dictionaryIntegerForKey(dict, "expire_warning") == 1;
  // The count comes from the key "expired_in".
  data->expire_in_days = Kit::dictionaryIntegerForKey(dict, "expired_in");
  if (const HVJSON* jump = Kit::dictionaryDictionaryForKey(dict, "jumppolicy")) {
    data->jumppolicy = *jump;
  }
  return data;
}
