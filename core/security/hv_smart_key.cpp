/*
 * Chooses, loads and keeps the process's single token driver. Instance builds a search list and,
 * under one mutex, constructs an HVSmartKeyX or HVSmartKeySKF for each entry until Load succeeds.
 * The list holds the library that last succeeded, read from the smartkey.cfg setting, followed by
 * the entries of smartkeys.json. The winner is kept in g_smart_key and written back into the
 * setting. The base constructor copies the strings and dlopens the library, Load runs the
 * subclass's OnLoadLib, and the destructor unloads the library and wipes the PIN. Each outcome
 * lands in one process-wide atomic code, which the text helpers turn into log and user messages.
 */
#include "core/security/hv_smart_key.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/hv_json.h"
#include "core/runtime/hv_mutex.h"
#include "core/runtime/hv_system.h"
#include "core/runtime/hv_codec.h"
#include "core/security/hv_sm3.h"
#include "core/security/hv_x509.h"

namespace {

constexpr const char* kTag = HV_LOG_TAG_OPS;
constexpr const char* kUserLibraries = "smartkeys.json";
constexpr const char* kSavedLibrary = "smartkey.cfg";
// "smartkeys.json" is a short list of libraries; anything larger is not ours.
constexpr long kUserLibrariesMax = 1 << 20;

// Two texts per code: log is the English text written when a load fails, message the text handed
// out by hv_smart_key_error_message.
struct ErrorTexts {
  const char* log;
  const char* message;
};
// Indexed by -code.
constexpr ErrorTexts kErrorTexts[] = {
    {"", ""},
    {"load driver file error", " 加载驱动失败 "},
    {"not supports", " 系统不支持 "},
    {"cann't detect correct device", " 获取加密卡设备失败 "},
    {"cann't detect correct application", " 获取应用失败 "},
    {"cann't detect correct container", " 获取容器失败 "},
    {"error PIN code", " PIN 码错误 "},
    {"cann't detect correct certificate", " 获取证书失败 "},
    {"cann't detect correct signature key", " 获取签名密钥失败 "},
    {"signture error", " 签名失败 "},
};

// Atomic so LastError can read it without the mutex; every Load and the start of each search
// overwrite it.
std::atomic<int> g_last_error{0};
// Set only by Instance after a successful Load and deleted only by ReleaseForTesting.
HVSmartKey* g_smart_key = nullptr;

// Created on first use, which is before any second thread can reach the search.
HVMutex& smart_key_mutex() {
  // Allocated and never destroyed, so the lock stays valid even while other static objects are
  // being torn down.
  static HVMutex* mutex = new HVMutex();
  return *mutex;
}

const char* text_or_empty(const char* text) {
  return text != nullptr ? text : "";
}

// Copies at most size - 1 characters and always terminates.
void copy_text(char* out, size_t size, const char* text) {
  std::snprintf(out, size, "%s", text_or_empty(text));
}

void add_candidate(std::vector<HV_SMART_KEY_LIB>& list, const std::string& file, uint32_t type) {
  // A path is used whole or not at all: cut short it could name another library to load.
  if (file.size() >= sizeof(HV_SMART_KEY_LIB::file)) {
    // Example: a 128-character path needs 129 bytes with its terminator, one more than the field
    // holds, so it is logged and dropped.
    HVLogPrint(HV_LOG_INFO, kTag, "[key] Skipped a library path of %zu characters (at most %zu)",
               file.size(), sizeof(HV_SMART_KEY_LIB::file) - 1);
    return;
  }
  HV_SMART_KEY_LIB lib{};
  lib.type = type;
  copy_text(lib.file, sizeof(lib.file), file.c_str());
  for (const auto& known : list) {
    if (std::strcmp(known.file, lib.file) == 0) return;
  }
  list.push_back(lib);
}

// Reads the file in 4 KiB chunks and stops at the first chunk that passes the limit. It returns
// false when the file cannot be opened or holds more than 1 MiB.
bool read_user_libraries(std::string& text) {
  FILE* file = std::fopen(kUserLibraries, "rb");
  if (file == nullptr) return false;
  char chunk[4096];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
    text.append(chunk, got);
    if (text.size() > static_cast<size_t>(kUserLibrariesMax)) break;
  }
  std::fclose(file);
  return text.size() <= static_cast<size_t>(kUserLibrariesMax);
}

