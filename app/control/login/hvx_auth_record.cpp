/*
 * Keeps the login record in a single keychain entry, reached through the process-wide
 * sharedRecord: the latest gateway and server, user names by sub-ID, saved logins with sealed
 * passwords, and the gateway history. Keychain reads and writes run on HVXKeychainLane. Every
 * change goes through change(), which also journals it until the first read ends; readStorage
 * replays the journal onto the stored record, so nothing done meanwhile is lost. Removals that the
 * keychain has not yet taken are also written to a small JSON file beside the settings file and
 * applied again at the next start. A failed write is retried with growing delays and no prompt.
 * Passwords are sealed and unsealed through g_sealer outside the lock.
 */
#include "app/control/login/hvx_auth_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include "app/control/login/hvx_keychain_lane.h"
#include "app/control/session/hvx_halvar.h"
#include "client/kits/app/hv_keychain_kit.h"
#include "client/kits/hv_app_log.h"
#include "client/kits/hv_bundle_info.h"
#include "client/kits/hv_dictionary_kit.h"
#include "core/runtime/hv_file.h"
#include "core/runtime/hv_settings.h"

namespace {

// Seconds since the epoch with six decimals, for example "12.500000" at 12.5 s. It becomes a
// history entry's "time".
std::string NowText() {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  char buf[64];
  snprintf(buf, sizeof(buf), "%f", now);
  return buf;
}

// Replaced by setClockForTesting; a null argument restores NowText.
std::string (*g_now)() = &NowText;
// These three are atomic because the keychain lane reads them while the testing setters may change
// them.
std::atomic<HVXAuthRecord::Sealer> g_sealer{&HVXHalvar::aesCrypt};
std::atomic<int64_t> g_retry_first_ms{HVXAuthRecord::kRetryFirst.count()};
std::atomic<int64_t> g_retry_longest_ms{HVXAuthRecord::kRetryLongest.count()};
// Set once the shared record is made: the exit finishes only a record that exists.
std::atomic<bool> g_shared_made{false};

// The removals file beside the settings file; empty when there is no settings folder.
std::string RemovalsPath() {
  // A settings path such as "/a/b/settings" gives "/a/b/" plus kRemovalsFile. A path with no slash
  // gives empty, and removals are then neither read nor kept.
  const std::string settings = HVSettings::UserFilePath();
  const size_t slash = settings.rfind('/');
  if (slash == std::string::npos) return std::string();
  return settings.substr(0, slash + 1) + HVXAuthRecord::kRemovalsFile;
}

// Each removal bit has a name used in the removals file and a text used in logs. readRemovals maps
// names back to bits, so a renamed entry makes older files' entries be ignored.
constexpr struct {
  int bit;
  const char* name;
  const char* text;
} kRemovalNames[] = {
    {1, "history", "the history"},     {2, "gateway", "the last gateway"},
    {4, "server", "the server"},       {8, "usernames", "the user names"},
    {16, "items", "the saved logins"},
};

// Null when the key is missing or its value is not an object.
const HVJSON* Dict(const HVJSON& parent, const char* key) {
  const HVJSON* value = hv_json_find(parent, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

// Empty when the key is missing or its value is not a string; numbers are not converted.
std::string Text(const HVJSON& parent, const char* key) {
  const HVJSON* value = hv_json_find(parent, key);
  return value != nullptr && value->is_string() ? value->get_ref<const std::string&>() : "";
}

// Newest first by the "time" texts compared as texts; a missing one counts as "0".
void SortHistory(HVJSONArray& history) {
  // An entry with no "time" counts as "0" and sinks to the end. stable_sort keeps the stored order
  // among equal times.
  auto time_of = [](const HVJSON& entry) {
    const HVJSON* time = hv_json_find(entry, "time");
    return time != nullptr ? hv_json_get_str(entry, "time") : std::string("0");
  };
  std::stable_sort(history.begin(), history.end(),
                   [&](const HVJSON& a, const HVJSON& b) { return time_of(a) > time_of(b); });
}

// Item key -> the clear password and the ciphertext that sealed it.
using SealedMap = std::map<std::string, std::pair<std::string, std::string>>;

// The password ends in one of three states. It is an empty string when none was saved. It is the
// clear text when unsealed, with the pair recorded in sealed_map. Or it is unset, with the
// ciphertext kept for SaveItem to write back. storable is set so recordJson writes the item again.
std::shared_ptr<HVXAuthTrackItem> LoadItem(const std::string& key, const HVJSON& saved,
                                           SealedMap& sealed_map) {
  auto item = std::make_shared<HVXAuthTrackItem>();
  item->key = key;
  item->username = Text(saved, "username");
  const std::string sealed = Text(saved, "password");
  item->password = std::string();
  if (!sealed.empty()) {
    // The sealer's first argument picks the direction: false unseals here, true seals in SaveItem.
    std::optional<std::string> clear = g_sealer.load()(false, sealed);
    if (clear) {
      sealed_map[key] = {*clear, sealed};
      item->password = std::move(*clear);
    } else {
      // The core did not answer (it may not run yet): keep the ciphertext, submit nothing.
      item->password.reset();
      item->sealedPassword = sealed;
    }
  }
  item->manualLogin = hv_json_get_bool(saved, "manuallogin");
  item->storable = true;
  return item;
}

// The saved form of one item; none when its password cannot be sealed now and no ciphertext of
// that same password is known (an empty one would be submitted at the next automatic login).
std::optional<HVJSONObject> SaveItem(const HVXAuthTrackItem& item, const SealedMap& earlier,
                                     SealedMap& now) {
  // Manual-login items are saved with an empty password.
  HVJSONObject saved;
  saved["username"] = item.username.value_or("");
  std::string sealed;
  if (!item.manualLogin) {
    if (item.password) {
      std::optional<std::string> answer = g_sealer.load()(true, *item.password);
      const auto known = earlier.find(item.key);
      // A fresh answer is taken when it is non-empty, or when the password itself is empty.
      // Otherwise an earlier ciphertext is reused only if it sealed this same clear text; failing
      // both, the item is left out.
      if (answer && (!answer->empty() || item.password->empty())) {
        sealed = std::move(*answer);
        now[item.key] = {*item.password, sealed};
      } else if (known != earlier.end() && known->second.first == *item.password) {
        sealed = known->second.second;
      } else {
        HVLog(1, "[error][vpncli] the core did not seal a saved password: item %s is not saved",
              item.key.c_str());
        return std::nullopt;
      }
    } else if (item.sealedPassword) {
      sealed = *item.sealedPassword;
    }
  }
  saved["password"] = sealed;
  saved["manuallogin"] = item.manualLogin;
  return saved;
}

// The legacy record is migrated at most once per process, before the first direct keychain load.
void MigrateOnce() {
  static std::once_flag once;
  std::call_once(once, [] { HVXAuthRecord::migrateLegacyRecord(); });
}

}  // namespace

// Text that does not parse, or parses to something other than an object (an array, say), is logged
// and gives nullopt.
std::optional<HVJSON> HVXAuthRecord::parseRecord(std::string_view text) {
  HVJSON info;
  std::string error;
  if (!hv_json_parse_text(info, text, error) || !info.is_object()) {
    HVLog(2, "[info ][vpncli]The saved login record is not a JSON object: a clean one is used");
    return std::nullopt;
  }
  return info;
}

// Only the host and port texts are compared; the title and time are ignored.
bool HVXAuthRecord::sameGateway(const HVJSON& a, const HVJSON& b) {
  return hv_json_get_str(a, "vpn_host") == hv_json_get_str(b, "vpn_host") &&
         hv_json_get_str(a, "vpn_port") == hv_json_get_str(b, "vpn_port");
}

// ---- storage ----

std::shared_ptr<HVXAuthRecord> HVXAuthRecord::sharedRecord() {
  // A function-local static, so it is built once even if called from several threads. Removals
  // left by an earlier start are applied first, then the first read is queued.
  static const std::shared_ptr<HVXAuthRecord> shared = [] {
    auto record = std::make_shared<HVXAuthRecord>();
    record->loaded_ = false;
    record->first_read_ended_ = false;
    record->keeps_removals_ = true;
    // What a start before this one removed and could not write is made again on the stored
    // record, which is then written (without a prompt: no user asked for it now).
    if (const int removed = readRemovals(); removed != 0) {
      HVLog(2, "[info ][vpncli]the login record keeps what an earlier start removed: %s",
            removedText(removed).c_str());
      {
        std::lock_guard<std::mutex> lock(record->removals_mu_);
        record->removals_on_disk_ = removed;
      }
      // removals_on_disk_ already equals removed, so the keepRemovals inside change does not
      // rewrite the file.
      record->change([removed](HVXAuthRecord& r) { r.clearRemoved(removed); }, removed);
      std::lock_guard<std::recursive_mutex> lock(record->mu_);
      record->write_due_ = true;
      record->write_with_items_ = true;
    }
    std::weak_ptr<HVXAuthRecord> weak = record;
    // The first read may prompt. The write after it does not, and returns at once if nothing is
    // due. A failed read with a write pending schedules a retry.
    HVXKeychainLane::shared().run([weak] {
      auto self = weak.lock();
      if (self == nullptr) return;
      if (self->readStorage(true)) {
        self->writeStorage(false);
        return;
      }
      bool due = false;
      {
        std::lock_guard<std::recursive_mutex> lock(self->mu_);
        due = self->write_due_;
      }
      if (due) self->retryLater();
    });
    g_shared_made = true;
    return record;
  }();
  return shared;
}

// Returns false on timeout. first_read_ended_ is set whether the read succeeded or failed, so true
// does not mean the record was loaded.
bool HVXAuthRecord::waitForFirstRead(std::chrono::milliseconds timeout) {
  const std::shared_ptr<HVXAuthRecord> record = sharedRecord();
  std::unique_lock<std::recursive_mutex> lock(record->mu_);
  return record->loaded_cv_.wait_for(lock, timeout, [&] { return record->first_read_ended_; });
}

// A record not owned by the shared pointer: its store writes on the caller's thread, not on the
// lane.
std::shared_ptr<HVXAuthRecord> HVXAuthRecord::recordFromStorage() {
  return std::make_shared<HVXAuthRecord>(loadAuthInfo());
}

std::optional<HVJSON> HVXAuthRecord::loadAuthInfo() {
  MigrateOnce();
  return getKCAuthInfo();
}

bool HVXAuthRecord::waitForStorage(std::chrono::milliseconds timeout) {
  return HVXKeychainLane::shared().waitIdle(timeout);
}

void HVXAuthRecord::finishStorage(std::chrono::milliseconds grace) {
  // g_shared_made avoids creating the shared record, and queueing its read, only to finish it.
  const std::shared_ptr<HVXAuthRecord> record = g_shared_made ? sharedRecord() : nullptr;
  // Kept first: the keychain may not give the last try time to end.
  if (record != nullptr) record->keepRemovals();
  HVXKeychainLane::shared().finish(grace);
  if (record != nullptr) record->reportUnwritten();
}

// Only logs. keepRemovals runs again to catch removals counted while the lane finished.
void HVXAuthRecord::reportUnwritten() {
  bool due = false;
  int removed = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    due = write_due_;
    removed = unwritten_removals_;
  }
  keepRemovals();
  if (!due && removed == 0) return;
  if (removed == 0) {
    HVLog(1,
          "[error][vpncli] the login record is not written at exit: the keychain did not take it");
    return;
  }
  HVLog(1,
        "[error][vpncli] the login record is not written at exit: the keychain did not take it; "
        "the removal of %s is kept for the next start",
        removedText(removed).c_str());
}

int HVXAuthRecord::readRemovals() {
  const std::string path = RemovalsPath();
  if (path.empty()) return 0;
  // O_NOFOLLOW refuses a symbolic link at the path.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  std::string text;
  // A file of this user's own only: another's could make a removal up.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      (st.st_mode & 0022) == 0 && st.st_size < 4096) {
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) text.assign(buf, static_cast<size_t>(n));
  }
  close(fd);
  HVJSON json;
  std::string error;
  if (!hv_json_parse_text(json, text, error) || !json.is_object()) return 0;
  const HVJSON* list = hv_json_find(json, "removed");
  int removed = 0;
  // Non-string and unknown names are ignored. For example, ["history","items"] gives 1|16 = 17.
  if (list != nullptr && list->is_array()) {
    for (const HVJSON& name : *list) {
      for (const auto& known : kRemovalNames) {
        if (name.is_string() && name.get_ref<const std::string&>() == known.name) {
          removed |= known.bit;
        }
      }
    }
  }
  return removed;
}

