// fuzz-link: hv_app_control_login
// The saved login record as the keychain gives it back: any JSON text loads into a record
// without a fault, and storing it again writes a JSON object.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/control/login/hvx_auth_record.h"
#include "core/runtime/hv_log.h"
#include "platform/keychain/hv_keychain.h"

namespace {

std::shared_ptr<HVMemoryKeychain> g_keychain;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_hv_log_level.store(HV_LOG_OFF + 1);
  g_keychain = std::make_shared<HVMemoryKeychain>();
  HVKeychain::setShared(g_keychain);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  g_keychain->store(HVXAuthRecord::keychainService(), HVXAuthRecord::getAuthRecordKey(), text,
                    true);
  const std::optional<HVJSON> info = HVXAuthRecord::getKCAuthInfo();
  if (info && !info->is_object()) abort();
  HVXAuthRecord record(info);
  record.pushHistoryHostPortTitle("gw", 443, std::nullopt);
  (void)record.usernameOfAuthSubID(1);
  record.store(true);
  const std::optional<HVJSON> stored = HVXAuthRecord::getKCAuthInfo();
  if (!stored || !stored->is_object()) abort();
  HVXAuthRecord reloaded(stored);
  if (reloaded.history().empty()) abort();
  return 0;
}
