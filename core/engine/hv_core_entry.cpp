#include "core/engine/hv_core_entry.h"

#include <event2/event.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/engine/cmd/hv_cmd_parser.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/hv_engine_hooks.h"
#include "core/engine/hv_run_loop.h"
#include "core/engine/session/hv_session.h"
#include "core/engine/tunnel/hv_tap_tunnel_msg.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_settings.h"
#include "core/security/hv_ssl_context.h"

namespace {

constexpr const char* kLibraryVersion = "2.6.3";

// The run loop object: created and deleted by the entry functions on callers' threads.
std::mutex g_loop_mu;
HVRunLoop* g_hv_run_loop = nullptr;
// Start, stop and restart run one at a time.
std::recursive_mutex g_entry_mu;

// A drop asked for off the core thread is done there; the caller must know that the context
// stays its own until then (a context dropped meanwhile may have been handed out again).
void HookDropTap(HV_TAP_CTX* ctx, const char* reason) {
  if (ctx == nullptr) return;
  if (HVTapDock::IsCoreThread()) {
    if (HVTapDock* dock = HVTapDock::Instance()) dock->CtxMgr().DropTap(ctx, reason);
    return;
  }
  std::string why = reason != nullptr ? reason : "";
  HVTapDock::PostTask(
      [ctx, why] {
        if (HVTapDock* dock = HVTapDock::Instance()) dock->CtxMgr().DropTap(ctx, why.c_str());
      },
      false);
}

bool HookDockIsOpened(bool wait) {
  return HVTapDock::IsOpened(wait);
}

uint16_t HookDockLocalPort(const char* host, uint16_t port, uint16_t local_port) {
  return HVTapDock::GetLocalPort(host, port, local_port);
}

bool HookOnCoreThread() {
  return HVTapDock::IsCoreThread();
}

int HookCmdExecute(std::string& out, const char* name, const char* params) {
  return HVCmdParser::Execute(out, name, params);
}

// Contexts are made on the core thread only; elsewhere nothing starts.
HV_TAP_CTX* HookPerformJsonRequest(const char* name, const char* json, HVTapMsgHandler* handler,
                                   HV_TAP_CTX* ctx) {
  HVTapDock* dock = HVTapDock::IsCoreThread() ? HVTapDock::Instance() : nullptr;
  auto* tunnel = dock != nullptr ? dock->HandlerAs<HVTapTunnelMsg>(HVDockSlot::kMsg) : nullptr;
  if (tunnel == nullptr) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
               "[msg] Message %s refused: requests start on the core thread only",
               name != nullptr ? name : "");
    return nullptr;
  }
  return tunnel->PerformJsonRequest(name, json, handler, ctx);
}

void InstallHooks() {
  static const HVEngineHooks hooks = [] {
    HVEngineHooks h;
    h.drop_tap = HookDropTap;
    h.dock_is_opened = HookDockIsOpened;
    h.dock_local_port = HookDockLocalPort;
    h.on_core_thread = HookOnCoreThread;
    h.cmd_execute = HookCmdExecute;
    h.perform_json_request = HookPerformJsonRequest;
    return h;
  }();
  g_hv_engine_hooks.store(&hooks, std::memory_order_release);
}

// Static objects (the dock's holder among them) go after this runs: the core thread must not
// outlive them.
void StopAtExit() {
  if (!HVTapDock::IsCoreThread()) hv_run_loop_free();
}

bool LoopRunning() {
  std::lock_guard<std::mutex> lock(g_loop_mu);
  return g_hv_run_loop != nullptr && g_hv_run_loop->IsRunning();
}

void ControlLoop(uint32_t code) {
  std::lock_guard<std::mutex> lock(g_loop_mu);
  if (g_hv_run_loop != nullptr) g_hv_run_loop->Control(code);
}

int RefuseOnCoreThread(const char* cmd) {
  HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
             "[runloop] HVExeCmd %s refused: the core thread cannot wait for itself", cmd);
  return -1;
}

}  // namespace

void hv_core_print_banner() {
  static std::once_flag once;
  std::call_once(once, [] {
    HVLogging::Init(nullptr);
    char first[256];
    snprintf(first, sizeof(first), "LibHalvaron %s build on %s, %s, [%s][PID=%d]", kLibraryVersion,
             __TIME__, __DATE__, "Linux", int(getpid()));
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "%s", first);
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "++++++++ DEBUG MODE DISABLED       ++++++++");
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "++++++++ HOOK MODE DISABLED       ++++++++");
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "++++++++ DNS-Cahce ENABLED         ++++++++");
    HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_OPS, "LibEvent version: %s", event_get_version());
    HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_OPS, "OpenSSL  version: STD-RSA+SM4-%s",
               OpenSSL_version(OPENSSL_VERSION));
    hv_ssl_set_sm4_ecb(true);
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "%s", first);
  });
}