// removals_mu_ is held across the whole write, so two callers cannot interleave their files. mu_
// is taken only to read the bits, always after removals_mu_. change calls this only after
// releasing mu_, which keeps that order.
void HVXAuthRecord::keepRemovals() {
  if (!keeps_removals_) return;
  std::lock_guard<std::mutex> marker(removals_mu_);
  int removed = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    removed = unwritten_removals_;
  }
  if (removed == removals_on_disk_) return;
  const std::string path = RemovalsPath();
  if (path.empty()) return;
  // When nothing is unwritten, the file is deleted rather than rewritten empty.
  if (removed == 0) {
    unlink(path.c_str());
    removals_on_disk_ = 0;
    return;
  }
  HVJSONArray names;
  for (const auto& known : kRemovalNames) {
    if ((removed & known.bit) != 0) names.emplace_back(known.name);
  }
  HVJSONObject root;
  root["removed"] = std::move(names);
  // For example, removed 3 gives {"removed":["history","gateway"]} plus a newline.
  const std::string text = hv_json_dump(HVJSON(std::move(root))) + "\n";
  std::string why;
  if (!HVFile::MakePrivateDirs(path.substr(0, path.rfind('/')), &why) ||
      !HVFile::WriteFile(path.c_str(), text.data(), text.size())) {
    HVLog(1, "[error][vpncli] the login record's removals could not be kept for the next start");
    return;
  }
  // Updated only after a successful write, so a failed one is tried again by the next call.
  removals_on_disk_ = removed;
}

