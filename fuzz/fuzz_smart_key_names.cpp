// fuzz-link: hv_core_security
// Token libraries hand back name lists (device, application, container) in a fixed buffer with
// a length of their own choosing. The first two bytes here are that length, the rest the buffer:
// the split must stay inside the buffer, and every name must be a non-empty run of non-zero
// bytes found in it.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/security/hv_smart_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t length = static_cast<size_t>(data[0]) << 8 | data[1];
  // An exact heap copy, so that a read past the room is caught.
  std::vector<char> room(data + 2, data + size);
  std::vector<std::string> names = hv_smart_key_name_list(room.data(), room.size(), length);
  size_t used = 0;
  for (const std::string& name : names) {
    if (name.empty() || name.find('\0') != std::string::npos) abort();
    if (used + name.size() > room.size()) abort();
    if (std::memcmp(room.data() + used, name.data(), name.size()) != 0) abort();
    used += name.size() + 1;
  }
  return 0;
}