void HVMainStart() {
  hv_core_print_banner();
  static std::once_flag once;
  std::call_once(once, [] {
    // The user's settings are read once, before the core thread reads any of them.
    HVSettings::LoadUserFile();
    // OpenSSL registers its own exit clean-up when it first starts; registering ours after it
    // makes ours run first, so the core thread is stopped before OpenSSL frees its state.
    hv_ssl_init();
    std::atexit(StopAtExit);
  });
  InstallHooks();
  // On the core thread the core is running already; waiting for the entry lock there could
  // wait for a thread that is joining this one.
  if (HVTapDock::IsCoreThread()) return;
  std::lock_guard<std::recursive_mutex> entry(g_entry_mu);
  if (g_hv_session == nullptr) g_hv_session = new HVSession();
  std::lock_guard<std::mutex> lock(g_loop_mu);
  if (g_hv_run_loop != nullptr) return;
  g_hv_run_loop = new HVRunLoop();
  g_hv_run_loop->Begin();
}

void hv_run_loop_free() {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[runloop] Free the instance");
  if (HVTapDock::IsCoreThread()) {
    RefuseOnCoreThread("hv_run_loop_free");
    return;
  }
  std::lock_guard<std::recursive_mutex> entry(g_entry_mu);
  HVRunLoop* loop;
  {
    std::lock_guard<std::mutex> lock(g_loop_mu);
    loop = g_hv_run_loop;
    g_hv_run_loop = nullptr;
  }
  if (loop == nullptr) return;
  loop->Control(HV_RUNLOOP_STOP);
  loop->Stop();  // joins the core thread
  delete loop;
}

void HVMainStop() {
  HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_OPS, "HVMainStop, PID=%d", int(getpid()));
  if (HVTapDock::IsCoreThread()) {
    RefuseOnCoreThread("HVMainStop");
    return;
  }
  std::lock_guard<std::recursive_mutex> entry(g_entry_mu);
  hv_run_loop_free();
  delete g_hv_session;
  g_hv_session = nullptr;
  hv_ssl_cleanup();
  HVLogging::Flush(0);
}

int HVGetPort(const char* host, int port) {
  std::lock_guard<std::mutex> lock(g_loop_mu);
  if (g_hv_run_loop == nullptr || !g_hv_run_loop->IsRunning()) return 0;
  return HVTapDock::GetLocalPort(host, static_cast<uint16_t>(port), 0);
}

HVRunLoop* hv_run_loop_for_testing() {
  std::lock_guard<std::mutex> lock(g_loop_mu);
  return g_hv_run_loop;
}

int HVExeCmd(const char* cmd, const char* json, char* out, size_t outlen) {
  std::string reply;
  const int rc = HVExeCmdReply(cmd, json, out != nullptr && outlen > 0 ? &reply : nullptr);
  if (out != nullptr && outlen > 0) {
    const size_t n = reply.size() < outlen - 1 ? reply.size() : outlen - 1;
    std::memcpy(out, reply.data(), n);
    out[n] = '\0';
  }
  return rc;
}

int HVExeCmdReply(const char* cmd, const char* json, std::string* out) {
  if (out != nullptr) out->clear();
  const char* name = cmd != nullptr ? cmd : "";
  if (strcmp(name, "core_resume") == 0) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[runloop] HVExeCmd core_resume");
    if (HVTapDock::IsCoreThread()) {
      // Running on it: only the resume code is posted (the entry lock may be held by a thread
      // that is joining this one).
      ControlLoop(HV_RUNLOOP_RESUME);
    } else {
      std::lock_guard<std::recursive_mutex> entry(g_entry_mu);
      if (LoopRunning()) {
        ControlLoop(HV_RUNLOOP_RESUME);
      } else {
        // No loop, or one whose thread has ended: it is joined and a fresh one started.
        hv_run_loop_free();
        HVMainStart();
      }
    }
    HVLogging::Flush(0);
    return 0;
  }
  if (strcmp(name, "core_suspend") == 0) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[runloop] HVExeCmd core_suspend");
    ControlLoop(HV_RUNLOOP_SUSPEND);
    HVLogging::Flush(0);
    return 0;
  }
  if (strcmp(name, "core_restart") == 0) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[runloop] HVExeCmd core_restart");
    if (HVTapDock::IsCoreThread()) return RefuseOnCoreThread(name);
    std::lock_guard<std::recursive_mutex> entry(g_entry_mu);
    if (hv_run_loop_for_testing() != nullptr) {
      hv_run_loop_free();
      usleep(50000);
    }
    HVMainStart();
    HVLogging::Flush(0);
    usleep(50000);
    return 0;
  }
  std::string reply;
  const int rc = HVCmdParser::Execute(reply, name, json);
  if (out != nullptr) *out = std::move(reply);
  return rc;
}