// For example, 5 gives "the history, the server".
std::string HVXAuthRecord::removedText(int removed) {
  std::string out;
  for (const auto& known : kRemovalNames) {
    if ((removed & known.bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += known.text;
  }
  return out;
}

// Clears the in-memory fields bit by bit. The gateway goes back to port 443, as in clearFields.
void HVXAuthRecord::clearRemoved(int removed) {
  if ((removed & kRemovedHistory) != 0) histories_.clear();
  if ((removed & kRemovedGateway) != 0) {
    vpn_host_.clear();
    vpn_port_ = 443;
  }
  if ((removed & kRemovedServer) != 0) {
    auth_id_ = 0;
    auth_name_.clear();
  }
  if ((removed & kRemovedNames) != 0) usernames_.clear();
  if ((removed & kRemovedItems) != 0) auth_items_.clear();
}

// Does the same on the stored JSON form. The fields of "latest" are touched only when it is an
// object, and numbers are written as texts, as recordJson writes them.
void HVXAuthRecord::clearRemovedJson(HVJSON& record, int removed) {
  if ((removed & kRemovedHistory) != 0) record["history"] = HVJSONArray();
  const HVJSON* found = hv_json_find(record, "latest");
  if (found == nullptr || !found->is_object()) return;
  HVJSON& latest = record["latest"];
  if ((removed & kRemovedGateway) != 0) {
    latest["vpn_host"] = "";
    latest["vpn_port"] = "443";
  }
  if ((removed & kRemovedServer) != 0) {
    latest["auth_id"] = "0";
    latest["auth_name"] = "";
  }
  if ((removed & kRemovedNames) != 0) latest["auth_usernames"] = HVJSONObject();
  if ((removed & kRemovedItems) != 0) latest["auth_items"] = HVJSONObject();
}

std::string HVXAuthRecord::keychainService() {
  return HVSettings::GetString(kHVXSettingKeychainService, kHVXKeychainServiceDefault);
}

std::string HVXAuthRecord::getAuthRecordKey() {
  return std::string("hv_vpn_auth_record_") + kHVXOEMName;
}

// nullopt both when there is no entry and when the entry does not parse.
std::optional<HVJSON> HVXAuthRecord::getKCAuthInfo() {
  const std::optional<HVData> data =
      HVKeychainKit::passwordDataForAccountService(getAuthRecordKey(), keychainService());
  if (!data) return std::nullopt;
  return parseRecord(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

bool HVXAuthRecord::saveKCAuthInfo(const std::optional<HVJSON>& info, bool may_prompt) {
  // A missing, non-object or empty record deletes the keychain entry instead of writing it.
  if (!info || !info->is_object() || info->empty()) {
    return HVKeychainKit::deletePasswordForAccountService(getAuthRecordKey(), keychainService(),
                                                          may_prompt);
  }
  return HVKeychainKit::setPasswordAccountService(hv_json_dump(*info), getAuthRecordKey(),
                                                  keychainService(), may_prompt);
}

void HVXAuthRecord::saveAuthInfo(const std::optional<HVJSON>& info) {
  // Unlike saveKCAuthInfo, nullopt does nothing here: nothing is deleted.
  if (info) saveKCAuthInfo(info);
}

void HVXAuthRecord::removeAuthInfo() {
  HVKeychainKit::deletePasswordForAccountService(getAuthRecordKey(), keychainService());
}

// ---- the record ----

HVXAuthRecord::HVXAuthRecord(const std::optional<HVJSON>& data) {
  // Defaults first, so any field missing from the data keeps port 443, id 0 and empty texts.
  clearFields();
  if (data) fill(*data);
}

void HVXAuthRecord::fill(const HVJSON& data) {
  if (!data.is_object()) return;
  const HVJSON* history = hv_json_find(data, "history");
  if (history != nullptr && history->is_array()) {
    for (const HVJSON& entry : *history) {
      // A history entry is kept only if it is an object with a non-empty host.
      if (entry.is_object() && !Text(entry, "vpn_host").empty()) histories_.push_back(entry);
    }
    SortHistory(histories_);
  }
  const HVJSON* latest = Dict(data, "latest");
  // Without a "latest" object, everything but the history keeps its defaults.
  if (latest == nullptr) return;
  vpn_host_ = Text(*latest, "vpn_host");
  vpn_port_ = HVDictionaryKit::dictionaryIntegerForKey(*latest, "vpn_port");
  auth_id_ = HVDictionaryKit::dictionaryIntegerForKey(*latest, "auth_id");
  auth_name_ = Text(*latest, "auth_name");
  if (const HVJSON* names = Dict(*latest, "auth_usernames")) {
    usernames_ = names->get_ref<const HVJSONObject&>();
  }
  if (const HVJSON* items = Dict(*latest, "auth_items")) {
    for (const auto& [key, saved] : items->get_ref<const HVJSONObject&>()) {
      auth_items_[key] = LoadItem(key, saved, sealed_);
    }
  }
}

// A failed read still ends the wait of waitForFirstRead but leaves loaded_ false, so the next
// write reads again. "Not found" goes on with no data, joined with any legacy record.
bool HVXAuthRecord::readStorage(bool may_prompt, bool* no_collection) {
  const HVKeychainRead read = HVKeychainKit::readPasswordForAccountService(
      getAuthRecordKey(), keychainService(), may_prompt);
  if (no_collection != nullptr) *no_collection = read.no_default_collection;
  if (read.status == HVKeychainRead::kFailed) {
    HVLog(1, "[error][vpncli] the saved login record could not be read from the keychain");
    std::lock_guard<std::recursive_mutex> lock(mu_);
    first_read_ended_ = true;
    loaded_cv_.notify_all();
    return false;
  }
  std::optional<HVJSON> data =
      read.status == HVKeychainRead::kFound ? parseRecord(read.secret) : std::nullopt;
  data = joinLegacyRecord(data, nullptr, may_prompt);
  // Decrypting the items asks the core: done before the lock is taken.
  HVXAuthRecord stored(data);
  std::lock_guard<std::recursive_mutex> lock(mu_);
  first_read_ended_ = true;
  loaded_cv_.notify_all();
  // loaded_ is set by resetStorage, or by a write into a new collection.
  if (loaded_) return true;  // reset meanwhile: the stored record is no longer wanted
  // This run's changes are made again on top of what was stored: a removal stays a removal.
  for (const Change& op : journal_) op(stored);
  journal_.clear();
  loaded_ = true;
  vpn_host_ = std::move(stored.vpn_host_);
  vpn_port_ = stored.vpn_port_;
  auth_id_ = stored.auth_id_;
  auth_name_ = std::move(stored.auth_name_);
  histories_ = std::move(stored.histories_);
  usernames_ = std::move(stored.usernames_);
  auth_items_ = std::move(stored.auth_items_);
  // Ciphertexts made in this run are the newer ones.
  for (auto& [key, pair] : sealed_) stored.sealed_[key] = std::move(pair);
  sealed_ = std::move(stored.sealed_);
  return true;
}

// The operation is applied to the live fields at once. Until the first read ends it is also
// journaled, so it must be callable again on another record.
void HVXAuthRecord::change(const Change& op, int removed) {
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    op(*this);
    if (!loaded_) journal_.push_back(op);
    // Counted after the change is made: a write that saw this count carries the change.
    if (removed != 0) {
      // The bits accumulate until a write made after this point succeeds; writeStorage compares
      // removal_seq_ to tell.
      unwritten_removals_ |= removed;
      ++removal_seq_;
    }
  }
  if (removed == 0) return;
  // Kept for the next start at once: the keychain may take the write much later, and a kill
  // meanwhile must not bring the removed login back.
  keepRemovals();
  clearLegacyRecord(removed);
}

void HVXAuthRecord::clearFields() {
  histories_.clear();
  usernames_.clear();
  auth_items_.clear();
  vpn_host_.clear();
  vpn_port_ = 443;
  auth_id_ = 0;
  auth_name_.clear();
}

bool HVXAuthRecord::storageRead() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return loaded_;
}

// Everything counts as removed, but nothing is written here.
void HVXAuthRecord::cleanup() {
  change([](HVXAuthRecord& r) { r.clearFields(); }, kRemovedAll);
}

// Only a snapshot is taken under the lock. Without with_items, auth_items is written as an empty
// object.
HVJSON HVXAuthRecord::recordJson(bool with_items) {
  HVJSONObject latest;
  HVJSONObject root;
  ItemMap items;
  SealedMap earlier;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    latest["vpn_host"] = vpn_host_;
    latest["vpn_port"] = std::to_string(vpn_port_);
    latest["auth_id"] = std::to_string(auth_id_);
    latest["auth_name"] = auth_name_;
    latest["auth_usernames"] = usernames_;
    root["history"] = histories_;
    if (with_items) items = auth_items_;
    earlier = sealed_;
  }
  // Sealing asks the core: outside the lock, which readers of the record need.
  SealedMap now;
  HVJSONObject saved_items;
  for (const auto& [key, item] : items) {
    // Null entries and items not marked storable are left out.
    if (item == nullptr || !item->storable) continue;
    if (std::optional<HVJSONObject> saved = SaveItem(*item, earlier, now)) {
      saved_items[item->key] = std::move(*saved);
    }
  }
  latest["auth_items"] = std::move(saved_items);
  const std::string build = HV_BUNDLE_BUILD;
  // The bundle build number, or "1" when the build is empty.
  root["version"] = build.empty() ? "1" : build;
  root["latest"] = std::move(latest);
  // New pairs are merged in so a later write can reuse a ciphertext when the sealer does not
  // answer.
  if (!now.empty()) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    for (auto& [key, pair] : now) sealed_[key] = std::move(pair);
  }
  return HVJSON(std::move(root));
}

