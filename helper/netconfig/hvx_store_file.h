#pragma once
// Our part of the store on disk: <folder>/store.json, a private file (0600) in a private folder
// (0700), replaced atomically. Every read-modify-write holds flock on <folder>/store.lock, since
// the client's "restoresysdns" may run beside a live tunnel helper.
//
// The state: {"keys": {key: value}, "dns_appends": {service: [servers]},
//             "resolved_links": [interface names]}.

#include <functional>
#include <string>
#include <string_view>

#include "core/runtime/hv_json.h"

class HVXStoreFile {
 public:
  explicit HVXStoreFile(std::string folder);

  // The state; the empty state when the file is missing, untrusted, unreadable or corrupt
  // (logged).
  HVJSON read() const;
  // Runs change with the current state under the lock and writes the state back when change
  // answers true. False (change not run) when the folder or the lock cannot be used; a failed
  // write is logged.
  bool update(const std::function<bool(HVJSON& state)>& change);

  // The state a text holds: members of the wrong type are dropped (logged), and a text that is
  // not a JSON object gives the empty state (logged).
  static HVJSON parse(std::string_view text);
  static HVJSON emptyState();

  const std::string& folder() const { return folder_; }

 private:
  bool prepareFolder() const;

  std::string folder_;
};
