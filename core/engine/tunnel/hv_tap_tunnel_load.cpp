/*
 * Runs the session heartbeat on the core thread's event loop with a one-shot timer that fires once
 * for each event_add. A tick sends "sac_heartbeat" with the session ticket through the message
 * tunnel. The reply callback records the state code and the first load-balance entry, then re-arms
 * the timer. When the entry's host needs a DNS lookup, the session gets it later from the resolver
 * callback rather than from the reply path. RearmHeartbeat lets any thread move the next tick by
 * running the re-arm on the core thread.
 */
#include "core/engine/tunnel/hv_tap_tunnel_load.h"

#include <event2/event.h>

#include <cstdlib>
#include <string>

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/session/hv_session.h"
#include "core/engine/tunnel/hv_tap_tunnel_msg.h"
#include "core/net/hv_net_addr.h"
#include "core/net/hv_net_dns.h"
#include "core/runtime/hv_json.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_settings.h"
#include "core/runtime/hv_system.h"

namespace {

constexpr short kTick = 0x01;
constexpr uint32_t kStateSessionMissing = 0x0404;  // 1028: the low half of 0x02000404

// The first load-balance entry: "data"."loads"[0], or "data"[0] when "data" is the list.
const HVJSON* FirstLoad(const HVJSON& reply) {
  const HVJSON* data = hv_json_find(reply, "data");
  if (data == nullptr) return nullptr;
  // {"data":{"loads":[a,b]}} and {"data":[a]} both yield a. An object without "loads", a value
  // that is not an array, or an empty list yields null.
  const HVJSON* list = data->is_object() ? hv_json_find(*data, "loads") : data;
  if (list == nullptr || !list->is_array() || list->empty()) return nullptr;
  return &(*list)[0];
}

// The port arrives as the user value given to Resolve. On a failed lookup only a trace is logged,
// and the session is not updated.
void OnLoadBalanceResolved(HV_TAP_CTX*, uint32_t port, const char* host, int error, const sockaddr*,
                           int, const char* ip) {
  HVSession* session = g_hv_session;
  if (session == nullptr) return;
  if (error != 0 || ip == nullptr) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[heartbeat] Load-balance host %s did not resolve",
               host != nullptr ? host : "");
    return;
  }
  session->UpdateLoadBalance(ip, static_cast<uint16_t>(port));
}

// Hands the address to the session without waiting on the core thread: a literal or a fresh
// cached name at once, any other name once the resolver thread has answered.
void UpdateLoadBalance(HVSession* session, const std::string& host, uint16_t port) {
  sockaddr_storage ss{};
  // An empty host, a zero port, a literal address or a fresh cache hit all count as known. In each
  // of these cases the session is handed the host text as given.
  const bool known = host.empty() || port == 0 || hv_ip_pton(host.c_str(), nullptr) != 0 ||
                     HVNetDNS::LookupCache(host.c_str(), port, reinterpret_cast<sockaddr*>(&ss),
                                           HVSystem::NowMills()) > 0;
  if (known) {
    session->UpdateLoadBalance(host.c_str(), port);
  } else if (HVTapDock::Resolve(host.c_str(), port, OnLoadBalanceResolved, nullptr, port) ==
             nullptr) {
    // Resolve could not start, so the callback runs at once with error -1 and logs the failure the
    // same way.
    OnLoadBalanceResolved(nullptr, port, host.c_str(), -1, nullptr, 0, nullptr);
  }
}

}  // namespace

HVTapTunnelLoad::HVTapTunnelLoad() : functor_(this, &HVTapTunnelLoad::OnHeartbeatReply) {
  SetName("HVTapTunnelLoad");
}

HVTapTunnelLoad::~HVTapTunnelLoad() {
  if (timer_ != nullptr) event_free(timer_);
}

bool HVTapTunnelLoad::OnDelegateOpen(HVTapCtxManager*, event_base* event_base, evdns_base*) {
  const std::string text = HVSettings::GetString(kHVSettingHeartbeatInterval, "");
  // A missing, non-numeric, zero, negative or over-range setting falls back to 90. For example
  // "45" gives 45, and "abc" parses to 0 and so gives 90.
  const long seconds = std::strtol(text.c_str(), nullptr, 10);
  interval_ = seconds > 0 && seconds <= 0x7FFFFFFF ? static_cast<int32_t>(seconds)
                                                   : kHVHeartbeatIntervalDefault;
  if (timer_ == nullptr && event_base != nullptr) {
    timer_ = event_new(event_base, -1, 0, &HVTapTunnelLoad::OnTimer, this);
  }
  OnInnerEvent(kTick);
  return false;
}

