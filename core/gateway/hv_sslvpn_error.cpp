/*
 * Builds one process-wide error catalogue from the built-in rows and serves lookups of a masked
 * code in the current language. Each distinct text is stored once in pool_, and pool_index_ maps
 * it to its pool index, so cn_ and en_ hold only code and index pairs. A row without English text
 * points both tables at the same index. Add appends or replaces without sorting, so Sort has to
 * run before Search binary-searches the tables. The static entry points go through Shared, and
 * ExportMessages is the one that never asks it to create the instance.
 */
#include "core/gateway/hv_sslvpn_error.h"

#include <algorithm>
#include <mutex>

#include "core/runtime/hv_robot.h"
#include "core/runtime/hv_string.h"

namespace {

struct HV_SSLVPN_BUILTIN {
  uint32_t code;
  const char* cn;
  const char* en;  // null: the Chinese text serves in English too
};

const HV_SSLVPN_BUILTIN kBuiltin[] = {
#include "core/gateway/hv_sslvpn_error_table.inc"
};

// Codes are stored and searched with bit 31 cleared, so 0x82000424 and 0x02000424 read the same
// text.
constexpr uint32_t kCodeMask = 0x7FFFFFFF;

}  // namespace

HVSSLVPNError* HVSSLVPNError::Shared(bool create) {
  // Never destroyed: threads may still hold its texts while the process exits.
  static HVRobotT<HVSSLVPNError>& holder = *new HVRobotT<HVSSLVPNError>();
  static std::once_flag once;
  // call_once makes the first creating caller build the instance exactly once, even when threads
  // race; calls with create false never build it.
  if (create) std::call_once(once, [] { holder.Reset(new HVSSLVPNError()); });
  return holder.Get();
}

HVSSLVPNError::HVSSLVPNError() {
  cn_.reserve(256);
  en_.reserve(256);
  // Add skips rows whose Chinese text is null and leaves the tables unsorted, so one Sort follows
  // all the rows.
  for (const auto& row : kBuiltin) Add(static_cast<int>(row.code), row.cn, row.en);
  Sort();
}

const char* HVSSLVPNError::GetMessage(int code) {
  return Shared(true)->Lookup(code);
}

void HVSSLVPNError::SetLanguage(int lang) {
  Shared(true)->SetLang(lang);
}

void HVSSLVPNError::ExportMessages(HVJSONArray& out) {
  if (HVSSLVPNError* shared = Shared(false)) shared->Export(out);
}

void HVSSLVPNError::UpgradeMessages(const HVJSONArray& list) {
  Shared(true)->Merge(list, "errcode", "cn");
}

void HVSSLVPNError::UpgradeCustomMessages(const HVJSONArray& list) {
  Shared(true)->Merge(list, "code", "zh_cn");
}

void HVSSLVPNError::SetLang(int lang) {
  HVAutoLock lock(&mutex_);
  language_ = lang;
}

const char* HVSSLVPNError::Lookup(int code) {
  // Code 0 returns the empty literal at once, before the lock and the search.
  if (code == 0) return "";
  HVAutoLock lock(&mutex_);
  return Search(static_cast<uint32_t>(code) & kCodeMask,
                language_ == HV_SSLVPN_LANG_EN ? en_ : cn_);
}

const char* HVSSLVPNError::Search(uint32_t code, const std::vector<HV_SSLVPN_ERROR_ENTRY>& table) {
  HVAutoLock lock(&mutex_);
  auto it = std::lower_bound(table.begin(), table.end(), code,
                             [](const HV_SSLVPN_ERROR_ENTRY& e, uint32_t c) { return e.code < c; });
  // The pointer goes into the append-only deque, so it stays valid after the lock is released and
  // after later additions.
  if (it != table.end() && it->code == code) return pool_[it->text].c_str();
  // The miss text follows language_, the same test Lookup uses to pick the table.
  return language_ == HV_SSLVPN_LANG_EN ? kUnknownEN : kUnknownCN;
}

uint32_t HVSSLVPNError::PoolText(const char* text) {
  // std::less<> lets a string_view find the key without building a string; a text already pooled
  // reuses its index.
  auto it = pool_index_.find(std::string_view(text));
  if (it != pool_index_.end()) return it->second;
  auto index = static_cast<uint32_t>(pool_.size());
  pool_.emplace_back(text);
  // The new index is the pool size before the append, so the first text gets 0.
  pool_index_.emplace(pool_.back(), index);
  return index;
}

void HVSSLVPNError::Put(std::vector<HV_SSLVPN_ERROR_ENTRY>& table, uint32_t code, uint32_t text) {
  // The linear scan replaces the text of a code already present, which keeps each code once per
  // table; the lower_bound searches rely on that.
  for (auto& entry : table) {
    if (entry.code == code) {
      entry.text = text;
      return;
    }
  }
  table.push_back({code, text});
}

void HVSSLVPNError::Add(int code, const char* cn, const char* en) {
  if (cn == nullptr) return;
  HVAutoLock lock(&mutex_);
  uint32_t cn_text = PoolText(cn);
  uint32_t en_text = en != nullptr ? PoolText(en) : cn_text;
  uint32_t masked = static_cast<uint32_t>(code) & kCodeMask;
  Put(cn_, masked, cn_text);
  Put(en_, masked, en_text);
}

void HVSSLVPNError::Sort() {
  HVAutoLock lock(&mutex_);
  auto by_code = [](const HV_SSLVPN_ERROR_ENTRY& a, const HV_SSLVPN_ERROR_ENTRY& b) {
    return a.code < b.code;
  };
  std::sort(cn_.begin(), cn_.end(), by_code);
  std::sort(en_.begin(), en_.end(), by_code);
}

void HVSSLVPNError::Export(HVJSONArray& out) {
  HVAutoLock lock(&mutex_);
  char number[65];
  for (const auto& entry : cn_) {
    HVJSONObject item;
    item["errcode"] = hv_itoa(entry.code, number, 10);
    item["errmsg_cn"] = pool_[entry.text];
    auto it =
        std::lower_bound(en_.begin(), en_.end(), entry.code,
                         [](const HV_SSLVPN_ERROR_ENTRY& e, uint32_t c) { return e.code < c; });
    // Add always writes both tables, so en_ normally holds a twin; otherwise English is left
    // empty.
    item["errmsg_en"] = (it != en_.end() && it->code == entry.code) ? pool_[it->text] : "";
    out.emplace_back(std::move(item));
  }
}

void HVSSLVPNError::Merge(const HVJSONArray& list, const char* code_key, const char* cn_key) {
  // One lock over the whole merge, so that no lookup sees a half-merged list.
  HVAutoLock lock(&mutex_);
  for (const HVJSON& item : list) {
    // An item without the code member reads as code 0. An item with an empty Chinese text is
    // skipped. An empty English text passes null, so the Chinese text serves in English too.
    int code = hv_json_get_int(item, code_key, 0);
    std::string cn = hv_json_get_str(item, cn_key);
    std::string en = hv_json_get_str(item, "en");
    if (!cn.empty()) Add(code, cn.c_str(), en.empty() ? nullptr : en.c_str());
    // Sorting after each item keeps both tables ordered for the next search.
    Sort();
  }
}

size_t HVSSLVPNError::Count() {
  HVAutoLock lock(&mutex_);
  // Both tables get every code, so this is the number of distinct codes.
  return cn_.size();
}
