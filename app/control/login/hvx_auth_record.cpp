#include "app/control/login/hvx_auth_record.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "app/control/session/hvx_halvar.h"
#include "client/kits/app/hv_keychain_kit.h"
#include "client/kits/hv_app_log.h"
#include "client/kits/hv_bundle_info.h"
#include "client/kits/hv_dictionary_kit.h"
#include "core/runtime/hv_settings.h"

namespace {

std::string NowText() {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  char buf[64];
  snprintf(buf, sizeof(buf), "%f", now);
  return buf;
}

std::string (*g_now)() = &NowText;

const HVJSON* Dict(const HVJSON& parent, const char* key) {
  const HVJSON* value = hv_json_find(parent, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

std::string Text(const HVJSON& parent, const char* key) {
  const HVJSON* value = hv_json_find(parent, key);
  return value != nullptr && value->is_string() ? value->get_ref<const std::string&>() : "";
}

// Newest first by the "time" texts compared as texts; a missing one counts as "0".
void SortHistory(HVJSONArray& history) {
  auto time_of = [](const HVJSON& entry) {
    const HVJSON* time = hv_json_find(entry, "time");
    return time != nullptr ? hv_json_get_str(entry, "time") : std::string("0");
  };
  std::stable_sort(history.begin(), history.end(),
                   [&](const HVJSON& a, const HVJSON& b) { return time_of(a) > time_of(b); });
}

std::shared_ptr<HVXAuthTrackItem> LoadItem(const std::string& key, const HVJSON& saved) {
  auto item = std::make_shared<HVXAuthTrackItem>();
  item->key = key;
  item->username = Text(saved, "username");
  const std::string sealed = Text(saved, "password");
  item->password = std::string();
  if (!sealed.empty()) {
    std::optional<std::string> clear = HVXHalvar::aesCrypt(false, sealed);
    if (clear) {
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

// The saved form of one item; none when its password cannot be sealed now.
HVJSONObject SaveItem(const HVXAuthTrackItem& item) {
  HVJSONObject saved;
  saved["username"] = item.username.value_or("");
  std::string sealed;
  if (!item.manualLogin) {
    if (item.password) {
      sealed = HVXHalvar::aesEncrypt(item.password);
    } else if (item.sealedPassword) {
      sealed = *item.sealedPassword;
    }
  }
  saved["password"] = sealed;
  saved["manuallogin"] = item.manualLogin;
  return saved;
}

}  // namespace

// ---- storage ----

std::shared_ptr<HVXAuthRecord> HVXAuthRecord::sharedRecord() {
  static const std::shared_ptr<HVXAuthRecord> shared = recordFromStorage();
  return shared;
}

std::shared_ptr<HVXAuthRecord> HVXAuthRecord::recordFromStorage() {
  return std::make_shared<HVXAuthRecord>(loadAuthInfo());
}

std::optional<HVJSON> HVXAuthRecord::loadAuthInfo() {
  static std::once_flag once;
  std::call_once(once, [] { migrateLegacyRecord(); });
  return getKCAuthInfo();
}

std::string HVXAuthRecord::keychainService() {
  return HVSettings::GetString(kHVXSettingKeychainService, kHVXKeychainServiceDefault);
}

std::string HVXAuthRecord::getAuthRecordKey() {
  return std::string("hv_vpn_auth_record_") + kHVXOEMName;
}

std::optional<HVJSON> HVXAuthRecord::getKCAuthInfo() {
  const std::optional<HVData> data =
      HVKeychainKit::passwordDataForAccountService(getAuthRecordKey(), keychainService());
  if (!data) return std::nullopt;
  HVJSON info;
  std::string error;
  if (!hv_json_parse_text(
          info, std::string_view(reinterpret_cast<const char*>(data->data()), data->size()),
          error) ||
      !info.is_object()) {
    HVLog(2, "[info ][vpncli]The saved login record is not a JSON object: a clean one is used");
    return std::nullopt;
  }
  return info;
}

bool HVXAuthRecord::saveKCAuthInfo(const std::optional<HVJSON>& info) {
  if (!info || !info->is_object() || info->empty()) {
    return HVKeychainKit::deletePasswordForAccountService(getAuthRecordKey(), keychainService());
  }
  return HVKeychainKit::setPasswordAccountService(hv_json_dump(*info), getAuthRecordKey(),
                                                  keychainService());
}

void HVXAuthRecord::saveAuthInfo(const std::optional<HVJSON>& info) {
  if (info) saveKCAuthInfo(info);
}

void HVXAuthRecord::removeAuthInfo() {
  HVKeychainKit::deletePasswordForAccountService(getAuthRecordKey(), keychainService());
}

// ---- the record ----

HVXAuthRecord::HVXAuthRecord(const std::optional<HVJSON>& data) {
  cleanup();
  if (!data || !data->is_object()) return;
  const HVJSON* history = hv_json_find(*data, "history");
  if (history != nullptr && history->is_array()) {
    for (const HVJSON& entry : *history) {
      if (entry.is_object() && !Text(entry, "vpn_host").empty()) histories_.push_back(entry);
    }
    SortHistory(histories_);
  }
  const HVJSON* latest = Dict(*data, "latest");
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
      auth_items_[key] = LoadItem(key, saved);
    }
  }
}

void HVXAuthRecord::cleanup() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  histories_.clear();
  usernames_.clear();
  auth_items_.clear();
  vpn_host_.clear();
  vpn_port_ = 443;
  auth_id_ = 0;
  auth_name_.clear();
}

HVJSON HVXAuthRecord::recordJson(bool with_items) const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  HVJSONObject latest;
  latest["vpn_host"] = vpn_host_;
  latest["vpn_port"] = std::to_string(vpn_port_);
  latest["auth_id"] = std::to_string(auth_id_);
  latest["auth_name"] = auth_name_;
  latest["auth_usernames"] = usernames_;
  HVJSONObject items;
  if (with_items) {
    for (const auto& [key, item] : auth_items_) {
      if (item != nullptr && item->storable) items[item->key] = SaveItem(*item);
    }
  }
  latest["auth_items"] = std::move(items);
  const std::string build = HV_BUNDLE_BUILD;
  HVJSONObject root;
  root["version"] = build.empty() ? "1" : build;
  root["history"] = histories_;
  root["latest"] = std::move(latest);
  return HVJSON(std::move(root));
}

void HVXAuthRecord::store(bool with_items) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  saveAuthInfo(recordJson(with_items));
}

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
  std::lock_guard<std::recursive_mutex> lock(mu_);
  usernames_ = std::move(names);
  auth_items_ = std::move(items);
}

