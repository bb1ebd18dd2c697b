#pragma once
// Engine operations that the broker and the message modules (core/login) call through these
// pointers, which the engine installs when the core starts.
// Every default is safe: nothing happens, nothing is found, and the caller sees a failure.

#include <atomic>
#include <cstdint>
#include <string>

struct HV_TAP_CTX;
class HVTapMsgHandler;

struct HVEngineHooks {
  // HVTapCtxManager::DropTap: drops a live context; a context that is not live is left alone.
  void (*drop_tap)(HV_TAP_CTX* ctx, const char* reason) = nullptr;
  // HVTapDock::IsOpened: whether the dock is open, polling a while when wait is set.
  bool (*dock_is_opened)(bool wait) = nullptr;
  // HVTapDock::GetLocalPort: 0 while the dock is closed; no host and port 0 give the core port.
  uint16_t (*dock_local_port)(const char* host, uint16_t port, uint16_t local_port) = nullptr;
  // HVTapDock: true on the core thread.
  bool (*on_core_thread)() = nullptr;
  // HVTapTunnelMsg::PerformJsonRequest: starts a gateway request; the context, or null when the
  // engine is not there (the handler then hears nothing).
  HV_TAP_CTX* (*perform_json_request)(const char* name, const char* json, HVTapMsgHandler* handler,
                                      HV_TAP_CTX* ctx) = nullptr;
  // HVCmdParser::Execute: runs one core command on the caller's thread.
  int (*cmd_execute)(std::string& out, const char* name, const char* params) = nullptr;
};

inline std::atomic<const HVEngineHooks*> g_hv_engine_hooks{nullptr};

// The hooks, or a table of empty ones.
inline const HVEngineHooks& hv_engine_hooks() {
  static const HVEngineHooks none;
  const HVEngineHooks* hooks = g_hv_engine_hooks.load(std::memory_order_acquire);
  return hooks != nullptr ? *hooks : none;
}

inline void hv_engine_drop_tap(HV_TAP_CTX* ctx, const char* reason) {
  if (auto fn = hv_engine_hooks().drop_tap) fn(ctx, reason);
}
inline bool hv_engine_dock_is_opened(bool wait) {
  auto fn = hv_engine_hooks().dock_is_opened;
  return fn != nullptr && fn(wait);
}
inline uint16_t hv_engine_dock_local_port(const char* host, uint16_t port, uint16_t local_port) {
  auto fn = hv_engine_hooks().dock_local_port;
  return fn != nullptr ? fn(host, port, local_port) : 0;
}
inline bool hv_engine_on_core_thread() {
  auto fn = hv_engine_hooks().on_core_thread;
  return fn != nullptr && fn();
}
inline HV_TAP_CTX* hv_engine_perform_json_request(const char* name, const char* json,
                                                  HVTapMsgHandler* handler, HV_TAP_CTX* ctx) {
  auto fn = hv_engine_hooks().perform_json_request;
  return fn != nullptr ? fn(name, json, handler, ctx) : nullptr;
}
// -1 and an empty object when the engine is not there.
inline int hv_engine_cmd_execute(std::string& out, const char* name, const char* params) {
  auto fn = hv_engine_hooks().cmd_execute;
  if (fn == nullptr) {
    out = "{}";
    return -1;
  }
  return fn(out, name, params);
}
