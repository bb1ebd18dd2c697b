#pragma once
// Small helpers shared by the message module's codecs.

#include <string>

#include "core/runtime/hv_json.h"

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
