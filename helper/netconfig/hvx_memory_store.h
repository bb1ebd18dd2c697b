#pragma once
// A store that keeps every key in memory and records every change in order: the fake of the
// system's store for unit tests (the system's own keys are seeded by the test).

#include <string>
#include <vector>

#include "helper/netconfig/hvx_store.h"

class HVXMemoryStore : public HVXStoreBackend {
 public:
  // One recorded operation: "set", "remove", "notify" or "sweep", with its key and value.
  struct Op {
    std::string op;
    std::string key;
    HVJSON value;
    bool operator==(const Op& other) const = default;
  };

  std::optional<HVJSON> copyValue(const std::string& key) override;
  std::map<std::string, HVJSON> copyMultiple(const HVXStoreKeys& keys,
                                             const HVXStoreKeys& patterns) override;
  bool setValue(const std::string& key, const HVJSON& value) override;
  bool removeValue(const std::string& key) override;
  bool notifyValue(const std::string& key) override;
  void sweep() override;
  // Keeps no owners: everything in it belongs to the one process that uses it.
  bool mayTakeBackLink(const std::string&) override { return true; }
  uint64_t addWatch(const HVXStoreKeys& keys, const HVXStoreKeys& patterns,
                    HVXStoreCallback callback) override;
  void removeWatch(uint64_t token) override;

  // Sets a key without recording it; announces it when notify is set (the system changed it).
  void seed(const std::string& key, const HVJSON& value, bool notify = false);
  // Removes a key without recording it, announcing it when notify is set.
  void unseed(const std::string& key, bool notify = false);
  std::vector<Op> ops() const;
  void clearOps();
  std::map<std::string, HVJSON> values() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, HVJSON> values_;  // guarded by mu_
  std::vector<Op> ops_;                   // guarded by mu_
  HVXStoreWatchers watchers_;
};
