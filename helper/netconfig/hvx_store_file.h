#pragma once
// Our part of the store on disk: <folder>/store.json, a private file (0600) in a private folder
// (0700), replaced atomically. Every read-modify-write holds flock on <folder>/store.lock, since
// the client's "restoresysdns" may run beside a live tunnel helper.
//
// The state: {"keys": {key: value}, "dns_appends": {service: [servers]},
//             "resolved_links": [interface names],
//             "owners": {"keys": {key: uid}, "dns_appends": {service: uid},
//                        "resolved_links": {name: uid}}}.
//
// Owners: every entry records the real uid of the account whose helper wrote it, because the
// helper runs for several local accounts and one must never take back another's tunnel. Only
// the owner or root may change or remove an entry. The owners sit in a member of their own so
// that a reader of the format without them still reads every entry; an entry without an owner
// (written by such a reader, or before owners were kept) is root's.

#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/runtime/hv_json.h"

// The sections of the state whose entries have owners.
inline constexpr const char* HVX_STORE_KEYS = "keys";
inline constexpr const char* HVX_STORE_DNS_APPENDS = "dns_appends";
inline constexpr const char* HVX_STORE_RESOLVED_LINKS = "resolved_links";

// The owner of an entry of a section; root (0) when none is recorded.
uid_t hvx_store_owner(const HVJSON& state, const char* section, const std::string& name);
// Records (forgets) the owner of an entry.
void hvx_store_set_owner(HVJSON& state, const char* section, const std::string& name, uid_t uid);
void hvx_store_forget_owner(HVJSON& state, const char* section, const std::string& name);
// Whether caller may change or remove an entry of owner: its own, or any for root.
inline bool hvx_store_may_touch(uid_t caller, uid_t owner) {
  return caller == 0 || caller == owner;
}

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
  // Creates the folder (0700) when missing; false (logged) when it cannot be made or is not a
  // private folder of ours.
  bool prepareFolder() const;

 private:
  std::string folder_;
};
