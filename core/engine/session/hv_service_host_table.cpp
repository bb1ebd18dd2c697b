/*
 * Turns service JSON into host records (service id, IPv4 and IPv6 ranges, port ranges, included
 * and excluded host names) and finds a service by destination address or host name. BuildRecord
 * parses addresses and ports with the address utilities, sorts IPv6 ranges by start and normalizes
 * the name lists. The query functions scan records in the given order and return the first match's
 * id, or 0 when none matches.
 */
#include "core/engine/session/hv_service_host_table.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/engine/session/hv_vpn_policy_hosts.h"
#include "core/net/hv_net_lists.h"
#include "core/runtime/hv_string.h"
#include "core/runtime/hv_string_list.h"

namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool IsPattern(const std::string& name) {
  return name.find_first_of("*?") != std::string::npos;
}

// Port ranges are inclusive at both ends.
bool HasPort(const HV_SERVICE_HOST_RECORD& record, uint16_t port) {
  return std::any_of(record.ports.begin(), record.ports.end(),
                     [port](const HV_PORT_RANGE& r) { return r.from <= port && port <= r.to; });
}

// IPv4 ranges are all scanned, inclusive at both ends; the IPv6 scan relies on BuildRecord's sort
// by start and stops at the first range starting above the address; any other family never
// matches.
bool HasAddress(const HV_SERVICE_HOST_RECORD& record, const HV_IP_ADDR& ip) {
  if (ip.family == AF_INET) {
    return std::any_of(record.ipv4.begin(), record.ipv4.end(), [&](const HV_IP_RANGE4& r) {
      return r.start <= ip.addr.ipv4 && ip.addr.ipv4 <= r.end;
    });
  }
  if (ip.family != AF_INET6) return false;
  for (const HV_IP_RANGE6& r : record.ipv6) {
    if (std::memcmp(r.start, ip.addr.ipv6, 16) > 0) break;  // sorted: no later range holds it
    if (std::memcmp(ip.addr.ipv6, r.end, 16) <= 0) return true;
  }
  return false;
}

}  // namespace

// Accepts an array (non-string members dropped) or one string split on '|', ';' or ','; e.g.
// "a.com|b.com;c.com" gives three items, and a missing key gives none.
std::vector<std::string> hv_service_host_items(const HVJSON& service, const char* key) {
  std::vector<std::string> items;
  const HVJSON* value = hv_json_find(service, key);
  if (value != nullptr && value->is_array()) {
    for (const HVJSON& v : *value) {
      if (v.is_string()) items.push_back(v.get_ref<const std::string&>());
    }
  } else if (value != nullptr && value->is_string()) {
    HVStringList pieces(value->get_ref<const std::string&>().c_str(), "|;,");
    pieces.ToVector(items);
  }
  return items;
}

// Names are lowered and deduplicated, and "*" or "any" anywhere collapses the list to just "*";
// e.g. ["B.com", "b.com", "x.org"] gives two names ordered by ComparePatternEx.
std::vector<std::string> HVServiceHostTable::ReadHostNames(const HVJSON& service, const char* key) {
  const std::vector<std::string> items = hv_service_host_items(service, key);
  std::vector<std::string> out;
  for (const std::string& item : items) {
    const std::string name = Lower(item);
    if (name == "*" || name == "any") return {"*"};
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) {
      out.push_back(name);
    }
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return HVVpnPolicyHosts::ComparePatternEx(a, b) < 0;
  });
  return out;
}

bool HVServiceHostTable::BuildRecord(const HVJSON& service, HV_SERVICE_HOST_RECORD* out) {
  // Only the low byte of access is compared, so 0x101 also counts as 1 and the service gets no
  // record.
  if (out == nullptr || (hv_json_get_int(service, "access", 0) & 0xFF) == 1) return false;
  HV_SERVICE_HOST_RECORD record;
  record.svcid = hv_json_get_uint(service, "id", 0);
  const std::string server = hv_json_get_str(service, "orig_servername");
  const std::string networks = hv_json_get_str(service, "orig_serverip");
  HVVpnAddrUtil::ParseIP(record.ipv4, record.ipv6, server.c_str(), networks.c_str(), false,
                         nullptr);
  // Sorted by start so HasAddress can stop early.
  std::sort(record.ipv6.begin(), record.ipv6.end(),
            [](const HV_IP_RANGE6& a, const HV_IP_RANGE6& b) {
              return std::memcmp(a.start, b.start, 16) < 0;
            });
  HVPortTable ports;
  HVVpnAddrUtil::ParsePort(ports, hv_json_get_str(service, "orig_typeport").c_str(), false);
  record.ports = ports.Ranges();
  record.includes = ReadHostNames(service, "hostname_includes");
  record.excludes = ReadHostNames(service, "hostname_excludes");
  *out = std::move(record);
  return true;
}

// A record matches only when both the port and the address fall in its ranges.
uint32_t HVServiceHostTable::QueryByAddress(const std::vector<HV_SERVICE_HOST_RECORD>& records,
                                            const HV_PEER_ADDR& dst) {
  for (const HV_SERVICE_HOST_RECORD& record : records) {
    if (HasPort(record, dst.port) && HasAddress(record, dst.ip)) return record.svcid;
  }
  return 0;
}

// Only included names count, compared case-insensitively: entries with '*' or '?' use wildcard
// matching against the lowered host, others exact comparison.
uint32_t HVServiceHostTable::QueryByName(const std::vector<HV_SERVICE_HOST_RECORD>& records,
                                         const char* host) {
  if (host == nullptr || *host == '\0') return 0;
  const std::string name = Lower(host);
  for (const HV_SERVICE_HOST_RECORD& record : records) {
    for (const std::string& entry : record.includes) {
      const bool hit = IsPattern(entry) ? hv_str_wildcard_match(name.c_str(), entry.c_str())
                                        : strcasecmp(name.c_str(), entry.c_str()) == 0;
      if (hit) return record.svcid;
    }
  }
  return 0;
}