void HVTapTunnelLoad::OnDelegateClose() {
  if (timer_ != nullptr) {
    event_free(timer_);
    timer_ = nullptr;
  }
}

void HVTapTunnelLoad::OnTimer(evutil_socket_t, short, void* arg) {
  static_cast<HVTapTunnelLoad*>(arg)->OnInnerEvent(kTick);
}

void HVTapTunnelLoad::OnInnerEvent(short what) {
  if (what != kTick) return;
  HVSession* session = g_hv_session;
  if (session == nullptr) return;
  // Clearing the state here keeps a 1028 code from outliving the login or the load-balance flag.
  if (session->Uid() == 0 || (session->Flags() & HV_SESSION_FLAG_LOAD_BALANCE) == 0) {
    session->SetWhoamiState(0);
    return;  // the cycle rests until the next Rearm
  }
  HVJSONObject request;
  request["ticket"] = session->Ticket();
  const std::string json = hv_json_dump(HVJSON(request));
  HVTapDock* dock = HVTapDock::Instance();
  // The request goes to whatever handler holds the dock's message slot. Its reply reaches
  // functor_, which was bound to OnHeartbeatReply in the constructor.
  auto* tunnel = dock != nullptr ? dock->HandlerAs<HVTapTunnelMsg>(HVDockSlot::kMsg) : nullptr;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[heartbeat] Sending sac_heartbeat, interval=%ds",
             int(interval_));
  if (tunnel == nullptr ||
      tunnel->PerformJsonRequest("sac_heartbeat", json.c_str(), &functor_, nullptr) == nullptr) {
    Rearm(false);  // no request could start: try again at the next tick
  }
}

void HVTapTunnelLoad::OnHeartbeatReply(HV_TAP_CTX* ctx, int, const char* json) {
  // A null ctx or json skips the parsing, but the re-arm below still runs, so any reply keeps the
  // cycle going.
  if (ctx != nullptr && json != nullptr) {
    HVJSON reply;
    std::string error;
    hv_json_parse(reply, json, error);
    const int errcode = hv_json_get_int(reply, "errcode", 0);
    HVSession* session = g_hv_session;
    if (session != nullptr) {
      if (errcode == 0) {
        if (const HVJSON* load = FirstLoad(reply)) {
          UpdateLoadBalance(session, hv_json_get_str(*load, "host"),
                            static_cast<uint16_t>(hv_json_get_int(*load, "port", 0)));
        }
      }
      // Only the low 16 bits count: 0x02000404 and 0x00000404 both set 1028, and every other code
      // clears the state.
      const bool missing = (static_cast<uint32_t>(errcode) & 0xFFFF) == kStateSessionMissing;
      session->SetWhoamiState(missing ? kStateSessionMissing : 0);
    }
  }
  Rearm(false);
}

void HVTapTunnelLoad::Rearm(bool soon) {
  if (timer_ == nullptr) return;
  event_del(timer_);
  // A soon re-arm waits a third of the interval, rounded up: 90 gives 30 and 10 gives 4. event_del
  // runs first so that only one tick is ever pending.
  const int seconds = soon ? (interval_ + 2) / 3 : interval_;
  if (seconds <= 0) return;
  const timeval tv = {seconds, 0};
  event_add(timer_, &tv);
}

void HVTapDock::RearmHeartbeat(bool soon) {
  auto rearm = [soon] {
    HVTapDock* dock = Instance();
    auto* load = dock != nullptr ? dock->HandlerAs<HVTapTunnelLoad>(HVDockSlot::kLoad) : nullptr;
    if (load != nullptr) load->Rearm(soon);
  };
  // The timer belongs to the core thread's event base, so any other thread posts the re-arm there.
  if (IsCoreThread()) {
    rearm();
  } else {
    PostTask(rearm, false);
  }
}