// A pending write takes the latest caller's with_items. A record owned by a shared pointer writes
// on the lane; any other record writes on the caller's thread.
void HVXAuthRecord::store(bool with_items) {
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    write_due_ = true;
    write_with_items_ = with_items;
  }
  std::shared_ptr<HVXAuthRecord> self = weak_from_this().lock();
  if (self == nullptr) {
    // A record of the caller's own, not shared: written on the caller's thread.
    writeStorage(true);
    return;
  }
  HVXKeychainLane::shared().write([self] { self->writeStorage(true); });
}

void HVXAuthRecord::writeStorage(bool may_prompt) {
  bool loaded = false;
  bool with_items = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // Several queued writes collapse into one: the first clears write_due_ and the rest return
    // here.
    if (!write_due_) return;  // written meanwhile
    loaded = loaded_;
    with_items = write_with_items_;
  }
  // A keyring with no default collection (and none locked that may hide the record): the
  // user's save goes to the store's prompt, which lets the keyring make or choose one.
  bool no_collection = false;
  // An unloaded record is read first, so this run's partial fields do not overwrite the stored
  // record.
  const bool read = loaded || readStorage(may_prompt, &no_collection);
  const bool into_new_collection = !read && may_prompt && no_collection;
  if (!read && !into_new_collection) {
    HVLog(1, "[error][vpncli] the login record is not written: the stored one could not be read");
    keepRemovals();
    retryLater();
    return;
  }
  bool held_back = false;
  uint64_t removals = 0;
  {
    // Cleared before the record is built: a change stored after this point is written again.
    std::lock_guard<std::recursive_mutex> lock(mu_);
    write_due_ = false;
    held_back = held_back_;
    removals = removal_seq_;
  }
  // If the keychain refuses, write_due_ is set again, so the retry writes the newest state.
  if (!saveKCAuthInfo(recordJson(with_items), may_prompt)) {
    HVLog(1, "[error][vpncli] the login record is not written: the keychain did not take it");
    {
      std::lock_guard<std::recursive_mutex> lock(mu_);
      write_due_ = true;
    }
    keepRemovals();
    retryLater();
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    held_back_ = false;
    retries_ = 0;
    // If a removal was counted during the write (for example, removal_seq_ goes from 4 to 5), its
    // bits stay unwritten.
    if (removal_seq_ == removals) unwritten_removals_ = 0;
    if (into_new_collection && !loaded_) {
      // What the new collection holds is this record: there is nothing else to read.
      journal_.clear();
      loaded_ = true;
    }
  }
  keepRemovals();
  if (held_back) {
    HVLog(2, "[info ][vpncli]the login record is written: the keychain has answered");
  }
}

