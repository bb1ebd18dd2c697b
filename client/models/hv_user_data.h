#pragma once
// The logged-in user's data from "sac_get_userdata": identity, tunnel flags, the services with
// their single sign-on data and launch URLs, bookmarks, sites and groups, host mappings, load
// balances, internet-blocking exceptions, the endpoint and split-DNS policies, password expiry
// and the login token.

#include <any>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/kits/hv_ip_model.h"
#include "client/models/hv_edr_policy.h"
#include "client/models/hv_service_info.h"
#include "client/models/hv_sso_rule.h"
#include "core/runtime/hv_json.h"

// The local wall-clock time, broken down (tm_year, tm_mon, tm_mday, tm_hour, tm_min, tm_sec,
// tm_wday and tm_yday are read). Tests pass their own.
using HVLocalTimeSource = std::function<std::tm()>;

class HVUserData {
 public:
  using ServiceList = std::vector<std::shared_ptr<HVServiceInfo>>;
  using SSORuleList = std::vector<std::shared_ptr<HVSSORule>>;
  using SSOSubList = std::vector<std::shared_ptr<HVSSOSubAccount>>;

  HVUserData() { empty(); }

  // From the "data" of a successful user-data reply; a null (or non-object) dictionary gives a
  // fresh object. host, port and ticket only build the services' launch URLs; password only
  // goes into vpn_token and the single sign-on credentials. now gives the token's time (the
  // local clock when empty).
  static std::shared_ptr<HVUserData> userdataWithBrokerRspVpnHostVpnPortPasswordTicket(
      const HVJSON& dict, const std::string& host, int64_t port,
      const std::optional<std::string>& password, const std::string& ticket,
      const HVLocalTimeSource& now = {});

  // Resets host, user name, port, ids, flags, cipher, token, the service, bookmark, group,
  // exception and bypass lists, the host mappings and the extras; leaves the rest.
  void empty();

  // The stored object, or null. Known keys: "sso_rules" (SSORuleList), "sso_subs"
  // (SSOSubList); the login and session control add their own.
  const std::any* extraForKey(const std::string& key) const;
  // The stored object when it holds a T, else null.
  template <typename T>
  const T* extraValueForKey(const std::string& key) const {
    const std::any* value = extraForKey(key);
    return value != nullptr ? std::any_cast<T>(value) : nullptr;
  }
  // Stores value under key; an empty value or a missing key does nothing (no removal).
  void setExtraValueForKey(std::any value, const std::optional<std::string>& key);

  // The first rule for the service whose type is 4, 6 or 7; null when none.
  static std::shared_ptr<HVSSORule> querySSORuleBySvcIDInRules(int64_t svcid,
                                                               const SSORuleList& rules);
  // The first sub-account of the single sign-on id; null when none.
  static std::shared_ptr<HVSSOSubAccount> querySSOSubBySSOIDInSubs(int64_t ssoid,
                                                                   const SSOSubList& subs);

  std::map<std::string, std::any> extraData;
  std::string vpn_host;
  std::optional<std::string> vpn_ip;
  int64_t vpn_port = 443;
  int64_t uid = 0;
  std::optional<std::string> domain;
  std::string username;
  int64_t auth_id = 0;
  int64_t auth_type = 0;
  std::optional<std::string> ticket;
  int64_t eid = 0;
  std::optional<std::string> emark;
  std::optional<std::chrono::system_clock::time_point> ctime;
  bool flag_compress = false;
  bool flag_rdpoptimize = false;
  bool flag_block_tlv = false;
  int64_t flag_sslsmx = 0;
  std::string sslsmx_alg_cipher;
  // Access-1 services first, then by ascending access.
  ServiceList services;
  ServiceList bookmarks;
  ServiceList sites;
  ServiceList groups;
  // Host name -> address.
  std::map<std::string, std::string> iphosts;
  HVJSON loads = HVJSON::array();
  bool inet_blocking = false;
  HVIPPool4::RangeList inet_exceptions;
  HVJSON bypass_hosts = HVJSON::array();
  // Base64 of the user name, the Base64 password and the login time: never log it.
  std::string vpn_token;
  std::shared_ptr<HVEDRPolicyGroup> endpoint_policy;
  std::optional<std::string> vpn_version;
  int64_t expire_days = 0;
  bool expire_warning = false;
  int64_t expire_in_days = 0;
  HVJSON dns_split_policy;
  HVJSON jumppolicy;
};