// The list order is the search order: the saved library first, then the smartkeys.json entries in
// file order. A missing setting or a missing or unparsable file only contributes nothing.
std::vector<HV_SMART_KEY_LIB> build_candidates() {
  std::vector<HV_SMART_KEY_LIB> list;
  std::string error;
  HVJSON saved;
  // The parse result is not checked; only a non-empty lib_name below adds a candidate.
  hv_json_parse(saved, HVSystem::ReadSetting(kSavedLibrary, "{}").c_str(), error);
  std::string saved_file = hv_json_get_str(saved, "lib_name");
  if (!saved_file.empty()) {
    HVLogPrint(HV_LOG_TRACE, kTag, "[key] Funds the saved library %s", saved_file.c_str());
    add_candidate(list, saved_file, hv_json_get_uint(saved, "lib_type"));
  }

  std::string text;
  if (!read_user_libraries(text)) return list;
  HVJSON root;
  if (!hv_json_parse_text(root, text, error) || !root.is_object()) return list;
  const HVJSON* libraries = hv_json_find(root, "smartkeys");
  if (libraries == nullptr || !libraries->is_array()) return list;
  // An entry without a file still reaches add_candidate; Instance skips the empty path.
  for (const HVJSON& item : *libraries) {
    std::string file = hv_json_get_str(item, "file");
    HVLogPrint(HV_LOG_TRACE, kTag, "[key] Funds user defined library %s", file.c_str());
    add_candidate(list, file, hv_json_get_uint(item, "type"));
  }
  return list;
}

// Written only after a successful load, so the next process tries this library first; the type is
// stored as text.
void save_library(const HV_SMART_KEY_LIB& lib) {
  HVJSONObject saved;
  saved["lib_name"] = lib.file;
  saved["lib_type"] = std::to_string(lib.type);
  std::string text = hv_json_dump(HVJSON(saved));
  HVLogPrint(HV_LOG_TRACE, kTag, "[key] Save the succeeded library: %s", text.c_str());
  HVSystem::WriteSetting(kSavedLibrary, text.c_str());
}

}  // namespace

const char* hv_smart_key_error_text(int code) {
  // Codes 0 to -9 index the table at -code; example: -6 reads entry 6, the PIN texts. Every
  // positive code and anything below -9 gives "".
  if (code > 0 || code < HV_SMART_KEY_ERR_SIGNATURE) return "";
  return kErrorTexts[-code].log;
}

const char* hv_smart_key_error_message(int code) {
  if (code > 0 || code < HV_SMART_KEY_ERR_SIGNATURE) return "";
  return kErrorTexts[-code].message;
}

const char* hv_smart_key_mask_pin(const char* pin) {
  // The same six characters for every non-empty PIN, so a log does not reveal its length.
  return pin == nullptr || *pin == '\0' ? "(none)" : "******";
}

// Example: the bytes A, B, zero, C, zero, zero with length 6 give "AB" and "C", then stop at the
// empty name at offset 5. An unterminated "ABCD" with length 4 still gives "ABCD", cut at the
// bound.
std::vector<std::string> hv_smart_key_name_list(const char* list, size_t room, size_t length) {
  std::vector<std::string> names;
  if (list == nullptr) return names;
  size_t end = length < room ? length : room;
  size_t pos = 0;
  while (pos < end && list[pos] != '\0') {
    size_t stop = pos;
    while (stop < end && list[stop] != '\0') ++stop;
    names.emplace_back(list + pos, stop - pos);
    pos = stop + 1;
  }
  return names;
}

