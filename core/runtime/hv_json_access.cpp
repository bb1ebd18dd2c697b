
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "core/runtime/hv_json.h"

// Never-throwing reads of members of data we did not make: every type mismatch falls back to
// the caller's default, and only get_ptr (which returns null instead of throwing) touches values.

namespace {

// Doubles cut towards zero into 64 bits; out-of-range values saturate and NaN reads as 0,
// where a plain cast would be undefined.
int64_t DoubleToInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// "0x..." (at least three characters) in base 16, anything else in base 10, as strtol reads it.
int64_t StringToInt64(const std::string& s) {
  if (s.size() >= 3 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    return strtoll(s.c_str() + 2, nullptr, 16);
  }
  return strtoll(s.c_str(), nullptr, 10);
}

// The member as a 64-bit integer, or nothing for null, missing, arrays and objects.
std::optional<int64_t> MemberInt64(const HVJSON& object, const char* key) {
  const HVJSON* v = hv_json_find(object, key);
  if (!v) return std::nullopt;
  if (auto p = v->get_ptr<const HVJSON::number_integer_t*>()) return *p;
  if (auto p = v->get_ptr<const HVJSON::number_unsigned_t*>()) return static_cast<int64_t>(*p);
  if (auto p = v->get_ptr<const HVJSON::number_float_t*>()) return DoubleToInt64(*p);
  if (auto p = v->get_ptr<const HVJSON::string_t*>()) return StringToInt64(*p);
  if (auto p = v->get_ptr<const HVJSON::boolean_t*>()) return *p ? 1 : 0;
  return std::nullopt;
}

// "%f" then trailing zeros and a bare '.' removed; to_chars keeps the '.' whatever the locale,
// and its buffer holds the widest double.
std::string FloatText(double d) {
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 6);
  size_t n = static_cast<size_t>(res.ptr - buf);
  if (memchr(buf, '.', n)) {
    while (n > 1 && buf[n - 1] == '0') --n;
    if (n > 1 && buf[n - 1] == '.') --n;
  }
  return std::string(buf, n);
}

}  // namespace

const HVJSON* hv_json_find(const HVJSON& object, const char* key) {
  if (!key) return nullptr;
  const auto* obj = object.get_ptr<const HVJSONObject*>();
  if (!obj) return nullptr;
  auto it = obj->find(std::string_view(key));
  return it == obj->end() ? nullptr : &it->second;
}

std::string hv_json_get_string(const HVJSON& object, const char* key) {
  const HVJSON* v = hv_json_find(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::string hv_json_get_str(const HVJSON& object, const char* key, const std::string& def) {
  const HVJSON* v = hv_json_find(object, key);
  if (!v) return def;
  switch (v->type()) {
    case HVJSON::value_t::string:
      return *v->get_ptr<const HVJSON::string_t*>();
    case HVJSON::value_t::number_integer:
      return std::to_string(*v->get_ptr<const HVJSON::number_integer_t*>());
    case HVJSON::value_t::number_unsigned:
      return std::to_string(*v->get_ptr<const HVJSON::number_unsigned_t*>());
    case HVJSON::value_t::number_float:
      return FloatText(*v->get_ptr<const HVJSON::number_float_t*>());
    case HVJSON::value_t::array:
    case HVJSON::value_t::object:
      return hv_json_dump(*v);
    case HVJSON::value_t::boolean:
      return *v->get_ptr<const HVJSON::boolean_t*>() ? "true" : "false";
    default:
      return def;
  }
}

int hv_json_get_int(const HVJSON& object, const char* key, int def) {
  auto v = MemberInt64(object, key);
  // The low 32 bits, so that "0xFFFFFFFF" reads as -1.
  return v ? static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(*v))) : def;
}

uint32_t hv_json_get_uint(const HVJSON& object, const char* key, uint32_t def) {
  auto v = MemberInt64(object, key);
  return v ? static_cast<uint32_t>(static_cast<uint64_t>(*v)) : def;
}

int64_t hv_json_get_int64(const HVJSON& object, const char* key, int64_t def) {
  return MemberInt64(object, key).value_or(def);
}

double hv_json_get_double(const HVJSON& object, const char* key, double def) {
  const HVJSON* v = hv_json_find(object, key);
  if (!v) return def;
  if (auto p = v->get_ptr<const HVJSON::number_float_t*>()) return *p;
  if (auto p = v->get_ptr<const HVJSON::number_integer_t*>()) return static_cast<double>(*p);
  if (auto p = v->get_ptr<const HVJSON::number_unsigned_t*>()) return static_cast<double>(*p);
  if (auto p = v->get_ptr<const HVJSON::string_t*>()) return hv_json_strtod_c(p->c_str());
  if (auto p = v->get_ptr<const HVJSON::boolean_t*>()) return *p ? 1 : 0;
  return def;
}

bool hv_json_get_bool(const HVJSON& object, const char* key, bool def) {
  const HVJSON* v = hv_json_find(object, key);
  if (!v) return def;
  if (auto p = v->get_ptr<const HVJSON::boolean_t*>()) return *p;
  if (auto p = v->get_ptr<const HVJSON::string_t*>()) {
    if (*p == "true") return true;
    if (*p == "false") return false;
  }
  auto n = MemberInt64(object, key);
  if (auto p = v->get_ptr<const HVJSON::number_float_t*>()) return *p != 0;
  return n ? *n != 0 : def;
}

const HVJSON& hv_json_get_obj(const HVJSON& object, const char* key) {
  static const HVJSON empty = HVJSON::object();
  const HVJSON* v = hv_json_find(object, key);
  return v && v->is_object() ? *v : empty;
}

const HVJSON& hv_json_get_arr(const HVJSON& object, const char* key) {
  static const HVJSON empty = HVJSON::array();
  const HVJSON* v = hv_json_find(object, key);
  return v && v->is_array() ? *v : empty;
}
