#pragma once
// Small helpers shared by the message module's codecs.

#include <string>

#include "core/runtime/hv_json.h"

// Tickets reach log lines only as a short prefix.
inline std::string hv_vpn_ticket_prefix(const std::string& ticket) {
  return ticket.size() <= 16 ? ticket : ticket.substr(0, 16) + "...";
}

// The compact text of object for a log line, with a "ticket"/"Ticket" string cut to its prefix.
inline std::string hv_vpn_log_text(const HVJSONObject& object) {
  HVJSONObject copy = object;
  for (const char* key : {"ticket", "Ticket"}) {
    auto it = copy.find(key);
    if (it != copy.end() && it->second.is_string()) {
      it->second = hv_vpn_ticket_prefix(it->second.get_ref<const std::string&>());
    }
  }
  return hv_json_dump(HVJSON(std::move(copy)));
}

// The member key of value when it is an array, else null.
inline const HVJSON* hv_vpn_find_array(const HVJSON& value, const char* key) {
  const HVJSON* member = hv_json_find(value, key);
  return member != nullptr && member->is_array() ? member : nullptr;
}

// The member key of value when it is an object, else null.
inline const HVJSON* hv_vpn_find_object(const HVJSON& value, const char* key) {
  const HVJSON* member = hv_json_find(value, key);
  return member != nullptr && member->is_object() ? member : nullptr;
}
