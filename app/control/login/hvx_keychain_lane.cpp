/*
 * Runs keychain calls in order on one detached worker thread, which starts with the first queued
 * call and then loops for the rest of the process. run, write and writeAfter feed a deque and a
 * single delayed slot under one mutex. work takes entries one at a time and runs each with the
 * mutex released; running_ and the shared condition variable let waitIdle and finish see when the
 * lane has drained.
 */
#include "app/control/login/hvx_keychain_lane.h"

#include <thread>

#include "client/kits/hv_app_log.h"
#include "platform/keychain/hv_keychain.h"

HVXKeychainLane& HVXKeychainLane::shared() {
  // Never destroyed: its worker may still wait on the keyring when the process ends.
  static auto* lane = new HVXKeychainLane();
  return *lane;
}

void HVXKeychainLane::run(Op op) {
  add(std::move(op), false);
}

void HVXKeychainLane::write(Op op) {
  add(std::move(op), true);
}

bool HVXKeychainLane::writeAfter(std::chrono::milliseconds delay, Op op) {
  // A store that never blocks has nothing to retry later, so a delayed write is refused rather
  // than run at once.
  if (!HVKeychain::shared()->mayBlock()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (finishing_) return false;
  // Assigning the slot drops a delayed write still waiting, and the due time becomes the new
  // one's.
  delayed_ = std::move(op);
  delayed_due_ = std::chrono::steady_clock::now() + delay;
  // worker_ only ever turns true: the first call starts the one worker, and later calls just wake
  // it.
  if (!worker_) {
    worker_ = true;
    std::thread([this] { work(); }).detach();
  }
  cv_.notify_all();
  return true;
}

void HVXKeychainLane::add(Op op, bool write) {
  if (!HVKeychain::shared()->mayBlock()) {
    op();
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Only the last queued entry is replaced, and only when it is a write: queue [write A] plus
  // write B gives [write B], but [write A, run C] plus write B gives [write A, run C, write B].
  if (write && !queue_.empty() && queue_.back().write) {
    queue_.back().op = std::move(op);
    return;
  }
  queue_.push_back({std::move(op), write});
  if (!worker_) {
    worker_ = true;
    std::thread([this] { work(); }).detach();
  }
  cv_.notify_all();
}

void HVXKeychainLane::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // The delayed write moves to the queue only when nothing else is queued, so it runs behind
    // everything queued before its time.
    if (queue_.empty() && delayed_) {
      if (std::chrono::steady_clock::now() >= delayed_due_) {
        queue_.push_back({std::move(delayed_), true});
        delayed_ = nullptr;
      } else {
        // Woken early by a new entry or a new delay: everything is looked at again.
        const auto due = delayed_due_;
        cv_.wait_until(lock, due);
        continue;
      }
    }
    cv_.wait(lock, [this] { return !queue_.empty() || delayed_; });
    // Woken by writeAfter with nothing queued: the loop goes back to wait for the delayed write's
    // time.
    if (queue_.empty()) continue;
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    // The call runs unlocked, so callers can queue and finish can clear the queue while it waits
    // on the keyring.
    lock.unlock();
    entry.op();
    // Destroys the finished op and what it captured before relocking.
    entry = Entry();
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
}

bool HVXKeychainLane::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return queue_.empty() && !running_; });
}

void HVXKeychainLane::finish(std::chrono::milliseconds grace) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // From here writeAfter refuses, while run and write still queue.
    finishing_ = true;
    if (delayed_) {
      // Its last try, not waiting for its time.
      queue_.push_back({std::move(delayed_), true});
      delayed_ = nullptr;
      if (!worker_) {
        worker_ = true;
        std::thread([this] { work(); }).detach();
      }
      cv_.notify_all();
    }
  }
  if (waitIdle(grace)) return;
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dropped = queue_.size();
    // Only calls not yet started are dropped; the running one cannot be stopped from here.
    queue_.clear();
  }
  HVLog(1, "[error][vpncli] the keychain has not answered: %zu call(s) dropped at exit", dropped);
  HVKeychain::shared()->cancelPending();
  // The running call ends at its cancel; a call it starts next is not waited for.
  waitIdle(grace);
}
