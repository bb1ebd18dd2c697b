#pragma once
// The message modules' entry points as the message context calls them. Each module is made on
// the stack around the connection context for one call; these functions stand for that call.
// The login library's table (core/login/hv_vpn_msg_modules.cpp) serves unless another one is
// installed (hv_vpn_msg_set_modules, for tests); a null entry makes its messages fail as
// unsupported. The engine only declares that table: its library names the login library in its
// link interface, so every program that links the engine links the modules, as before.

#include <atomic>
#include <cstdint>

#include "core/runtime/hv_json.h"

struct HV_TAP_CTX;
class HVTLVMsgPacket;

struct HVVPNMsgModules {
  // Message module: adds the request's fields to object; 0 or a failure code.
  int (*vpn_build)(HV_TAP_CTX* ctx, uint32_t tag, const HVJSON& request,
                   HVJSONObject& object) = nullptr;
  // Message module: builds the reply's "data" in object from the body.
  void (*vpn_parse)(HV_TAP_CTX* ctx, uint32_t tag, const HVJSON& body,
                    HVJSONObject& object) = nullptr;
  // TLV entry points: appends values to the request packet after the header (and ticket).
  int (*vpn_build_tlv)(HV_TAP_CTX* ctx, uint32_t tag, const HVJSON& request,
                       HVTLVMsgPacket& packet) = nullptr;
  // TLV entry points: reads the reply packet, whose cursor stands after the result word.
  void (*vpn_parse_tlv)(HV_TAP_CTX* ctx, uint32_t tag, HVTLVMsgPacket& packet,
                        HVJSONObject& object) = nullptr;
  // Identity-application module, same contract as the first pair.
  int (*orvkey_build)(HV_TAP_CTX* ctx, uint32_t tag, const HVJSON& request,
                      HVJSONObject& object) = nullptr;
  void (*orvkey_parse)(HV_TAP_CTX* ctx, uint32_t tag, const HVJSON& body,
                       HVJSONObject& object) = nullptr;
};

inline std::atomic<const HVVPNMsgModules*> g_hv_vpn_msg_modules{nullptr};

// The table of the login library's modules (defined in core/login).
const HVVPNMsgModules& hv_vpn_msg_default_modules();

// Installs another table (with static storage); null returns to the default table.
inline void hv_vpn_msg_set_modules(const HVVPNMsgModules* modules) {
  g_hv_vpn_msg_modules.store(modules, std::memory_order_release);
}