// held_back_ is set even when no new retry is queued, and at most one retry waits at a time. The
// delay is first × 2^min(retries_, 8), capped at longest. With first 500 ms and longest 10 s, that
// gives 0.5, 1, 2, 4, 8, then 10 s.
void HVXAuthRecord::retryLater() {
  std::shared_ptr<HVXAuthRecord> self = weak_from_this().lock();
  std::lock_guard<std::recursive_mutex> lock(mu_);
  held_back_ = true;
  if (self == nullptr || retry_waiting_) return;
  const std::chrono::milliseconds longest(g_retry_longest_ms.load());
  // retries_ stops at kRetries + 1, so this line is logged once.
  if (retries_ == kRetries) {
    HVLog(1,
          "[error][vpncli] the login record is not written: the keychain has not answered; "
          "tried again every %lld s until it does",
          static_cast<long long>(longest.count() / 1000));
  }
  auto delay = std::chrono::milliseconds(g_retry_first_ms.load()) * (1 << std::min(retries_, 8));
  delay = std::min<std::chrono::milliseconds>(delay, longest);
  retries_ = std::min(retries_ + 1, kRetries + 1);
  // A retry does not prompt: a user who dismissed the keyring's prompt is not asked again by a
  // timer; once the keyring is unlocked, the read and the write go through.
  retry_waiting_ = HVXKeychainLane::shared().writeAfter(delay, [self] {
    {
      std::lock_guard<std::recursive_mutex> lock(self->mu_);
      self->retry_waiting_ = false;
    }
    self->writeStorage(false);
  });
}

