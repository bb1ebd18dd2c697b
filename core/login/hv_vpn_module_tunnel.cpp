// The message module's TLV entry points: the full-tunnel handshake (tag 0x01000002). Every other
// tag routed here has no TLV body and fails.

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/session/hv_session.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/login/hv_vpn_module.h"
#include "core/login/hv_vpn_msg_nctunnel.h"

int HVVPNModule::BuildRequestTLV(uint32_t msgid, const HVJSON& request, HVTLVMsgPacket& packet) {
  if (msgid != HV_MSG_NC_TUNNEL) return static_cast<int>(HV_ERR_NETWORK);
  HVVPNMsgNCTunnel::BuildRequest(request, packet);
  // The tunnel carries traffic for as long as it lives: no data time-out.
  if (context != nullptr) context->timeout_data = 0;
  return 0;
}

void HVVPNModule::ParseResponseTLV(uint32_t msgid, HVTLVMsgPacket& packet, HVJSONObject& out) {
  HVJSONObject data;
  if (msgid == HV_MSG_NC_TUNNEL) {
    HVSession* session = g_hv_session;
    if (context != nullptr && session != nullptr && context->vpn_peer.sa.sa_family == AF_INET) {
      session->UpdateVpnPeerIP(&context->vpn_peer.sa);
    }
    HVVPNMsgNCTunnel tunnel(context);
    tunnel.ParseReply(packet, data);
  }
  out["data"] = HVJSON(std::move(data));
}
