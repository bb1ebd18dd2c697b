#pragma once
// Helpers of the gateway tests: a connection context that frees what it owns, and stand-in
// message modules that pass JSON through unchanged, so that the message context can be tested
// before the real modules exist.

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/msg/hv_vpn_msg_context.h"
#include "core/engine/msg/hv_vpn_msg_modules.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/runtime/hv_json.h"

// A zeroed connection context; frees its owned texts and buffers like the engine's drop.
struct HVTestTapCtx {
  HV_TAP_CTX ctx{};

  HVTestTapCtx() = default;
  explicit HVTestTapCtx(uint32_t tag) { ctx.msgtag = tag; }
  ~HVTestTapCtx() {
    hv_tap_ctx_set_upload(&ctx, 0, nullptr);
    std::free(ctx.vpn_host);
    std::free(ctx.vpn_sni);
    std::free(ctx.text);
  }
  HVTestTapCtx(const HVTestTapCtx&) = delete;
  HVTestTapCtx& operator=(const HVTestTapCtx&) = delete;

  HV_TAP_CTX* operator->() { return &ctx; }
  HV_TAP_CTX* get() { return &ctx; }
  // What the engine's connect step stores.
  void SetTarget(const std::string& host, uint16_t port, const std::string& sni) {
    std::free(ctx.vpn_host);
    std::free(ctx.vpn_sni);
    ctx.vpn_host = strdup(host.c_str());
    ctx.vpn_sni = sni.empty() ? nullptr : strdup(sni.c_str());
    ctx.vpn_port = port;
  }
  std::string Upload() const {
    return std::string(reinterpret_cast<const char*>(ctx.upload), ctx.upload_len);
  }
};

// Pass-through modules: requests copy their non-transport members into the gateway body, replies
// become "data" as they are; the TLV pair writes and reads one text and one number.
const HVVPNMsgModules* hv_test_passthrough_modules();

// Installs the pass-through modules for one scope.
struct HVTestModulesScope {
  HVTestModulesScope() { hv_vpn_msg_set_modules(hv_test_passthrough_modules()); }
  ~HVTestModulesScope() { hv_vpn_msg_set_modules(nullptr); }
};

inline HVJSON hv_test_parse(const std::string& text) {
  HVJSON out;
  std::string error;
  hv_json_parse(out, text.c_str(), error);
  return out;
}
