/*
 * Keeps a core-thread table of follow-ups keyed by a counter id. hv_cmd_resolve_then stores a
 * follow-up with the number of lookups it queued on the dock's resolver, and each lookup carries
 * the id. OnResolved counts the answers down and runs the follow-up when the count reaches zero.
 * The table is bounded, so once it is full the oldest ids are dropped first.
 */
#include "core/engine/cmd/hv_cmd_resolve.h"

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "core/engine/dock/hv_tap_dock.h"
#include "core/runtime/hv_log.h"

namespace {

struct PendingFollowUp {
  size_t waiting = 0;
  std::function<void()> then;
};

// Follow-ups by the value their lookups carry. Core thread only. A dock that closes cancels
// its lookups without an answer, so the oldest entries are let go beyond a small bound.
constexpr size_t kMaxPending = 64;
std::map<uint32_t, std::shared_ptr<PendingFollowUp>>& Pending() {
  static auto* pending = new std::map<uint32_t, std::shared_ptr<PendingFollowUp>>();
  return *pending;
}
uint32_t g_next_id = 0;

void OnResolved(HV_TAP_CTX*, uint32_t value, const char* host, int error, const sockaddr*, int,
                const char* ip) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[control] Resolved %s for a command: %s",
             host != nullptr ? host : "", error == 0 && ip != nullptr ? ip : "(failed)");
  auto& pending = Pending();
  auto it = pending.find(value);
  if (it == pending.end()) return;
  std::shared_ptr<PendingFollowUp> follow_up = it->second;
  if (--follow_up->waiting > 0) return;
  pending.erase(it);
  if (follow_up->then) follow_up->then();
}

}  // namespace

bool hv_cmd_resolve_then(const std::vector<std::string>& names, std::function<void()> then) {
  if (names.empty()) {
    if (then) then();
    return true;
  }
  auto& pending = Pending();
  while (pending.size() >= kMaxPending) pending.erase(pending.begin());
  const uint32_t id = ++g_next_id;
  auto follow_up = std::make_shared<PendingFollowUp>();
  follow_up->then = std::move(then);
  pending[id] = follow_up;
  for (const std::string& name : names) {
    ++follow_up->waiting;
    if (HVTapDock::Resolve(name.c_str(), 0, OnResolved, nullptr, id) == nullptr) {
      // A lookup that could not be queued never answers, so it must not be counted, or the
      // follow-up would wait forever.
      --follow_up->waiting;
    }
  }
  if (follow_up->waiting > 0) return true;
  pending.erase(id);
  return false;
}
