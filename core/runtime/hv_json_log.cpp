// The log form of outside JSON: its shape without its values.
#include <string>

#include "core/runtime/hv_json.h"

namespace {

using Harmless = std::initializer_list<std::string_view>;

// An exact, case-sensitive match against each listed name in turn.
bool IsHarmless(const std::string& name, Harmless harmless) {
  for (std::string_view h : harmless) {
    if (name == h) return true;
  }
  return false;
}

void Append(const HVJSON& value, Harmless harmless, std::string& out) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [name, member] : value.get_ref<const HVJSONObject&>()) {
      if (!first) out += ", ";
      first = false;
      // The member name is written as a JSON string, so it is escaped like any dumped key.
      hv_json_dump(HVJSON(name), out);
      out += ": ";
      // A harmless member is dumped whole, nested objects and arrays included.
      if (IsHarmless(name, harmless)) {
        hv_json_dump(member, out);
      } else {
        Append(member, harmless, out);
      }
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const HVJSON& item : value.get_ref<const HVJSONArray&>()) {
      if (!first) out += ", ";
      first = false;
      Append(item, harmless, out);
    }
    out += ']';
  } else if (value.is_null() || value.is_boolean()) {
    hv_json_dump(value, out);
  } else {
    // Strings show their length in bytes, and numbers the length of their dumped text; for example
    // 3.5 shows as <3> and 1234 as <4>.
    const size_t length =
        value.is_string() ? value.get_ref<const std::string&>().size() : hv_json_dump(value).size();
    out += '<' + std::to_string(length) + '>';
  }
}

}  // namespace

std::string hv_json_log_text(const HVJSON& value, Harmless harmless) {
  std::string out;
  Append(value, harmless, out);
  return out;
}
