// The public-address search of the diagnostics: five IP-information services in a fixed order,
// each with its own path and answer format; the first that yields an address wins. Their hosts
// are a setting (nothing is asked while it is empty).

#include <string>
#include <vector>

#include "core/engine/cmd/hv_tools_module.h"
#include "core/net/hv_net_addr.h"
#include "core/runtime/hv_settings.h"
#include "core/runtime/hv_string.h"
#include "core/runtime/hv_string_list.h"

namespace {

constexpr size_t kServiceBuffer = 10240;

struct HV_IPINFO_SERVICE {
  const char* scheme;
  const char* path;
};

constexpr HV_IPINFO_SERVICE kServiceTable[HV_IPINFO_SERVICES] = {
    {"https", "/api.php"}, {"http", "/cityjson?ie=utf-8"}, {"http", "/"},
    {"http", "/"},         {"https", "/app/ipinfo.php"},
};

// The hosts setting split at ',' with empty positions kept.
std::vector<std::string> Hosts() {
  std::vector<std::string> hosts(HV_IPINFO_SERVICES);
  const std::string list = HVSettings::GetString(kHVSettingToolsIPInfoHosts, "");
  size_t start = 0;
  for (size_t i = 0; i < HV_IPINFO_SERVICES && start <= list.size(); ++i) {
    const size_t comma = list.find(',', start);
    const size_t end = comma == std::string::npos ? list.size() : comma;
    hosts[i] = list.substr(start, end - start);
    hv_string_trim(hosts[i]);
    start = end + 1;
  }
  return hosts;
}

// The body of one service's answer; false when the service is not set or did not answer 200.
bool Ask(const std::vector<std::string>& hosts, HVIPInfoService service, const std::string& suffix,
         std::string* body) {
  if (hosts[service].empty()) return false;
  const HV_IPINFO_SERVICE& s = kServiceTable[service];
  const std::string url = std::string(s.scheme) + "://" + hosts[service] + s.path + suffix;
  return hv_tools_fetch(url, kServiceBuffer, body);
}

// The text from the first '{' to the next '}' as a JSON object; null when there is none.
HVJSON Braced(const std::string& body) {
  HVJSON value;
  const size_t open = body.find('{');
  const size_t close = open == std::string::npos ? open : body.find('}', open);
  if (close == std::string::npos) return value;
  std::string error;
  hv_json_parse_text(value, std::string_view(body).substr(open, close - open + 1), error);
  if (!value.is_object()) value = HVJSON();
  return value;
}

// Element i of an array (from 0) as text, read as the JSON accessors read a member.
std::string ElementText(const HVJSONArray& array, size_t i) {
  HVJSONObject wrap;
  wrap["v"] = array[i];
  return hv_json_get_str(HVJSON(std::move(wrap)), "v");
}

// Skips the first line; the rest split at CR, LF and blanks gives address, location, carrier.
bool PlainText(const std::string& body, HVJSONObject& out) {
  const size_t eol = body.find('\n');
  if (eol == std::string::npos) return false;
  HVStringList pieces(body.c_str() + eol + 1, "\r\n ");
  if (pieces.Count() < 3) return false;
  out["public_ip"] = pieces[0];
  out["location"] = pieces[1];
  out["carrier"] = pieces[2];
  return true;
}

bool CityJson(const std::string& body, HVJSONObject& out) {
  const HVJSON value = Braced(body);
  const std::string ip = hv_json_get_str(value, "cip");
  if (ip.empty()) return false;
  out["public_ip"] = ip;
  out["location"] = hv_json_get_str(value, "cname");
  return true;
}

bool Address(const std::string& body, HVJSONObject& out) {
  std::string address = body;
  hv_string_trim(address);
  if (hv_ip_pton(address.c_str(), nullptr) == 0) return false;
  out["public_ip"] = address;
  return true;
}

// The details of an address: an array of at least five elements.
bool AddressDetail(const std::string& body, HVJSONObject& out) {
  HVJSON value;
  std::string error;
  hv_json_parse_text(value, body, error);
  const auto* array = value.get_ptr<const HVJSONArray*>();
  if (array == nullptr || array->size() < 5) return false;
  out["location"] = ElementText(*array, 1) + ElementText(*array, 2);
  out["carrier"] = ElementText(*array, 4);
  return true;
}

bool InfoJson(const std::string& body, HVJSONObject& out) {
  const HVJSON value = Braced(body);
  const std::string ip = hv_json_get_str(value, "ip");
  if (ip.empty()) return false;
  out["public_ip"] = ip;
  out["country_code"] = hv_json_get_str(value, "country");
  out["location"] = hv_json_get_str(value, "province") + hv_json_get_str(value, "city");
  out["carrier"] = hv_json_get_str(value, "isp");
  return true;
}

// One service after the other until one names the address; the address service's answer is
// completed by the service that details it.
bool Search(const std::vector<std::string>& hosts, HVJSONObject& found) {
  std::string body;
  for (HVIPInfoService service :
       {HV_IPINFO_TEXT, HV_IPINFO_CITY_JSON, HV_IPINFO_ADDRESS, HV_IPINFO_INFO_JSON}) {
    // A service that does not answer, or answers something else, is passed over silently.
    found.clear();
    if (!Ask(hosts, service, "", &body) || !hv_tools_read_ipinfo(service, body, found)) continue;
    if (service != HV_IPINFO_ADDRESS) return true;
    const std::string address = found["public_ip"].get_ref<const std::string&>();
    if (Ask(hosts, HV_IPINFO_ADDRESS_DETAIL, address, &body) &&
        hv_tools_read_ipinfo(HV_IPINFO_ADDRESS_DETAIL, body, found)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool hv_tools_read_ipinfo(HVIPInfoService service, const std::string& body, HVJSONObject& out) {
  switch (service) {
    case HV_IPINFO_TEXT:
      return PlainText(body, out);
    case HV_IPINFO_CITY_JSON:
      return CityJson(body, out);
    case HV_IPINFO_ADDRESS:
      return Address(body, out);
    case HV_IPINFO_ADDRESS_DETAIL:
      return AddressDetail(body, out);
    case HV_IPINFO_INFO_JSON:
      return InfoJson(body, out);
    default:
      return false;
  }
}

int HVToolsModule::DoQueryIPInfo(const HVJSON&, HVJSONObject& result) {
  HVJSONObject found;
  if (!Search(Hosts(), found)) return 1;
  for (auto& [key, value] : found) result[key] = std::move(value);
  return 0;
}
