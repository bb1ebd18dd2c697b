// fuzz-link: hv_core_engine
// The head of a request to the core port's own HTTP service (after its request line), as the
// local HTTP handler reads it: nothing may crash; a complete head ends at its first empty line
// within the bound, and no shorter prefix of it reads as complete; a declared body is within the
// bound; the inner paths' access rule answers for every Host, Origin and Sec-Fetch-Site.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/engine/cmd/hv_httpd_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  HV_TAP_HTTPD_HEAD head;
  size_t used = 0;
  const HVHttpdHeadResult result = hv_httpd_parse_head(text, &head, &used);
  hv_httpd_host_is_loopback(head.host);
  const bool allowed = hv_httpd_head_allows_inner(head);
  if (allowed && head.has_origin) std::abort();
  if (result != HVHttpdHeadResult::kComplete) return 0;
  if (used == 0 || used > size || used > HV_HTTPD_HEAD_MAX || text[used - 1] != '\n') std::abort();
  if (head.has_length && head.content_length > HV_HTTPD_BODY_MAX) std::abort();
  // The same head cut anywhere before its end is never complete.
  HV_TAP_HTTPD_HEAD partial;
  size_t partial_used = 0;
  for (size_t cut : {used - 1, used / 2}) {
    if (hv_httpd_parse_head(text.substr(0, cut), &partial, &partial_used) ==
        HVHttpdHeadResult::kComplete) {
      std::abort();
    }
  }
  return 0;
}
