// The property list older versions kept the record in, moved into the keychain item once.
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "app/control/login/hvx_auth_record.h"
#include "client/kits/app/hv_keychain_kit.h"
#include "client/kits/hv_app_log.h"
#include "client/kits/hv_misc_kit.h"
#include "platform/plist/hv_plist.h"

namespace {

// One removal at a time reads and rewrites the old file.
std::mutex g_legacy_edit_mu;

}  // namespace

bool HVXAuthRecord::addLegacyHistory(HVJSON& item, const HVJSON& file) {
  const HVJSON* extra = hv_json_find(file, "history");
  if (extra == nullptr || !extra->is_array()) return false;
  const HVJSON* history = hv_json_find(item, "history");
  if (history == nullptr || !history->is_array()) item["history"] = HVJSONArray();
  HVJSONArray& own = item["history"].get_ref<HVJSONArray&>();
  bool added = false;
  for (const HVJSON& entry : *extra) {
    if (!entry.is_object() || hv_json_get_str(entry, "vpn_host").empty()) continue;
    bool known = false;
    for (const HVJSON& mine : own) known = known || sameGateway(mine, entry);
    if (known) continue;
    own.push_back(entry);
    added = true;
  }
  return added;
}

void HVXAuthRecord::clearLegacyRecord(int removed) {
  std::lock_guard<std::mutex> lock(g_legacy_edit_mu);
  const std::string path = HVMiscKit::configPathFilename("auth.plist");
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return;
  HVJSON info;
  if ((removed & kRemovedAll) != kRemovedAll) {
    const std::optional<HVPlistValue> plist = hv_plist_read_file(path);
    if (plist) info = hv_plist_to_json(*plist);
  }
  if (info.is_object() && !info.empty()) {
    clearRemovedJson(info, removed);
    if (hv_plist_write_file(path, hv_plist_from_json(info))) return;
  }
  // Nothing left worth moving, or what was removed cannot be taken out: it goes whole.
  unlink(path.c_str());
  HVLog(2, "[info ][vpncli]The legacy login record is deleted: what it held was removed");
}

std::optional<HVJSON> HVXAuthRecord::joinLegacyRecord(const std::optional<HVJSON>& stored,
                                                      bool* moved, bool may_prompt) {
  if (moved != nullptr) *moved = false;
  const std::string path = HVMiscKit::configPathFilename("auth.plist");
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return stored;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    // Not a file of this user: neither trusted nor ours to delete.
    HVLog(2, "[info ][vpncli]The legacy login record is not a file of this user: left alone");
    return stored;
  }
  std::string error;
  const std::optional<HVPlistValue> plist = hv_plist_read_file(path, &error);
  const HVJSON info = plist ? hv_plist_to_json(*plist) : HVJSON();
  if (!info.is_object() || info.empty()) {
    if (!plist) {
      HVLog(2, "[info ][vpncli]The legacy login record is unreadable (%s)", error.c_str());
    }
    unlink(path.c_str());
    return stored;
  }
  // A record in the keychain is newer than the file: it stays, the file's history joins it.
  HVJSON joined = info;
  bool write = true;
  if (stored && stored->is_object()) {
    joined = *stored;
    write = addLegacyHistory(joined, info);
  }
  if (write && !saveKCAuthInfo(joined, may_prompt)) {
    // Deleting it now would lose the record: it is moved at a later start.
    HVLog(2, "[info ][vpncli]The legacy login record is kept: the keychain did not take it");
    return joined;
  }
  unlink(path.c_str());
  if (moved != nullptr) *moved = true;
  return joined;
}

bool HVXAuthRecord::migrateLegacyRecord() {
  struct stat st;
  if (lstat(HVMiscKit::configPathFilename("auth.plist").c_str(), &st) != 0) return false;
  const HVKeychainRead read =
      HVKeychainKit::readPasswordForAccountService(getAuthRecordKey(), keychainService());
  if (read.status == HVKeychainRead::kFailed) {
    HVLog(2,
          "[info ][vpncli]The legacy login record is kept: the keychain could not say "
          "whether it holds a newer one");
    return false;
  }
  const std::optional<HVJSON> stored =
      read.status == HVKeychainRead::kFound ? parseRecord(read.secret) : std::nullopt;
  bool moved = false;
  joinLegacyRecord(stored, &moved, true);
  return moved;
}
