// fuzz-link: hv_core_login
// Reply bodies of the login messages through the message module's parsers: portal, both
// authentication replies (with a kept request body), user data, heartbeat, agent login, QR code,
// application list and the rest. The first byte picks the tag, the rest is the JSON body text;
// the same text also goes through the password-policy normaliser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/login/hv_vpn_module.h"
#include "core/runtime/hv_json.h"

namespace {

const uint32_t kTags[] = {0x02000202, 0x02000203, 0x0200020E, 0x02000205, 0x0200020A,
                          0x02000211, 0x02000214, 0x02000215, 0x02000216, 0x02000219,
                          0x0200020F, 0x02000036, 0x02000207, 0x02000206};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  HVJSON body;
  std::string error;
  hv_json_parse_text(body, text, error);

  HV_TAP_CTX ctx{};
  ctx.msgtag = kTags[data[0] % (sizeof(kTags) / sizeof(kTags[0]))];
  // A kept authentication body of the input's own bytes, as the build step leaves it.
  ctx.text = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(ctx.text, text.data(), text.size());
  ctx.text[text.size()] = '\0';
  ctx.text_len = static_cast<int32_t>(text.size());
  {
    HVVPNModule module(&ctx);
    HVJSONObject out;
    module.ParseResponse(ctx.msgtag, body, out);
    auto it = out.find("data");
    if (it == out.end() || !it->second.is_object()) std::abort();
    if (hv_json_dump(HVJSON(out)).empty()) std::abort();
  }
  HVJSONObject policy;
  HVVPNModule::ParsePasswordPolicy(policy, std::string(text));
  if (policy.size() != 10) std::abort();
  std::free(ctx.text);
  return 0;
}