// Names are keyed by authSubID as text, and the username is preferred over passuname. Items are
// kept only for an automatic login. For example, named tracks with auto_login false give removed =
// kRemovedItems.
void HVXAuthRecord::updateTrackItemsAutoLogin(const TrackList* tracks, bool auto_login) {
  HVJSONObject names;
  ItemMap items;
  if (tracks != nullptr) {
    for (const auto& track : *tracks) {
      if (track == nullptr) continue;
      const std::string username = track->username.value_or("");
      const std::string& name = !username.empty() ? username : track->passuname;
      if (!name.empty()) names[std::to_string(track->authSubID)] = name;
      if (auto_login) items[track->key] = track;
    }
  }
  // Both are replaced whole: what the stored copy had beside them is dropped. Left empty (a
  // failed login, or one not remembered), they are removals.
  const int removed = (names.empty() ? kRemovedNames : 0) | (items.empty() ? kRemovedItems : 0);
  change(
      [names = std::move(names), items = std::move(items)](HVXAuthRecord& r) {
        r.usernames_ = names;
        r.auth_items_ = items;
      },
      removed);
}

void HVXAuthRecord::pushHistoryHostPortTitle(const std::optional<std::string>& host, int64_t port,
                                             const std::optional<std::string>& title) {
  // A missing or empty host or a non-positive port clears the history. This is not counted as a
  // removal, so it is not kept in the removals file.
  if (!host || host->empty() || port <= 0) {
    change([](HVXAuthRecord& r) { r.histories_.clear(); });
    return;
  }
  HVJSONObject fresh;
  fresh["vpn_host"] = *host;
  fresh["vpn_port"] = std::to_string(port);
  fresh["vpn_title"] = title.value_or("");
  fresh["time"] = g_now();
  // A known gateway is swapped to the front and keeps its old title and time; the fresh entry is
  // dropped. The former first entry takes its place.
  change([entry = HVJSON(std::move(fresh))](HVXAuthRecord& r) {
    for (size_t i = 0; i < r.histories_.size(); ++i) {
      if (sameGateway(r.histories_[i], entry)) {
        if (i != 0) std::swap(r.histories_[0], r.histories_[i]);
        return;
      }
    }
    r.histories_.insert(r.histories_.begin(), entry);
  });
}

