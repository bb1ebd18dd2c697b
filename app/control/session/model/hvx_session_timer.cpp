// The session timer: once a second on the main queue; the tick's work on the global pool.
#include <cmath>

#include "app/control/session/hvx_halvar.h"
#include "app/control/session/model/hvx_session_model.h"
#include "client/kits/hv_app_log.h"
#include "client/kits/hv_dictionary_kit.h"

namespace {

constexpr int64_t kWhoamiSessionGone = 1028;
constexpr uint64_t kLivenessAfterSeconds = 30;

}  // namespace

void HVXSessionModel::scheduleTimer(bool want) {
  const uint64_t request = timerRequest_.fetch_add(1) + 1;
  std::chrono::milliseconds interval;
  {
    std::lock_guard<std::mutex> lock(clockMu_);
    interval = timerInterval_;
  }
  HVDispatch::asyncMain([weak = weak_from_this(), request, want, interval] {
    auto self = weak.lock();
    // A newer request decides; requests from two threads may arrive out of order.
    if (self == nullptr || self->timerRequest_.load() != request) return;
    self->timer_.reset();
    if (!want || interval.count() <= 0) return;
    self->timer_ = HVDispatch::main()->addTimer(interval, true, [weak] {
      if (auto session = weak.lock()) session->handleTimer();
    });
  });
}

void HVXSessionModel::handleTimer() {
  if ((state_.load() & kHVXSessionOnline) == 0) return;
  // A tick whose predecessor still waits for the core is skipped, so ticks never overlap.
  if (tickRunning_.exchange(true)) return;
  const bool tracked = HVXUIPort::shared()->isMenuTracked();
  const uint64_t generation = loginGeneration_.load();
  HVDispatch::async([weak = weak_from_this(), generation, tracked] {
    auto self = weak.lock();
    if (self == nullptr) return;
    self->tickWork(generation, tracked);
    self->ticksDone_.fetch_add(1);
    self->tickRunning_.store(false);
  });
}

void HVXSessionModel::tickWork(uint64_t generation, bool menu_tracked) {
  // A tick of a session that has since ended (or been replaced) does nothing.
  auto current = [&] {
    return (state_.load() & kHVXSessionOnline) != 0 && loginGeneration_.load() == generation;
  };
  if (!current()) return;
  const double elapsed = now() - ctime();
  seconds_.store(elapsed > 0 ? static_cast<uint64_t>(std::trunc(elapsed)) : 0);
  const int64_t tick = (tick_.load() + 1) % 10;
  tick_.store(tick);
  if (tick == 1) {
    const std::optional<HVJSON> reply = HVXHalvar::getPortalSessionInfo(true);
    if (reply.has_value() &&
        HVDictionaryKit::dictionaryIntegerForKey(*reply, "whoami_state") == kWhoamiSessionGone) {
      if (!current()) return;
      logout();
      HVXUIPort::shared()->alertMessageInformative(HVXText("USER_OFFLINED", "用户已下线"), "");
      return;
    }
    if (reply.has_value()) {
      const int64_t down = HVDictionaryKit::dictionaryIntegerForKey(*reply, "vpn_read_bytes");
      const int64_t up = HVDictionaryKit::dictionaryIntegerForKey(*reply, "vpn_write_bytes");
      // A logout while the core answered has zeroed the counters: they stay so.
      std::lock_guard<std::mutex> lock(mu_);
      if (current()) {
        downBytes_.store(down > 0 ? static_cast<uint64_t>(down) : 0);
        upBytes_.store(up > 0 ? static_cast<uint64_t>(up) : 0);
      }
    }
    if (seconds_.load() > kLivenessAfterSeconds) tunnel()->timingCheckAndConnect();
  }
  if ((tick == 2 || menu_tracked) && current()) post(kHVXNotifySessionObjectStatus);
}
