/*
 * Keeps observers as shared entries in a list guarded by mu_, and gives each entry its own
 * recursive mutex that is held while its observer runs. post() copies the matching entries under
 * mu_ and calls them after releasing it, so observers can add or remove observers without
 * deadlock. removeObserver() unlinks the entry under mu_, then takes the entry's mutex to wait out
 * a running call before marking it removed.
 */
#include "client/kits/hv_notification_center.h"

#include <algorithm>

HVNotificationCenter& HVNotificationCenter::defaultCenter() {
  static auto* center = new HVNotificationCenter();
  return *center;
}

uint64_t HVNotificationCenter::addObserver(const std::string& name, Observer observer) {
  auto entry = std::make_shared<Entry>();
  entry->name = name;
  entry->observer = std::move(observer);
  std::lock_guard<std::mutex> lock(mu_);
  // The pre-increment starts tokens at 1, which keeps 0 free as a non-token.
  entry->token = ++next_token_;
  entries_.push_back(entry);
  return entry->token;
}

void HVNotificationCenter::removeObserver(uint64_t token) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [token](const auto& e) { return e->token == token; });
    if (it == entries_.end()) return;
    entry = *it;
    entries_.erase(it);
  }
  // Waits for a call running on another thread; a call on this thread holds it already.
  std::lock_guard<std::recursive_mutex> calling(entry->calling);
  entry->removed = true;
}

void HVNotificationCenter::post(const std::string& name, const HVJSON& object) {
  std::vector<std::shared_ptr<Entry>> targets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& e : entries_) {
      if (e->name.empty() || e->name == name) targets.push_back(e);
    }
  }
  const HVNotification note{name, object};
  for (const auto& e : targets) {
    std::lock_guard<std::recursive_mutex> calling(e->calling);
    // An entry copied before its removal is still visited here, but removed, checked under the
    // same lock, keeps its observer from being called.
    if (!e->removed && e->observer) e->observer(note);
  }
}