HVSmartKey* HVSmartKey::Instance(const char* pin, const char* app, const char* container,
                                 const char* oem) {
  // The whole search runs under the lock, so a second caller waits and then receives the first
  // caller's driver instead of loading another.
  HVAutoLock lock(&smart_key_mutex());
  HVLogPrint(HV_LOG_INFO, kTag,
             "HVSmartKey::Instance() instance=%p, pin=%s, app=%s, container=%s, oem=%s",
             static_cast<void*>(g_smart_key), hv_smart_key_mask_pin(pin), text_or_empty(app),
             text_or_empty(container), text_or_empty(oem));
  if (g_smart_key != nullptr) return g_smart_key;

  // Cleared first, so a search over an empty list returns null with LastError 0.
  SetLastError(HV_SMART_KEY_OK);
  if (pin == nullptr || *pin == '\0') {
    SetLastError(HV_SMART_KEY_ERR_PIN);
    return nullptr;
  }
  // A candidate that fails is destroyed at the end of its iteration; its destructor closes the
  // handles it opened and unloads its library.
  for (const HV_SMART_KEY_LIB& lib : build_candidates()) {
    if (lib.file[0] == '\0') continue;
    std::unique_ptr<HVSmartKey> key;
    if (lib.type == HV_SMART_KEY_TYPE_X) {
      key = std::make_unique<HVSmartKeyX>(lib.file, pin, app, container);
    } else {
      key = std::make_unique<HVSmartKeySKF>(lib.file, pin, app, container);
    }
    key->SetOem(oem);
    // Load leaves its code in LastError, so after a fruitless search the last candidate's code
    // remains.
    if (key->Load() == HV_SMART_KEY_OK) {
      g_smart_key = key.release();
      save_library(lib);
      break;
    }
  }
  return g_smart_key;
}

int HVSmartKey::LastError() {
  return g_last_error.load();
}

void HVSmartKey::SetLastError(int code) {
  g_last_error.store(code);
}

void HVSmartKey::ReleaseForTesting() {
  HVAutoLock lock(&smart_key_mutex());
  // Deleting runs the subclass destructor, which closes the token before the base destructor
  // unloads the library.
  delete g_smart_key;
  g_smart_key = nullptr;
  SetLastError(HV_SMART_KEY_OK);
}

// Copies each string into its fixed field (cut to fit, or empty for null) and opens the library at
// once; Load later reports -1 when lib_ stayed null.
HVSmartKey::HVSmartKey(const char* file, const char* pin, const char* app, const char* container)
    : logger_(kTag, "[key][%s]", file != nullptr && *file != '\0' ? file : "RTLD_DEFAULT") {
  // A path too long for its field is not loaded at all rather than loaded cut short.
  const bool fits = file == nullptr || std::strlen(file) < sizeof(lib_file_);
  copy_text(lib_file_, sizeof(lib_file_), fits ? file : "");
  copy_text(pin_, sizeof(pin_), pin);
  copy_text(app_name_, sizeof(app_name_), app);
  copy_text(container_name_, sizeof(container_name_), container);
  logger_.Trace("Initializing smart key driver, dev=%s, pin=%s, app=%s, container=%s", lib_file_,
                hv_smart_key_mask_pin(pin_), app_name_, container_name_);
  // An empty path passes null to dlopen, which yields the running program itself, so its own
  // symbols are searched. RTLD_NOW resolves symbols at load time, so a library with unresolved
  // dependencies fails here.
  lib_ = fits ? dlopen(lib_file_[0] != '\0' ? lib_file_ : nullptr, RTLD_NOW) : nullptr;
  if (lib_ != nullptr) {
    logger_.Trace("Load the smart key driver file succeeded");
  } else {
    const char* reason = dlerror();
    logger_.Error("Load the smart key driver file failed: %s", text_or_empty(reason));
  }
}

HVSmartKey::~HVSmartKey() {
  if (lib_ != nullptr) dlclose(lib_);
  // The PIN is not left behind in freed memory.
  volatile char* p = pin_;
  // The stores go through a volatile pointer so the compiler cannot drop them as dead before the
  // memory is freed.
  for (size_t i = 0; i < sizeof(pin_); ++i) p[i] = 0;
}

