#pragma once
// The short-lived thread that reports one session status change to the application's session
// callback, so that the thread changing the session never waits for the application.

#include <atomic>
#include <cstdint>
#include <string>

#include "core/runtime/hv_json.h"
#include "core/runtime/hv_thread.h"

class HVNotifyThread : public HVThread {
 public:
  // uid 0 reports "offline"; extras are the members an online report starts from.
  HVNotifyThread(uint32_t uid, uint32_t errcode, bool renew, bool proxy_kind, HVJSONObject extras);

  void Run() override;

  // The "session_status" text of a report (JSON dump of its object).
  static std::string BuildStatus(uint32_t uid, uint32_t errcode, bool renew, bool proxy_kind,
                                 const HVJSONObject& extras);
  // Notifier threads created since the process started (tests).
  static uint64_t CreatedCount() { return created_.load(); }

 private:
  static inline std::atomic<uint64_t> created_{0};
  const uint32_t uid_;
  const uint32_t errcode_;
  const bool renew_;
  const bool proxy_kind_;
  const HVJSONObject extras_;
};
