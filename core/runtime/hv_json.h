#pragma once
// JSON values are nlohmann::json; text goes in and out only through our own parser and dumper,
// whose exact forms peers see (", " and ": " separators, keys in byte order, integers exact,
// other numbers "%.17g", bytes kept as they are). Members of data we did not make are read only
// through the accessors below, which never throw.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

using HVJSON = nlohmann::json;
using HVJSONObject = HVJSON::object_t;  // std::map: keys in byte order
using HVJSONArray = HVJSON::array_t;

// Parses text (strategy 0: standard JSON). On failure out is null and error holds the reason;
// on success error is cleared. A null text gives null and "null input". Returns out.
HVJSON& hv_json_parse(HVJSON& out, const char* text, std::string& error, int strategy = 0);
// The same for a text that need not be zero-terminated; true on success.
bool hv_json_parse_text(HVJSON& out, std::string_view text, std::string& error);

// The serialised text of value.
// strtod in the "C" locale whatever the process's locale is (the GUI sets the user's).
double hv_json_strtod_c(const char* text);

std::string hv_json_dump(const HVJSON& value);
// Appends the serialised text of value to out.
void hv_json_dump(const HVJSON& value, std::string& out);

// The form of outside JSON for a log line, so that no secret reaches a log in whole or in part:
// objects keep their member names and arrays their items, and every other value shows only its
// length as "<n>" (true, false and null as they are), except the values of members named in
// `harmless` (at any depth), which are shown whole. {"id": 7, "params": {"password": <7>}}
std::string hv_json_log_text(const HVJSON& value,
                             std::initializer_list<std::string_view> harmless = {});

// The member key of object, or null when object is not an object or has no such member.
const HVJSON* hv_json_find(const HVJSON& object, const char* key);

// Member as text whatever its type: strings as they are, numbers without trailing zeros
// (integers exact), arrays and objects serialised, bools "true"/"false"; null or missing give
// def.
std::string hv_json_get_str(const HVJSON& object, const char* key, const std::string& def = "");
// A string member as it is; "" when it is missing or of another type.
std::string hv_json_get_string(const HVJSON& object, const char* key);
// Member as int: numbers cut towards zero (then to the low 32 bits), strings read as strtol
// would ("0x" prefix means hex; no digits give 0) and cut to the low 32 bits, bools 1/0; null,
// missing, arrays and objects give def.
int hv_json_get_int(const HVJSON& object, const char* key, int def = 0);
// As hv_json_get_int, the low 32 bits taken as unsigned.
uint32_t hv_json_get_uint(const HVJSON& object, const char* key, uint32_t def = 0);
// As hv_json_get_int with all 64 bits kept (numbers beyond the range saturate).
int64_t hv_json_get_int64(const HVJSON& object, const char* key, int64_t def = 0);
// Numbers, numeric strings (strtod), bools 1/0; anything else def.
double hv_json_get_double(const HVJSON& object, const char* key, double def = 0);
// bools as they are, numbers != 0, strings "true"/"false" or else as hv_json_get_int != 0;
// null, missing, arrays and objects give def.
bool hv_json_get_bool(const HVJSON& object, const char* key, bool def = false);
// The member when it is an object (array); otherwise a shared empty object (array).
const HVJSON& hv_json_get_obj(const HVJSON& object, const char* key);
const HVJSON& hv_json_get_arr(const HVJSON& object, const char* key);
