#pragma once
// A thin typed wrapper around one session with the dynamic store. The publication, the DNS
// alteration and the route code open one per operation, use it on one thread and close it.
// No operation reports a failure of the store: a missing key reads as nil, and the results of
// setting, announcing and removing are not examined.

#include <memory>
#include <optional>
#include <string>

#include "helper/netconfig/hvx_store.h"

class HVXUTUNSCUtil {
 public:
  // The session's name with the system's store.
  static constexpr const char* kSessionName = "halvlink";

  HVXUTUNSCUtil() = default;
  ~HVXUTUNSCUtil() = default;

  // Creates the session when there is none; true when one exists afterwards.
  bool openStore();
  // Releases the session and forgets it.
  void closeStore();
  // A copy of the key's value when it is an object, array, text, boolean or number; nil (none)
  // when the key is absent or holds anything else.
  std::optional<HVJSON> getStoreKey(const std::string& key);
  // nil: removeStoreKey. An object, array, text, number or boolean: the value is set and the
  // key announced. Anything else (data, a date): only the announcement.
  void setStoreKeyValue(const std::string& key, const HVXStoreValue& value);
  void removeStoreKey(const std::string& key);

  const std::shared_ptr<HVXStoreSession>& store() const { return store_; }
  void setStore(std::shared_ptr<HVXStoreSession> store) { store_ = std::move(store); }

 private:
  std::shared_ptr<HVXStoreSession> store_;
};
