// fuzz-link: hv_core_engine
// The core port's first-bytes classification and the SOCKS readers on arbitrary beginnings: each
// works on a heap copy of exactly the input, so any read past what arrived is caught.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/hub/hv_tap_first_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  const uint8_t* head = bytes.empty() ? nullptr : bytes.data();
  const size_t head_len = std::min(size, HV_HUB_HEAD_BYTES);
  if (head == nullptr) return 0;
  uint32_t tag = 0;
  hv_tap_hub_classify(head, head_len, size, &tag);
  hv_tap_client_hello_complete(head, head_len, size);
  hv_tap_socks5_greeting(head, head_len, size);
  HV_SOCKS4_REQUEST request;
  if (hv_tap_socks4_parse(head, size, &request) == HVSocks4Parse::kComplete) {
    // The host text always ends inside its field.
    if (std::find(request.host, request.host + sizeof(request.host), '\0') ==
        request.host + sizeof(request.host)) {
      __builtin_trap();
    }
    if (request.length > size) __builtin_trap();
  }
  return 0;
}
