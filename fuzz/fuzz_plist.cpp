// fuzz-link: hv_platform_plist
// Property lists from the private folder: whatever the bytes, parsing ends with a value or a
// refusal, and a value read once is written and read back unchanged.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/plist/hv_plist.h"

namespace {

// NaN is the one value that differs from itself.
bool HasNaN(const HVPlistValue& value) {
  if (const double* real = value.get<double>()) return *real != *real;
  if (const auto* array = value.get<HVPlistValue::Array>()) {
    for (const HVPlistValue& item : *array) {
      if (HasNaN(item)) return true;
    }
  }
  if (const auto* dict = value.get<HVPlistValue::Dict>()) {
    for (const auto& [key, item] : *dict) {
      if (HasNaN(item)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<HVPlistValue> value = hv_plist_parse(text);
  if (!value) return 0;
  (void)hv_plist_to_json(*value);
  const std::optional<std::string> written = hv_plist_serialize(*value);
  if (!written) return 0;  // a text XML 1.0 cannot carry
  const std::optional<HVPlistValue> again = hv_plist_parse(*written);
  if (!again) abort();
  if (!HasNaN(*value) && !(*again == *value)) abort();
  return 0;
}
