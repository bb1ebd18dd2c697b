#pragma once
// The helper's process-wide route configuration: the route digest recorded for each tunnel
// interface at publication, and the saved-routes table (the excluded routes of the published
// entities). Both live as long as the process and are created by their first write.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/runtime/hv_json.h"

class HVXRouteConfig {
 public:
  // Keys of the saved-routes table under which the publication keeps the excluded routes.
  static constexpr const char* kExcludes4Key = "HVX_UTUN_SET_EXCLUES4_INFO";
  static constexpr const char* kExcludes6Key = "HVX_UTUN_SET_EXCLUES6_INFO";

  // The one instance, created on the first call (safe from any thread).
  static HVXRouteConfig& getInstance();

  // Records the digest (nil: the empty text) under the interface name; nothing for a nil name.
  void setUtunNameIncludesSha1(const std::optional<std::string>& name,
                               const std::optional<std::string>& sha1);
  // The digest recorded for the name: "" for a nil name or when no digest was ever recorded;
  // nil when digests exist but none for this name.
  std::optional<std::string> getRoutes4Sha1WithUtunName(const std::optional<std::string>& name);

  // Stores the value under the key (nil removes the key); nothing for a nil key.
  void saveRoutesForKey(const std::optional<HVJSON>& value, const std::optional<std::string>& key);
  void saveRoutesInfoForKey(const std::optional<HVJSON>& value,
                            const std::optional<std::string>& key) {
    saveRoutesForKey(value, key);
  }
  // The stored value; nil for a nil key, a missing table or a missing key.
  std::optional<HVJSON> getRoutesWithKey(const std::optional<std::string>& key);
  std::optional<HVJSON> getRoutesInfoWithKey(const std::optional<std::string>& key) {
    return getRoutesWithKey(key);
  }

  // Forgets both tables (tests; the process never needs it).
  void reset();

 private:
  HVXRouteConfig() = default;

  std::mutex mu_;
  // Both tables start absent: "never recorded" and "recorded for another name" differ.
  std::optional<std::map<std::string, std::string>> utun_sha1_;  // guarded by mu_
  std::optional<std::map<std::string, HVJSON>> saved_routes_;    // guarded by mu_
};
