// fuzz-link: hv_core_runtime
// The settings file is written by hand: whatever it holds, loading it never fails hard, and
// only the keys the loader knows are ever set.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/runtime/hv_log.h"
#include "core/runtime/hv_settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_hv_log_level.store(HV_LOG_OFF + 1);  // every input logs why it was skipped: keep it quiet
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  HVSettings::Clear();
  HVSettings::LoadText(text, "fuzz");
  // A key outside the known set in the input must never have been stored.
  if (HVSettings::Find("unknown_key").has_value()) abort();
  HVSettings::Clear();
  return 0;
}