void HVXAuthRecord::pushHistoryHostPortTitle(const std::optional<std::string>& host, int64_t port,
                                             const std::optional<std::string>& title) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (!host || host->empty() || port <= 0) {
    histories_.clear();
    return;
  }
  const std::string port_text = std::to_string(port);
  for (size_t i = 0; i < histories_.size(); ++i) {
    if (hv_json_get_str(histories_[i], "vpn_host") == *host &&
        hv_json_get_str(histories_[i], "vpn_port") == port_text) {
      if (i != 0) std::swap(histories_[0], histories_[i]);
      return;
    }
  }
  HVJSONObject entry;
  entry["vpn_host"] = *host;
  entry["vpn_port"] = port_text;
  entry["vpn_title"] = title.value_or("");
  entry["time"] = g_now();
  histories_.insert(histories_.begin(), HVJSON(std::move(entry)));
}

void HVXAuthRecord::clearHistory() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  cleanup();
  histories_.clear();
  store(true);
}

void HVXAuthRecord::resetStorage(bool with_storage) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (with_storage) {
    removeAuthInfo();
    cleanup();
  } else {
    auth_id_ = 0;
    auth_name_.clear();
    auth_items_.clear();
    usernames_.clear();
  }
  store(true);
}

std::optional<std::string> HVXAuthRecord::usernameOfAuthSubID(int64_t sub_id) const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const auto it = usernames_.find(std::to_string(sub_id));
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
  std::lock_guard<std::recursive_mutex> lock(mu_);
  vpn_host_ = host;
}
int64_t HVXAuthRecord::vpn_port() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return vpn_port_;
}
void HVXAuthRecord::setVpn_port(int64_t port) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  vpn_port_ = port;
}
int64_t HVXAuthRecord::auth_id() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return auth_id_;
}
void HVXAuthRecord::setAuth_id(int64_t id) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auth_id_ = id;
}
std::string HVXAuthRecord::auth_name() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return auth_name_;
}
void HVXAuthRecord::setAuth_name(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auth_name_ = name;
}
void HVXAuthRecord::setHistories(const HVJSONArray& histories) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  histories_ = histories;
}
HVJSONObject HVXAuthRecord::usernames() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return usernames_;
}
void HVXAuthRecord::setUsernames(const HVJSONObject& usernames) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  usernames_ = usernames;
}
void HVXAuthRecord::setAuth_items(const ItemMap& items) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auth_items_ = items;
}

void HVXAuthRecord::setClockForTesting(std::string (*now)()) {
  g_now = now != nullptr ? now : &NowText;
}
