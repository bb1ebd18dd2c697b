// fuzz-link: hv_core_login
// The tunnel handshake reply (and the certificate-application replies) on arbitrary bodies: no
// read outside the frame, whatever lengths and counts it claims, and every value is text.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/gateway/hv_vpn_msg_cert.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/login/hv_vpn_module.h"
#include "core/runtime/hv_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  // An exact-size heap copy, so that a read past the frame is caught.
  std::vector<uint8_t> frame(data, data + size);
  const uint8_t* bytes = frame.empty() ? nullptr : frame.data();

  HVTLVMsgPacket packet(bytes, frame.size());
  HVVPNModule module(nullptr);
  HVJSONObject out;
  module.ParseResponseTLV(HV_MSG_NC_TUNNEL, packet, out);
  for (const auto& [key, value] : out["data"].items()) {
    if (!value.is_string() && !value.is_array()) __builtin_trap();
    (void)key;
  }

  HVTLVMsgPacket state(bytes, frame.size());
  HVJSONObject cert;
  HVVPNMsgCert::ParseState(state, cert);
  HVTLVMsgPacket urls(bytes, frame.size());
  HVVPNMsgCert::ParseGetUrl(urls, cert);
  hv_json_dump(HVJSON(cert));
  return 0;
}
