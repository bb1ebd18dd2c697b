#pragma once
// The dynamic store of network configuration: keys such as "State:/Network/Global/IPv4" with
// property-list values (here JSON objects, arrays, texts, numbers and booleans). A backend holds
// the keys (HVXMemoryStore in tests, HVXLinuxStore on this system); sessions reach the one the
// program installed.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/hv_json.h"

// Where the keys of network services begin.
inline constexpr const char* kHVXServicePrefix = "State:/Network/Service/";

// A value handed to the store: a property list, nil, or one of the kinds that the store only
// announces and never keeps (data, dates).
class HVXStoreValue {
 public:
  enum class Kind { kNil, kPlist, kData, kDate };

  HVXStoreValue() = default;
  // A JSON null is nil.
  HVXStoreValue(HVJSON plist);  // NOLINT(google-explicit-constructor): values read naturally
  static HVXStoreValue data(std::string bytes);
  static HVXStoreValue date(double seconds_since_1970);

  Kind kind() const { return kind_; }
  const HVJSON& plist() const { return plist_; }

 private:
  Kind kind_ = Kind::kNil;
  HVJSON plist_;
};

using HVXStoreKeys = std::vector<std::string>;
// Called on the main queue with the changed keys that a watch asked for.
using HVXStoreCallback = std::function<void(const HVXStoreKeys& changed)>;

class HVXStoreBackend {
 public:
  virtual ~HVXStoreBackend() = default;

  // The key's value; none when the key is absent.
  virtual std::optional<HVJSON> copyValue(const std::string& key) = 0;
  // The values of the given keys and of every key that one of the patterns (regular expressions
  // matched against the whole key) matches.
  virtual std::map<std::string, HVJSON> copyMultiple(const HVXStoreKeys& keys,
                                                     const HVXStoreKeys& patterns) = 0;
  // Sets the value and announces the key; false when the store refused.
  virtual bool setValue(const std::string& key, const HVJSON& value) = 0;
  virtual bool removeValue(const std::string& key) = 0;
  // Announces the key without changing it.
  virtual bool notifyValue(const std::string& key) = 0;
  // Takes back every change of ours that the system's network configuration holds (routes,
  // DNS entries, the published services) without any record of what they were.
  virtual void sweep() = 0;
  // Whether this account may take back what an interface holds (its addresses): root always,
  // another account only an interface that one of its own entries names.
  virtual bool mayTakeBackLink(const std::string& ifname) = 0;

  // Change notices for the keys and patterns, on the main queue; made and removed on the main
  // thread. A token for removeWatch (never 0).
  virtual uint64_t addWatch(const HVXStoreKeys& keys, const HVXStoreKeys& patterns,
                            HVXStoreCallback callback) = 0;
  virtual void removeWatch(uint64_t token) = 0;

  // The backend that sessions open: installed by the program (tests install a memory store).
  // Null until then, and every session then fails to open.
  static std::shared_ptr<HVXStoreBackend> shared();
  static void setShared(std::shared_ptr<HVXStoreBackend> backend);
};

// Whether the key is one of keys or matches one of patterns as a whole.
bool hvx_store_key_matches(const std::string& key, const HVXStoreKeys& keys,
                           const HVXStoreKeys& patterns);

// One named session with the installed backend.
class HVXStoreSession {
 public:
  // Null when no backend is installed.
  static std::shared_ptr<HVXStoreSession> create(const std::string& name);

  HVXStoreSession(std::string name, std::shared_ptr<HVXStoreBackend> backend)
      : name_(std::move(name)), backend_(std::move(backend)) {}
  const std::string& name() const { return name_; }
  HVXStoreBackend& backend() const { return *backend_; }

 private:
  std::string name_;
  std::shared_ptr<HVXStoreBackend> backend_;
};

// The watches of a backend: which callbacks want which keys, and their delivery on the main
// queue. Thread-safe.
class HVXStoreWatchers {
 public:
  uint64_t add(const HVXStoreKeys& keys, const HVXStoreKeys& patterns, HVXStoreCallback callback);
  // True when it was the last watch.
  bool remove(uint64_t token);
  bool empty() const;
  // Posts each watch's share of the changed keys to the main queue; a watch removed before its
  // turn comes is not called.
  void post(const HVXStoreKeys& changed);

 private:
  struct Watch {
    HVXStoreKeys keys;
    HVXStoreKeys patterns;
    HVXStoreCallback callback;
  };
  mutable std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Watch>> watches_;
  uint64_t next_ = 0;
};
