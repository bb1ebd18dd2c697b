#pragma once
// The message modules' entry points as the message context calls them. Each module is made on
// the stack around the connection context for one call; these functions stand for that call.
// The table registered by the library above the engine (core/login registers its modules when
// it is linked in) serves unless another one is installed (hv_vpn_msg_set_modules, for tests);
// with neither, or with a null entry, the messages fail as unsupported.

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
inline std::atomic<const HVVPNMsgModules*> g_hv_vpn_msg_registered_modules{nullptr};

// Registers the modules' own table (with static storage), which serves while no other is
// installed.
inline void hv_vpn_msg_register_modules(const HVVPNMsgModules* modules) {
  g_hv_vpn_msg_registered_modules.store(modules, std::memory_order_release);
}

// Installs another table (with static storage); null returns to the registered table.
inline void hv_vpn_msg_set_modules(const HVVPNMsgModules* modules) {
  g_hv_vpn_msg_modules.store(modules, std::memory_order_release);
}
