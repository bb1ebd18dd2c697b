#include "tests/gateway/hv_gateway_test_util.h"

namespace {

int Build(HV_TAP_CTX*, uint32_t, const HVJSON& request, HVJSONObject& object) {
  // A non-object request yields an empty body and success.
  if (!request.is_object()) return 0;
  for (const auto& [key, value] : request.get_ref<const HVJSONObject&>()) {
    // rfind at position 0 is a prefix test: every vpn_ member is skipped.
    if (key.rfind("vpn_", 0) == 0 || key == "ticket") continue;
    object[key] = value;
  }
  // Lets a test make the builder fail.
  return hv_json_get_int(request, "test_build_result", 0);
}

void Parse(HV_TAP_CTX*, uint32_t, const HVJSON& body, HVJSONObject& object) {
  object["data"] = body.is_object() ? body : HVJSON(HVJSONObject());
}

int BuildTlv(HV_TAP_CTX*, uint32_t tag, const HVJSON& request, HVTLVMsgPacket& packet) {
  // Any other tag makes the TLV build fail with the network error.
  if (tag != HV_MSG_NC_TUNNEL) return static_cast<int>(HV_ERR_NETWORK);
  packet.PutString(hv_json_get_str(request, "username"));
  packet.PutU32(static_cast<uint32_t>(hv_json_get_int(request, "version", 1)));
  return 0;
}

void ParseTlv(HV_TAP_CTX*, uint32_t, HVTLVMsgPacket& packet, HVJSONObject& object) {
  // One byte more than the 256 GetString may fill leaves a terminating zero.
  char text[257] = {};
  uint32_t number = 0;
  packet.GetString(text, 256);
  packet.GetU32(number);
  HVJSONObject data;
  data["text"] = text;
  data["number"] = number;
  object["data"] = std::move(data);
}

// Filled once by the lambda at static initialisation; the returned pointer stays valid for the
// whole process.
const HVVPNMsgModules kModules = [] {
  HVVPNMsgModules m;
  m.vpn_build = Build;
  m.vpn_parse = Parse;
  m.vpn_build_tlv = BuildTlv;
  m.vpn_parse_tlv = ParseTlv;
  m.orvkey_build = Build;
  m.orvkey_parse = Parse;
  return m;
}();

}  // namespace

const HVVPNMsgModules* hv_test_passthrough_modules() {
  return &kModules;
}
