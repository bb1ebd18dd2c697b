// The synchronous gateway message of a thread other than the core thread.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/tunnel/hv_tap_tunnel_msg.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/runtime/hv_json.h"
#include "core/runtime/hv_log.h"

namespace {

constexpr const char* kDefaultReply = "{\"errcode\": \"268435455\", \"errmsg\": \"\"}";
// Beyond the request's own time-outs, which end every request on the core thread, the wait
// allows this much before it gives up.
constexpr int kWaitMarginSeconds = 30;

// The reply as the waiting thread sees it. Shared between the waiter and the core thread: the
// core thread keeps it alive until it has delivered, so a waiter that gave up leaves nothing
// behind that the delivery could write into.
class DoerState : public HVTapMsgHandler {
 public:
  bool OnRspMsgRaw(HV_TAP_CTX*, const uint8_t*, size_t) override { return false; }
  void OnRspMsgJson(HV_TAP_CTX*, int code, const char* json) override {
    std::shared_ptr<DoerState> self = std::move(keep);  // released when this returns
    Finish(code, json != nullptr ? json : "");
  }

  void Finish(int code, const std::string& json) {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) return;
    done_ = true;
    code_ = code;
    reply_ = json;
    cv_.notify_all();
  }
  // False when the deadline passed first.
  bool Wait(std::chrono::steady_clock::time_point deadline, int* code, std::string* reply) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_until(lock, deadline, [this] { return done_; })) return false;
    *code = code_;
    *reply = reply_;
    return true;
  }

  std::shared_ptr<DoerState> keep;  // core thread only: set while a request is in flight

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  int code_ = static_cast<int>(HV_ERR_NETWORK);
  std::string reply_;
};

// Answers the default when the posted start is dropped unrun (the dock closed first).
struct StartGuard {
  std::shared_ptr<DoerState> state;
  bool ran = false;
  ~StartGuard() {
    if (!ran) state->Finish(static_cast<int>(HV_ERR_NETWORK), kDefaultReply);
  }
};

// The longest the request may take on the core thread: its connect and data time-outs.
int WaitSeconds(const char* json) {
  HVJSON request;
  std::string error;
  hv_json_parse(request, json, error);
  const int conn = hv_json_get_int(request, "vpn_timeout_conn", g_hv_tap_conn_timeout.load());
  const int data = hv_json_get_int(request, "vpn_timeout_data", g_hv_tap_data_timeout.load());
  return (conn > 0 ? conn : 0) + (data > 0 ? data : 0) + kWaitMarginSeconds;
}

}  // namespace

int HVTapTunnelMsgDoer::Perform(const char* msgid, const char* json, std::string* out) {
  int code = static_cast<int>(HV_ERR_NETWORK);
  std::string reply = kDefaultReply;
  if (HVTapDock::IsCoreThread()) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
               "[msg] Refused message %s on the core thread: it cannot wait for itself",
               msgid != nullptr ? msgid : "");
  } else if (HVTapDock::IsOpened(false)) {
    auto state = std::make_shared<DoerState>();
    auto guard = std::make_shared<StartGuard>();
    guard->state = state;
    const std::string name = msgid != nullptr ? msgid : "";
    const std::string params = json != nullptr ? json : "";
    const bool posted = HVTapDock::PostTask(
        [guard, name, params] {
          guard->ran = true;
          std::shared_ptr<DoerState> doer = guard->state;
          HVTapDock* dock = HVTapDock::Instance();
          auto* tunnel =
              dock != nullptr ? dock->HandlerAs<HVTapTunnelMsg>(HVDockSlot::kMsg) : nullptr;
          doer->keep = doer;
          if (tunnel == nullptr || tunnel->PerformJsonRequest(name.c_str(), params.c_str(),
                                                              doer.get(), nullptr) == nullptr) {
            doer->keep.reset();
            doer->Finish(static_cast<int>(HV_ERR_NETWORK), kDefaultReply);
          }
        },
        false);
    guard.reset();
    if (posted) {
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(WaitSeconds(params.c_str()));
      if (!state->Wait(deadline, &code, &reply)) {
        HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[msg] Gave up waiting for message %s",
                   name.c_str());
        code = static_cast<int>(HV_ERR_NETWORK);
        reply = kDefaultReply;
      }
    }
  }
  if (out != nullptr) *out = reply;
  return code;
}