void HVXAuthRecord::clearHistory() {
  // Clears every field, not only the history, and writes with the items.
  change([](HVXAuthRecord& r) { r.clearFields(); }, kRemovedAll);
  store(true);
}

// With storage, sealed_ is also dropped. loaded_ is set, so a read under way is discarded, and
// every removal is marked unwritten. Without storage, only the server, the names and the items are
// cleared.
void HVXAuthRecord::resetStorage(bool with_storage) {
  if (with_storage) {
    {
      std::lock_guard<std::recursive_mutex> lock(mu_);
      clearFields();
      sealed_.clear();
      // Nothing stored is wanted any more: a read still under way is dropped.
      journal_.clear();
      loaded_ = true;
      first_read_ended_ = true;
      loaded_cv_.notify_all();
      unwritten_removals_ = kRemovedAll;
      ++removal_seq_;
    }
    keepRemovals();
    clearLegacyRecord(kRemovedAll);
  } else {
    constexpr int kServerAndLogins = kRemovedServer | kRemovedNames | kRemovedItems;
    change([](HVXAuthRecord& r) { r.clearRemoved(kServerAndLogins); }, kServerAndLogins);
  }
  // An unshared record deletes on this thread, before the synchronous write in store. A shared one
  // queues the deletion on the lane ahead of that write.
  if (with_storage && weak_from_this().expired()) {
    removeAuthInfo();  // a record of the caller's own: on this thread, as its write below
  } else if (with_storage) {
    HVXKeychainLane::shared().run([] { removeAuthInfo(); });
  }
  store(true);
}

