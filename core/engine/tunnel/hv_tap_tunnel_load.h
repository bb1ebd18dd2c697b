#pragma once
// The heartbeat: while the session is online with load balancing on, "sac_heartbeat" with the
// session's ticket goes to the gateway every interval (90 s) through the message tunnel; the
// reply sets the session's state code (1028 when the gateway no longer knows the session) and
// hands the first load-balance address to the session. Every reply re-arms the timer, a lost
// one included (the message tunnel answers it with a failure), so the cycle only stops at a
// tick that finds the session offline or without load balancing. Core thread.

#include <cstdint>

#include "core/engine/ctx/hv_tap_delegate.h"
#include "core/engine/tunnel/hv_tap_msg_handler.h"

// Setting (HVSettings): seconds between heartbeats (default 90); an early heartbeat goes after
// a third of it.
inline constexpr const char* kHVSettingHeartbeatInterval = "heartbeat_interval_seconds";
constexpr int kHVHeartbeatIntervalDefault = 90;

class HVTapTunnelLoad : public HVTapTunnelBase {
 public:
  HVTapTunnelLoad();
  ~HVTapTunnelLoad() override;

  // Creates the timer and makes a first attempt at once; no inner event.
  bool OnDelegateOpen(HVTapCtxManager* mgr, event_base* base, evdns_base* dns) override;
  void OnDelegateClose() override;
  // 0x01 (the timer): one attempt.
  void OnInnerEvent(short what) override;
  // The heartbeat's reply (or the message tunnel's failure reply).
  void OnHeartbeatReply(HV_TAP_CTX* ctx, int errcode, const char* json);
  // Arms the timer for the interval, or (soon) for a third of it.
  void Rearm(bool soon);

  int32_t Interval() const { return interval_; }

 private:
  static void OnTimer(evutil_socket_t fd, short what, void* arg);

  event* timer_ = nullptr;
  HVTapMsgFunctor<HVTapTunnelLoad> functor_;
  int32_t interval_ = kHVHeartbeatIntervalDefault;
};
