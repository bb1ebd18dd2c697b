// fuzz-link: hv_core_runtime
// The JSON parser reads replies and commands from outside. Besides not crashing, whatever it
// accepts must survive a trip through the dumper: parse(dump(parse(x))) == parse(x). (The text
// itself may change once: -0.0 prints as "-0", which reads back as the integer 0.)

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/runtime/hv_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  HVJSON first;
  std::string error;
  if (!hv_json_parse_text(first, input, error)) {
    if (!first.is_null() || error.empty()) abort();
    return 0;
  }
  std::string text = hv_json_dump(first);
  HVJSON second;
  if (!hv_json_parse_text(second, text, error)) abort();
  if (!(first == second)) abort();

  // The accessors never throw, whatever the member holds.
  if (const auto* obj = first.get_ptr<const HVJSONObject*>()) {
    for (const auto& [key, value] : *obj) {
      (void)value;
      (void)hv_json_get_str(first, key.c_str(), "d");
      (void)hv_json_get_int(first, key.c_str(), 1);
      (void)hv_json_get_int64(first, key.c_str(), 1);
      (void)hv_json_get_double(first, key.c_str(), 1);
      (void)hv_json_get_bool(first, key.c_str(), true);
      (void)hv_json_get_obj(first, key.c_str());
      (void)hv_json_get_arr(first, key.c_str());
    }
  }
  return 0;
}
