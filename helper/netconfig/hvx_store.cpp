/*
 * Implements the store's shared pieces: the value kinds, the process-wide backend slot behind a
 * mutex, key matching by exact name or whole-key regular expression, and the watcher registry.
 * Sessions are opened only against the backend installed at that moment. A backend's change
 * announcement goes through HVXStoreWatchers::post, which works out each watch's share of the
 * changed keys under the lock and then queues one main-queue task per interested watch.
 */
#include "helper/netconfig/hvx_store.h"

#include <regex>

#include "platform/dispatch/hv_dispatch.h"

namespace {

std::mutex g_shared_mu;
std::shared_ptr<HVXStoreBackend> g_shared;  // guarded by g_shared_mu

bool PatternMatches(const std::string& key, const std::string& pattern) {
  try {
    // Patterns are POSIX extended expressions compiled on every call and must match the whole key.
    // A pattern that fails to compile matches nothing instead of throwing.
    return std::regex_match(key, std::regex(pattern, std::regex::extended));
  } catch (const std::regex_error&) {
    return false;
  }
}

}  // namespace

HVXStoreValue::HVXStoreValue(HVJSON plist) {
  // A null or discarded JSON leaves the value nil with an empty plist.
  if (plist.is_null() || plist.is_discarded()) return;
  kind_ = Kind::kPlist;
  plist_ = std::move(plist);
}

HVXStoreValue HVXStoreValue::data(std::string bytes) {
  HVXStoreValue v;
  v.kind_ = Kind::kData;
  // The bytes are kept as a JSON string in plist_; only kind_ tells data from an ordinary text.
  v.plist_ = std::move(bytes);
  return v;
}

HVXStoreValue HVXStoreValue::date(double seconds_since_1970) {
  HVXStoreValue v;
  v.kind_ = Kind::kDate;
  v.plist_ = seconds_since_1970;
  return v;
}

std::shared_ptr<HVXStoreBackend> HVXStoreBackend::shared() {
  std::lock_guard<std::mutex> lock(g_shared_mu);
  // A copy of the pointer is returned, so the backend stays alive for the caller even if setShared
  // replaces it meanwhile.
  return g_shared;
}

void HVXStoreBackend::setShared(std::shared_ptr<HVXStoreBackend> backend) {
  std::lock_guard<std::mutex> lock(g_shared_mu);
  g_shared = std::move(backend);
}

bool hvx_store_key_matches(const std::string& key, const HVXStoreKeys& keys,
                           const HVXStoreKeys& patterns) {
  // Exact names are tried before any regular expression is compiled.
  for (const std::string& k : keys) {
    if (k == key) return true;
  }
  for (const std::string& p : patterns) {
    if (PatternMatches(key, p)) return true;
  }
  return false;
}

std::shared_ptr<HVXStoreSession> HVXStoreSession::create(const std::string& name) {
  std::shared_ptr<HVXStoreBackend> backend = HVXStoreBackend::shared();
  // The backend is fetched once, so a session keeps the backend that was installed when it opened.
  if (!backend) return nullptr;
  return std::make_shared<HVXStoreSession>(name, std::move(backend));
}

uint64_t HVXStoreWatchers::add(const HVXStoreKeys& keys, const HVXStoreKeys& patterns,
                               HVXStoreCallback callback) {
  std::lock_guard<std::mutex> lock(mu_);
  // Pre-incrementing from 0 makes the first token 1, so a token is never 0.
  const uint64_t token = ++next_;
  watches_[token] = std::make_shared<Watch>(Watch{keys, patterns, std::move(callback)});
  return token;
}

bool HVXStoreWatchers::remove(uint64_t token) {
  std::lock_guard<std::mutex> lock(mu_);
  // An unknown token answers false even when no watches remain; true means this call removed the
  // last one.
  return watches_.erase(token) > 0 && watches_.empty();
}

bool HVXStoreWatchers::empty() const {
  std::lock_guard<std::mutex> lock(mu_);
  return watches_.empty();
}

void HVXStoreWatchers::post(const HVXStoreKeys& changed) {
  // An empty change list posts nothing.
  if (changed.empty()) return;
  std::vector<std::pair<std::weak_ptr<Watch>, HVXStoreKeys>> deliveries;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [token, watch] : watches_) {
      HVXStoreKeys mine;
      for (const std::string& key : changed) {
        if (hvx_store_key_matches(key, watch->keys, watch->patterns)) mine.push_back(key);
      }
      // The weak pointer is taken while the lock holds the watch alive; watches with no matching
      // key get no task.
      if (!mine.empty()) deliveries.emplace_back(watch, std::move(mine));
    }
  }
  if (deliveries.empty()) return;
  // Callbacks run later on the main queue with mu_ not held, so a callback may add or remove
  // watches without deadlocking.
  std::shared_ptr<HVMainQueue> queue = HVDispatch::main();
  for (auto& [weak, keys] : deliveries) {
    queue->post([weak = std::move(weak), keys = std::move(keys)] {
      // If the watch was removed before this task runs, lock() fails and the callback is skipped.
      if (std::shared_ptr<Watch> watch = weak.lock()) watch->callback(keys);
    });
  }
}
