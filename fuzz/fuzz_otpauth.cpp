// fuzz-link: hv_core_security
// Key URIs come from QR codes and from callers of the local commands. Whatever the text, the
// evaluation must stay inside it and answer either a code of the announced length or an error.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/runtime/hv_json.h"
#include "core/security/hv_otp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t time = 0;
  for (int i = 0; i < 8; ++i) time = time << 8 | data[i];
  if (time == 0) time = 1;  // 0 would read the clock
  const std::string uri(reinterpret_cast<const char*>(data + 8), size - 8);
  HVJSONObject result;
  if (hv_otpauth_generate(result, uri.c_str(), time)) {
    auto password = result.find("password");
    auto digits = result.find("digits");
    if (password == result.end() || !password->second.is_string()) abort();
    const bool eight = digits != result.end() && digits->second == "8";
    const size_t want = eight ? 8 : 6;
    if (password->second.get<std::string>().size() != want) abort();
  } else if (result.find("_errmsg") == result.end()) {
    abort();
  }
  return 0;
}
