/*
 * A key/value store held in a map behind mu_, which fills in for the system's store. Every write
 * through the backend interface appends an Op to ops_ under the lock, then posts the key to
 * watchers_ after the lock is released. seed and unseed change values_ without recording anything,
 * so a test can set up system state that ops() does not show. Tests read ops() and values() as
 * copies and can call clearOps between steps.
 */
#include "helper/netconfig/hvx_memory_store.h"

std::optional<HVJSON> HVXMemoryStore::copyValue(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, HVJSON> HVXMemoryStore::copyMultiple(const HVXStoreKeys& keys,
                                                           const HVXStoreKeys& patterns) {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, HVJSON> out;
  for (const auto& [key, value] : values_) {
    // Walks every stored key in key order and keeps only those that hvx_store_key_matches accepts
    // for the given keys or patterns.
    if (hvx_store_key_matches(key, keys, patterns)) out[key] = value;
  }
  return out;
}

bool HVXMemoryStore::setValue(const std::string& key, const HVJSON& value) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    values_[key] = value;
    // The set is recorded even when the value is unchanged, so ops() lists each call.
    ops_.push_back({"set", key, value});
  }
  // Posting after the lock is released means a callback that reads the store does not try to take
  // mu_ while it is still held.
  watchers_.post({key});
  return true;
}

bool HVXMemoryStore::removeValue(const std::string& key) {
  bool had = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    had = values_.erase(key) > 0;
    // A remove is recorded even for a key that was absent, but watchers hear of it only when a key
    // was really erased.
    ops_.push_back({"remove", key, nullptr});
  }
  if (had) watchers_.post({key});
  return had;
}

bool HVXMemoryStore::notifyValue(const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Records and announces the key without touching values_.
    ops_.push_back({"notify", key, nullptr});
  }
  watchers_.post({key});
  return true;
}

void HVXMemoryStore::sweep() {
  std::lock_guard<std::mutex> lock(mu_);
  // A sweep is only recorded, with an empty key.
  ops_.push_back({"sweep", "", nullptr});
}

uint64_t HVXMemoryStore::addWatch(const HVXStoreKeys& keys, const HVXStoreKeys& patterns,
                                  HVXStoreCallback callback) {
  return watchers_.add(keys, patterns, std::move(callback));
}

void HVXMemoryStore::removeWatch(uint64_t token) {
  watchers_.remove(token);
}

void HVXMemoryStore::seed(const std::string& key, const HVJSON& value, bool notify) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    values_[key] = value;
  }
  // Nothing goes into ops_, so seeding never shows up as one of the code's own writes.
  if (notify) watchers_.post({key});
}

void HVXMemoryStore::unseed(const std::string& key, bool notify) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    values_.erase(key);
  }
  if (notify) watchers_.post({key});
}

std::vector<HVXMemoryStore::Op> HVXMemoryStore::ops() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ops_;
}

void HVXMemoryStore::clearOps() {
  std::lock_guard<std::mutex> lock(mu_);
  ops_.clear();
}

std::map<std::string, HVJSON> HVXMemoryStore::values() const {
  std::lock_guard<std::mutex> lock(mu_);
  return values_;
}