std::optional<std::string> HVXAuthRecord::usernameOfAuthSubID(int64_t sub_id) const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const auto it = usernames_.find(std::to_string(sub_id));
  // nullopt for a missing, non-string or empty name.
  if (it == usernames_.end() || !it->second.is_string()) return std::nullopt;
  const std::string& name = it->second.get_ref<const std::string&>();
  if (name.empty()) return std::nullopt;
  return name;
}

HVJSONArray HVXAuthRecord::history() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return histories_;
}

HVXAuthRecord::ItemMap HVXAuthRecord::authItems() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return auth_items_;
}

std::string HVXAuthRecord::vpn_host() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return vpn_host_;
}
void HVXAuthRecord::setVpn_host(const std::string& host) {
  // Every setter goes through change, so a value set before the first read ends survives it.
  change([value = host](HVXAuthRecord& r) { r.vpn_host_ = value; });
}
int64_t HVXAuthRecord::vpn_port() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return vpn_port_;
}
void HVXAuthRecord::setVpn_port(int64_t port) {
  change([value = port](HVXAuthRecord& r) { r.vpn_port_ = value; });
}
int64_t HVXAuthRecord::auth_id() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return auth_id_;
}
void HVXAuthRecord::setAuth_id(int64_t id) {
  change([value = id](HVXAuthRecord& r) { r.auth_id_ = value; });
}
std::string HVXAuthRecord::auth_name() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return auth_name_;
}
void HVXAuthRecord::setAuth_name(const std::string& name) {
  change([value = name](HVXAuthRecord& r) { r.auth_name_ = value; });
}
void HVXAuthRecord::setHistories(const HVJSONArray& histories) {
  change([value = histories](HVXAuthRecord& r) { r.histories_ = value; });
}
HVJSONObject HVXAuthRecord::usernames() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return usernames_;
}
void HVXAuthRecord::setUsernames(const HVJSONObject& usernames) {
  change([value = usernames](HVXAuthRecord& r) { r.usernames_ = value; });
}
void HVXAuthRecord::setAuth_items(const ItemMap& items) {
  change([value = items](HVXAuthRecord& r) { r.auth_items_ = value; });
}

void HVXAuthRecord::setClockForTesting(std::string (*now)()) {
  g_now = now != nullptr ? now : &NowText;
}

void HVXAuthRecord::setRetryDelaysForTesting(std::chrono::milliseconds first,
                                             std::chrono::milliseconds longest) {
  // A non-positive value restores the default delay.
  g_retry_first_ms = first.count() > 0 ? first.count() : kRetryFirst.count();
  g_retry_longest_ms = longest.count() > 0 ? longest.count() : kRetryLongest.count();
}

void HVXAuthRecord::setSealerForTesting(Sealer sealer) {
  // A null sealer restores HVXHalvar::aesCrypt.
  g_sealer = sealer != nullptr ? sealer : &HVXHalvar::aesCrypt;
}
