#pragma once
// The identity-application module's command runner, which the interpreter's "orvkey_" rows call.
// The module lives above the engine and registers its runner when its library is linked in
// (core/login/hv_vpn_msg_modules.cpp); without it those rows answer "method not found".

#include <atomic>
#include <cstdint>

#include "core/runtime/hv_json.h"

class HVCmdParser;

using HVCmdIdentityRunner = int32_t (*)(HVCmdParser* cmd, const char* name, const HVJSON& params,
                                        HVJSONObject& result);

inline std::atomic<HVCmdIdentityRunner> g_hv_cmd_identity_runner{nullptr};

inline void hv_cmd_register_identity_runner(HVCmdIdentityRunner runner) {
  g_hv_cmd_identity_runner.store(runner, std::memory_order_release);
}
