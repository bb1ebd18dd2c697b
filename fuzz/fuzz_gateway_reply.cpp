// fuzz-link: hv_core_login
// Reply frames from a gateway: the envelope parser over every step kind, and the TLV cursor
// driven by the input itself. The first byte picks the request's tag, the rest is the frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/msg/hv_vpn_msg_context.h"
#include "core/engine/msg/hv_vpn_msg_modules.h"
#include "core/gateway/hv_vpn_msg_table.h"

namespace {

// Reads whatever the packet holds, as a message module would, until nothing moves.
void Drain(HVTLVMsgPacket& packet, HVJSONObject& object) {
  char text[65];
  for (int i = 0; i < 64; ++i) {
    size_t before = packet.Offset();
    uint32_t number = 0;
    packet.GetU32(number);
    text[0] = '\0';
    packet.GetString(text, number % 65);
    if (packet.Offset() == before) break;
  }
  object["data"] = HVJSONObject();
}

void ParseJson(HV_TAP_CTX*, uint32_t, const HVJSON& body, HVJSONObject& object) {
  object["data"] = body.is_object() ? body : HVJSON(HVJSONObject());
}
void ParseTlv(HV_TAP_CTX*, uint32_t, HVTLVMsgPacket& packet, HVJSONObject& object) {
  Drain(packet, object);
}

const HVVPNMsgModules kModules = [] {
  HVVPNMsgModules m;
  m.vpn_parse = ParseJson;
  m.vpn_parse_tlv = ParseTlv;
  m.orvkey_parse = ParseJson;
  return m;
}();

const uint32_t kTags[] = {0x02000202, 0x02000203, 0x0200020E, 0x02000036, 0x01000002,
                          0x0200020D, 0x11000002, 0x0FFF0010, 0x0FFF0021, 0x00130011};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  hv_vpn_msg_set_modules(&kModules);
  HV_TAP_CTX ctx{};
  ctx.msgtag = kTags[data[0] % (sizeof(kTags) / sizeof(kTags[0]))];
  // Copied so that a read past the frame is caught by the sanitizer.
  size_t len = size - 1;
  auto* frame = static_cast<uint8_t*>(std::malloc(len == 0 ? 1 : len));
  if (len != 0) std::memcpy(frame, data + 1, len);
  {
    HVVPNMsgContext context(&ctx);
    std::string envelope = context.ParseResponse(frame, len);
    if (envelope.empty() || envelope[0] != '{') std::abort();
  }
  HVTLVMsgPacket packet(frame, len);
  HVJSONObject object;
  Drain(packet, object);
  std::free(frame);
  return 0;
}
