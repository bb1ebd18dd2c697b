/*
 * Builds HVServiceInfo entries from the gateway's user-data and bookmark dictionaries and answers
 * range and ordering questions about them. initWithBrokerRsp resets the entry and reads each
 * field, then setAddressInfo turns the textual bounds into a numeric IPv4 range and a byte IPv6
 * range. containtsIPPort later tests an address against those bounds together with port_range_arr.
 * Group ids arrive as a list or delimited text and leave as comma-joined text in coreJson. Sign-on
 * extras live in a string map that setExtraValueForKey edits.
 */
#include "client/models/hv_service_info.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "client/kits/hv_dictionary_kit.h"
#include "client/kits/hv_ip_kit.h"
#include "client/kits/hv_string_kit.h"
#include "client/models/hv_model_text.h"
#include "client/models/hv_vpn_msg_kit.h"

namespace {

using Kit = HVDictionaryKit;

// Only text that validates as an IPv4 address is converted; a hostname or an IPv6 text gives
// nullopt, so the caller keeps its previous bounds.
std::optional<uint32_t> ParseIPv4(const std::optional<std::string>& text) {
  if (!text || HVIPKit::validateIpAddress(*text) != AF_INET) return std::nullopt;
  return HVIPKit::ipv4FromString(*text);
}

// inet_pton returns 1 only for well-formed IPv6 text; anything else, including an IPv4 text, gives
// no value.
std::optional<HVServiceInfo::IPv6> ParseIPv6(const std::optional<std::string>& text) {
  HVServiceInfo::IPv6 bytes{};
  if (!text || inet_pton(AF_INET6, text->c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

// "groupids" given as a list: numbers by their integer value, texts split like a text value.
std::vector<int64_t> GroupIdsOfList(const HVJSON& list) {
  std::vector<int64_t> ids;
  for (const HVJSON& item : list) {
    if (item.is_string()) {
      for (int64_t id : HVServiceInfo::groupIDsFromString(item.get_ref<const std::string&>())) {
        ids.push_back(id);
      }
    } else if (item.is_number() || item.is_boolean()) {
      // Wrapping the item in a one-key object lets the dictionary kit's integer conversion read it
      // the same way it reads reply fields.
      const HVJSONObject wrap{{"v", item}};
      const int64_t id = Kit::dictionaryIntegerForKey(HVJSON(wrap), "v");
      // As with text ids, 0 and negative values are dropped.
      if (id > 0) ids.push_back(id);
    }
  }
  return ids;
}

}  // namespace

std::shared_ptr<HVServiceInfo> HVServiceInfo::serviceFromBrokerRsp(const HVJSON& dict) {
  if (!dict.is_object()) return nullptr;
  auto service = std::make_shared<HVServiceInfo>();
  service->initWithBrokerRsp(dict);
  return service;
}

void HVServiceInfo::initWithBrokerRsp(const HVJSON& dict) {
  // The service starts empty and gets only what the reply says.
  *this = HVServiceInfo();
  svcid = Kit::dictionaryIntegerForKey(dict, "id");
  // A "groupids" array goes item by item; any other value is read as text, such as "3,5;7".
  if (const HVJSON* list = Kit::dictionaryArrayForKey(dict, "groupids")) {
    groupids = GroupIdsOfList(*list);
  } else {
    groupids = groupIDsFromString(Kit::dictionaryStringForKey(dict, "groupids"));
  }
  siteid = Kit::dictionaryIntegerForKey(dict, "site_id");
  const HVJSON* ranges = Kit::dictionaryArrayForKey(dict, "port_range_arr");
  port_range_arr = ranges != nullptr ? *ranges : HVJSON::array();
  name = hv_model_trim(Kit::dictionaryStringForKey(dict, "name").value_or(""));
  access = Kit::dictionaryIntegerForKey(dict, "access");
  flag = Kit::dictionaryIntegerForKey(dict, "flag");
  type = Kit::dictionaryIntegerForKey(dict, "type");
  path = Kit::dictionaryStringForKey(dict, "path");
  // An access above 1 hides the service just as an explicit hidden of 1 does; hidden services get
  // no launch URL later.
  hidden = Kit::dictionaryIntegerForKey(dict, "hidden") == 1 || access > 1;
  const HVJSON* apps = Kit::dictionaryArrayForKey(dict, "aapp");
  // A missing "aapp" leaves aapp null, unlike port_range_arr, which becomes an empty array.
  aapp = apps != nullptr ? *apps : HVJSON();
  xorig_servername_ = Kit::dictionaryStringForKey(dict, "orig_servername");
  xorig_serverip_ = Kit::dictionaryStringForKey(dict, "orig_serverip");
  xorig_typeport_ = Kit::dictionaryStringForKey(dict, "orig_typeport");
  // Address fields come from this same dictionary, not from the orig_* texts; only
  // setOrigServerNameOrigServeripOrigTypeport derives them from those texts.
  setAddressInfo(dict);
  access_agent = Kit::dictionaryIntegerForKey(dict, "access_agent");
  // Any nonzero "web_sso_url" marks gateway sign-on (8). The user-data factory applies a rule only
  // while sso_type is 0, so this value takes precedence.
  sso_type = Kit::dictionaryIntegerForKey(dict, "web_sso_url") != 0 ? 8 : 0;
}

std::shared_ptr<HVServiceInfo> HVServiceInfo::bookmarkFromBrokerRsp(const HVJSON& dict) {
  return bookmarkWithIdTitleUrl(Kit::dictionaryIntegerForKey(dict, "id"),
                                Kit::dictionaryStringForKey(dict, "title").value_or(""),
                                Kit::dictionaryStringForKey(dict, "url").value_or(""));
}

std::shared_ptr<HVServiceInfo> HVServiceInfo::bookmarkWithIdTitleUrl(
    int64_t id, const std::optional<std::string>& title, const std::optional<std::string>& url) {
  auto mark = std::make_shared<HVServiceInfo>();
  mark->initWithBookmarkIDTitleUrl(id, title, url);
  return mark;
}

void HVServiceInfo::initWithBookmarkIDTitleUrl(int64_t id, const std::optional<std::string>& title,
                                               const std::optional<std::string>& url) {
  *this = HVServiceInfo();
  svcid = id;
  name = title;
  url_ = url;
  // An empty or missing url leaves type 0 and url as given.
  if (!url_ || url_->empty()) return;
  if (url_->find("://") == std::string::npos) url_ = "http://" + *url_;
  if (url_->starts_with("ftp")) {
    type = 3;
  } else if (url_->starts_with("https")) {
    type = 2;
  } else {
    type = 1;
  }
}

std::vector<int64_t> HVServiceInfo::groupIDsFromString(const std::optional<std::string>& text) {
  std::vector<int64_t> ids;
  if (!text) return ids;
  // Example: "4;4,0" gives [4, 4]; pieces that do not give a value above 0 are left out.
  for (const std::string& piece : hv_model_split(*text, ",; ")) {
    const int64_t id = HVDictionaryKit::integerValueOfString(piece);
    if (id > 0) ids.push_back(id);
  }
  return ids;
}

std::string HVServiceInfo::groupIDsToString(const std::optional<std::vector<int64_t>>& ids) {
  std::string text;
  if (!ids) return text;
  for (size_t i = 0; i < ids->size(); ++i) {
    if (i > 0) text += ",";
    text += std::to_string((*ids)[i]);
  }
  return text;
}

void HVServiceInfo::setAddressInfo(const HVJSON& info) {
  hostname = Kit::dictionaryStringForKey(info, "hostname").value_or("");
  if (auto start = ParseIPv4(Kit::dictionaryStringForKey(info, "ipv4_start"))) {
    ipv4Start_ = *start;
    // A missing or invalid end makes the range the single start address.
    ipv4End_ = ParseIPv4(Kit::dictionaryStringForKey(info, "ipv4_end")).value_or(*start);
  }
  if (auto start = ParseIPv6(Kit::dictionaryStringForKey(info, "ipv6_start"))) {
    ipv6Start_ = start;
    ipv6End_ = ParseIPv6(Kit::dictionaryStringForKey(info, "ipv6_end")).value_or(*start);
  }
  // Only one port range is taken here, and port takes its start, so 8080 to 8090 gives port 8080.
  portStart_ = Kit::dictionaryIntegerForKey(info, "port_start");
  portEnd_ = Kit::dictionaryIntegerForKey(info, "port_end");
  port = portStart_;
}

void HVServiceInfo::setOrigServerNameOrigServeripOrigTypeport(
    const std::optional<std::string>& servername, const std::optional<std::string>& serverip,
    const std::optional<std::string>& typeport) {
  xorig_servername_ = servername;
  xorig_serverip_ = serverip;
  xorig_typeport_ = typeport;
  // The current access value feeds the parse, so access should be set before this is called.
  setAddressInfo(
      HVVPNMsgKit::parseServernameServeripTypeportAccess(servername, serverip, typeport, access));
}

bool HVServiceInfo::containtsPort(int64_t p) const {
  // A null port_range_arr, as in a bookmark or a plain entry, holds no ports.
  if (!port_range_arr.is_array()) return false;
  for (const HVJSON& range : port_range_arr) {
    // Both ends are inclusive.
    if (Kit::dictionaryIntegerForKey(range, "port_start") <= p &&
        p <= Kit::dictionaryIntegerForKey(range, "port_end")) {
      return true;
    }
  }
  return false;
}

bool HVServiceInfo::containtsIPPort(const std::string& address, int64_t p) const {
  if (address.empty() || p <= 0) return false;
  bool inside = false;
  // A colon selects the IPv6 test only when IPv6 bounds exist. Otherwise the text goes to IPv4
  // parsing, which rejects an IPv6 text, so the result is false.
  if (address.find(':') != std::string::npos && ipv6Start_ && ipv6End_) {
    const std::optional<IPv6> ip = ParseIPv6(address);
    // ipv6CompareIp2 is used as a three-way comparison, giving start <= ip <= end.
    inside = ip && HVIPKit::ipv6CompareIp2(ipv6Start_->data(), ip->data()) <= 0 &&
             HVIPKit::ipv6CompareIp2(ip->data(), ipv6End_->data()) <= 0;
  } else {
    const std::optional<uint32_t> ip = ParseIPv4(address);
    inside = ip && ipv4Start_ <= *ip && *ip <= ipv4End_;
  }
  return inside && containtsPort(p);
}

int HVServiceInfo::compareId(const HVServiceInfo& other) const {
  if (svcid == other.svcid) return 0;
  return svcid < other.svcid ? -1 : 1;
}

int HVServiceInfo::compareAccess(const HVServiceInfo& other) const {
  if (access == other.access) return 0;
  // Example: access values 3, 1, 0 order as 1, 0, 3.
  if (access == 1) return -1;
  if (other.access == 1) return 1;
  return access < other.access ? -1 : 1;
}

std::optional<std::string> HVServiceInfo::extraForKey(const std::string& key) const {
  const auto it = extraData_.find(key);
  if (it == extraData_.end()) return std::nullopt;
  return it->second;
}

void HVServiceInfo::setExtraValueForKey(const std::optional<std::string>& value,
                                        const std::optional<std::string>& key) {
  if (!key) return;
  if (!value) {
    extraData_.erase(*key);
    return;
  }
  extraData_[*key] = *value;
}

HVJSON HVServiceInfo::coreJson() const {
  HVJSON item = HVJSON::object();
  // groupids become one text such as "3,5", not a list.
  item["id"] = std::to_string(svcid);
  item["groupids"] = groupIDsToString(groupids);
  item["type"] = std::to_string(type);
  item["flag"] = std::to_string(flag);
  item["access"] = std::to_string(access);
  item["access_agent"] = std::to_string(access_agent);
  item["hostname"] = hostname.value_or("");
  item["orig_servername"] = xorig_servername_.value_or("");
  item["orig_serverip"] = xorig_serverip_.value_or("");
  item["orig_typeport"] = xorig_typeport_.value_or("");
  return item;
}

std::string HVServiceInfo::coreJsonString() const {
  // An encoding failure yields "{}".
  return HVStringKit::jsonEncode(coreJson()).value_or("{}");
}