int HVSmartKey::Load() {
  // Each candidate reports its own outcome: a library that does not load is -1 even when an
  // earlier candidate left another code behind.
  if (lib_ == nullptr) {
    SetLastError(HV_SMART_KEY_ERR_LOAD);
    return HV_SMART_KEY_ERR_LOAD;
  }
  // The code set at the start of OnLoadLib is replaced here by OnLoadLib's final result.
  int code = OnLoadLib();
  SetLastError(code);
  if (code == HV_SMART_KEY_OK) {
    logger_.Info("Load driver succeeded: dev=%s, app=%s, container=%s, cert_len=%ld", dev_name_,
                 app_name_, container_name_, static_cast<long>(cert_.Length()));
  } else {
    logger_.Error("Load driver failed: [%d]%s", code, hv_smart_key_error_text(code));
  }
  return code;
}

void HVSmartKey::SetOem(const char* oem) {
  copy_text(oem_, sizeof(oem_), oem);
}

void* HVSmartKey::LookupSymbol(const char* name) {
  // Clears any pending error so that the text read after a failed dlsym belongs to this lookup.
  dlerror();
  void* symbol = lib_ != nullptr ? dlsym(lib_, name) : nullptr;
  if (symbol == nullptr) {
    const char* reason = dlerror();
    logger_.Error("HV_SKF_LookupSymbol %s@%s failed: %s", name, lib_file_, text_or_empty(reason));
  }
  return symbol;
}

bool HVSmartKey::StoreCertificate(const uint8_t* der, size_t length) {
  // Cleared first, so a failed call never leaves an older certificate behind.
  ClearCertificate();
  if (der == nullptr || length == 0) return false;
  hv_x509_der_to_pem(cert_, der, length);
  // Only more than 32 bytes of PEM count as a certificate; a shorter conversion result is
  // discarded.
  if (!HasCertificate()) ClearCertificate();
  return HasCertificate();
}

void HVSmartKey::ClearCertificate() {
  cert_.Resize(0);
}

int HVSmartKey::GetCertificate(HVByteBuffer& out) const {
  if (!HasCertificate()) return HV_SMART_KEY_ERR_CERTIFICATE;
  out.Assign(cert_.Data(), cert_.Length());
  return HV_SMART_KEY_OK;
}

void HVSmartKey::CloseAll() {
  CloseContainer();
  CloseApp();
  CloseDevice();
}

int hv_ssl_smx_reset(const char* cipher, const char* container, const char* app, const char* pin) {
  HVLogPrint(HV_LOG_TRACE, kTag,
             "[ssl] Reseting SMX configure: pin=%s, cipher=%s, app=%s, container=%s",
             hv_smart_key_mask_pin(pin), text_or_empty(cipher), text_or_empty(app),
             text_or_empty(container));
  // Any loaded driver counts as success, even when the PIN given here differs from the one it was
  // opened with.
  if (HVSmartKey::Instance(pin, app, container, nullptr) != nullptr) return HV_SMART_KEY_OK;
  return HVSmartKey::LastError();
}

void HVSmartKey::DigestSM3(const void* data, size_t length, uint8_t digest[32]) {
  HV_SM3_CTX ctx;
  hv_sm3_starts(&ctx);
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // Fed in pieces of at most 2^30 bytes so that each count fits the int passed to hv_sm3_update.
  // Example: 3 GiB plus 5 bytes goes in as three 1 GiB pieces, then 5 bytes.
  while (length > 0) {
    int piece = length > (1u << 30) ? (1 << 30) : static_cast<int>(length);
    hv_sm3_update(&ctx, bytes, piece);
    bytes += piece;
    length -= static_cast<size_t>(piece);
  }
  hv_sm3_finish(&ctx, digest);
}

void HVSmartKey::PutHex(HVByteBuffer& out, const uint8_t* bytes, size_t n) {
  out.Resize(2 * n);
  // Nothing is encoded when Resize did not reach 2 * n. Example: 64 bytes give 128 characters.
  if (out.Length() != 2 * n) return;
  hv_hex_encode(bytes, out.Text(), n, true);
}
