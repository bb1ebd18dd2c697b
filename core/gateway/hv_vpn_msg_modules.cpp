#include "core/gateway/hv_vpn_msg_modules.h"

#include "core/gateway/hv_vpn_module.h"

// Each entry makes its module on the stack around the connection context for one call, as the
// message context expects. The context refers to this table directly, so linking the context
// links the modules as well.
namespace {

int VpnBuild(HV_TAP_CTX* ctx, uint32_t tag, const HVJSON& request, HVJSONObject& object) {
  HVVPNModule module(ctx);
  return module.BuildRequest(tag, request, object);
}

void VpnParse(HV_TAP_CTX* ctx, uint32_t tag, const HVJSON& body, HVJSONObject& object) {
  HVVPNModule module(ctx);
  module.ParseResponse(tag, body, object);
}

HVVPNMsgModules MakeDefaultModules() {
  HVVPNMsgModules modules;
  modules.vpn_build = VpnBuild;
  modules.vpn_parse = VpnParse;
  // vpn_build_tlv / vpn_parse_tlv (tunnel handshake) and orvkey_build / orvkey_parse (identity
  // application) stay null until their modules are here.
  return modules;
}

}  // namespace

const HVVPNMsgModules& hv_vpn_msg_default_modules() {
  static const HVVPNMsgModules modules = MakeDefaultModules();
  return modules;
}
