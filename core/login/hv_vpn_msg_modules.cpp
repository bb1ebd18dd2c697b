#include "core/engine/msg/hv_vpn_msg_modules.h"

#include "core/engine/cmd/hv_cmd_identity.h"
#include "core/login/hv_orvkey_module.h"
#include "core/login/hv_vpn_module.h"

// Each entry makes its module on the stack around the connection context for one call, as the
// message context expects.
namespace {

int VpnBuild(HV_TAP_CTX* ctx, uint32_t tag, const HVJSON& request, HVJSONObject& object) {
  HVVPNModule module(ctx);
  return module.BuildRequest(tag, request, object);
}

void VpnParse(HV_TAP_CTX* ctx, uint32_t tag, const HVJSON& body, HVJSONObject& object) {
  HVVPNModule module(ctx);
  module.ParseResponse(tag, body, object);
}

int VpnBuildTlv(HV_TAP_CTX* ctx, uint32_t tag, const HVJSON& request, HVTLVMsgPacket& packet) {
  HVVPNModule module(ctx);
  return module.BuildRequestTLV(tag, request, packet);
}

void VpnParseTlv(HV_TAP_CTX* ctx, uint32_t tag, HVTLVMsgPacket& packet, HVJSONObject& object) {
  HVVPNModule module(ctx);
  module.ParseResponseTLV(tag, packet, object);
}

int OrvKeyBuild(HV_TAP_CTX* ctx, uint32_t tag, const HVJSON& request, HVJSONObject& object) {
  HVOrvKeyModule module(ctx);
  return module.BuildRequest(tag, request, object);
}

void OrvKeyParse(HV_TAP_CTX* ctx, uint32_t tag, const HVJSON& body, HVJSONObject& object) {
  HVOrvKeyModule module(ctx);
  module.ParseResponse(tag, body, object);
}

HVVPNMsgModules MakeDefaultModules() {
  HVVPNMsgModules modules;
  modules.vpn_build = VpnBuild;
  modules.vpn_parse = VpnParse;
  modules.vpn_build_tlv = VpnBuildTlv;
  modules.vpn_parse_tlv = VpnParseTlv;
  modules.orvkey_build = OrvKeyBuild;
  modules.orvkey_parse = OrvKeyParse;
  return modules;
}

bool RegisterWithEngine() {
  static const HVVPNMsgModules modules = MakeDefaultModules();
  hv_vpn_msg_register_modules(&modules);
  hv_cmd_register_identity_runner(hv_cmd_identity_module);
  return true;
}

}  // namespace

// The engine reaches these modules only through what is registered with it. Whatever links this
// library is linked with "-u hv_core_login_registrar" (core/login/CMakeLists.txt), so this file
// is always part of the program and registers the modules before main runs, before any core
// thread or test can send a message.
extern "C" {
extern const bool hv_core_login_registrar;
const bool hv_core_login_registrar = RegisterWithEngine();
}
