#pragma once
// The error catalogue: turns a 32-bit error code into a user text in Chinese (the default) or
// English. Built-in rows plus additions from the application's OEM table and the gateway's
// customer message file.
//
// Shared by threads that keep the texts it hands out: every operation takes the catalogue's
// lock, and a text, once stored, stays at its address for the life of the process (replacing a
// code's text points the code at a new text; the old one stays).

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/hv_json.h"
#include "core/runtime/hv_mutex.h"

enum : int {
  HV_SSLVPN_LANG_CN = 1,
  HV_SSLVPN_LANG_EN = 2,
};

struct HV_SSLVPN_ERROR_ENTRY {
  uint32_t code;  // stored AND 0x7FFFFFFF
  uint32_t text;  // index into the text pool
};

class HVSSLVPNError {
 public:
  // Texts for codes the catalogue does not hold.
  static constexpr const char* kUnknownEN = " Unknown error ";
  static constexpr const char* kUnknownCN = " \xE6\x9C\xAA\xE7\x9F\xA5\xE9\x94\x99\xE8\xAF\xAF ";

  // --- The process-wide catalogue (created on first use, never destroyed).
  // "" for 0; else the text of code AND 0x7FFFFFFF in the current language, or the miss text.
  static const char* GetMessage(int code);
  // 1 Chinese, 2 English; any other value is kept and reads as Chinese.
  static void SetLanguage(int lang);
  // One {"errcode", "errmsg_cn", "errmsg_en"} per entry in code order; nothing before first use.
  static void ExportMessages(HVJSONArray& out);
  // Merges {"errcode", "cn", "en"} entries (the OEM message table).
  static void UpgradeMessages(const HVJSONArray& list);
  // Merges {"code", "zh_cn", "en"} entries (the customer message file).
  static void UpgradeCustomMessages(const HVJSONArray& list);

  // --- One catalogue; the static operations work on the process-wide instance.
  // Language 1 and the built-in rows.
  HVSSLVPNError();
  HVSSLVPNError(const HVSSLVPNError&) = delete;
  HVSSLVPNError& operator=(const HVSSLVPNError&) = delete;

  const char* Lookup(int code);
  // Binary search of one sorted table; the miss text of the current language when absent.
  const char* Search(uint32_t code, const std::vector<HV_SSLVPN_ERROR_ENTRY>& table);
  // Adds or replaces one code; a null en uses the Chinese text in English too. Does not sort.
  void Add(int code, const char* cn, const char* en);
  void Sort();
  void SetLang(int lang);
  int Language() const { return language_; }
  void Export(HVJSONArray& out);
  // Merge of either shape: the member names of the code and of the Chinese text.
  void Merge(const HVJSONArray& list, const char* code_key, const char* cn_key);
  size_t Count();

 private:
  // The process-wide instance; created when create is set and it does not exist yet.
  static HVSSLVPNError* Shared(bool create);
  uint32_t PoolText(const char* text);
  static void Put(std::vector<HV_SSLVPN_ERROR_ENTRY>& table, uint32_t code, uint32_t text);

  HVMutex mutex_;
  int language_ = HV_SSLVPN_LANG_CN;
  std::vector<HV_SSLVPN_ERROR_ENTRY> cn_;
  std::vector<HV_SSLVPN_ERROR_ENTRY> en_;
  // Append-only: a deque never moves the strings it holds, so their texts keep their addresses.
  std::deque<std::string> pool_;
  std::map<std::string, uint32_t, std::less<>> pool_index_;
};
