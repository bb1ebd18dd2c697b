#pragma once
// A service's hosts as a plain record: its identifier, address and port ranges and the host
// names it covers, with lookups over a vector of such records by address and port or by name.
// The session's own service table (hv_session_services.h) is what the core queries; this form
// builds from the same service objects and keeps their lists as given, without indexes.

#include <cstdint>
#include <string>
#include <vector>

#include "core/net/hv_ip_table.h"
#include "core/net/hv_net_addr.h"
#include "core/runtime/hv_json.h"

struct HV_SERVICE_HOST_RECORD {
  uint32_t svcid = 0;
  std::vector<HV_IP_RANGE4> ipv4;  // host order
  std::vector<HV_IP_RANGE6> ipv6;  // sorted by start
  std::vector<HV_PORT_RANGE> ports;
  std::vector<std::string> includes;  // lower case; "*" alone for any host
  std::vector<std::string> excludes;
};

// A service's host-name list as given: the texts of an array, or one text split at "|", ";" and
// ",", empty pieces included. The session's table and this one each trim it their own way.
std::vector<std::string> hv_service_host_items(const HVJSON& service, const char* key);

class HVServiceHostTable {
 public:
  // Fills out from a service object ("id", "orig_servername", "orig_serverip", "orig_typeport",
  // "hostname_includes", "hostname_excludes"). False, out untouched, for a full-tunnel service
  // ("access" 1 in its low 8 bits), whose hosts live in the tunnel's filter tables instead.
  static bool BuildRecord(const HVJSON& service, HV_SERVICE_HOST_RECORD* out);
  // An array, or one text split at "|", ";" and ",": lower-cased; "*" alone when any entry is
  // "*" or "any"; else without empty entries and duplicates, patterns after plain names.
  static std::vector<std::string> ReadHostNames(const HVJSON& service, const char* key);

  // The identifier of the first record whose ports hold dst's port and whose ranges of dst's
  // family hold its address; 0 when none.
  static uint32_t QueryByAddress(const std::vector<HV_SERVICE_HOST_RECORD>& records,
                                 const HV_PEER_ADDR& dst);
  // The identifier of the first record one of whose included names matches host (lower-cased):
  // a pattern ("*" or "?" in it) as a wildcard match, a plain name ignoring case; 0 when none.
  static uint32_t QueryByName(const std::vector<HV_SERVICE_HOST_RECORD>& records, const char* host);
};
