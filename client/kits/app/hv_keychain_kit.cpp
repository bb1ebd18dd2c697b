/*
 * Forwards every keychain operation to the shared HVKeychain store, first turning an absent
 * service into the bundle's name. The text read drops secrets that are not valid UTF-8, while the
 * data read returns the stored bytes as they are. Writes of text and of data go through the same
 * store call with a different fourth argument. Listing all accounts is the one call that passes no
 * service to the store.
 */
#include "client/kits/app/hv_keychain_kit.h"

#include "client/kits/hv_bundle_info.h"
#include "client/kits/hv_utf.h"

namespace {

std::string ServiceName(const HVKeychainKit::Service& service) {
  // An absent service maps to HV_BUNDLE_NAME; a given name is used exactly as passed.
  return service ? *service : std::string(HV_BUNDLE_NAME);
}

}  // namespace

std::optional<std::string> HVKeychainKit::passwordForAccountService(const std::string& account,
                                                                    const Service& service) {
  std::optional<std::string> secret = HVKeychain::shared()->find(ServiceName(service), account);
  // A secret that is not valid UTF-8 yields none, so binary items must be read with
  // passwordDataForAccountService.
  if (secret && !hv_utf8_valid(*secret)) return std::nullopt;
  return secret;
}

std::optional<HVData> HVKeychainKit::passwordDataForAccountService(const std::string& account,
                                                                   const Service& service) {
  const std::optional<std::string> secret =
      HVKeychain::shared()->find(ServiceName(service), account);
  if (!secret) return std::nullopt;
  // The bytes are copied one for one, with no encoding check.
  return HVData(secret->begin(), secret->end());
}

HVKeychainRead HVKeychainKit::readPasswordForAccountService(const std::string& account,
                                                            const Service& service,
                                                            bool may_prompt) {
  return HVKeychain::shared()->read(ServiceName(service), account, may_prompt);
}

bool HVKeychainKit::setPasswordAccountService(const std::string& password,
                                              const std::string& account, const Service& service,
                                              bool may_prompt) {
  return HVKeychain::shared()->store(ServiceName(service), account, password, true, may_prompt);
}

bool HVKeychainKit::setPasswordDataAccountService(const HVData& data, const std::string& account,
                                                  const Service& service) {
  return HVKeychain::shared()->store(ServiceName(service), account,
                                     std::string(data.begin(), data.end()), false);
}

bool HVKeychainKit::deletePasswordForAccountService(const std::string& account,
                                                    const Service& service, bool may_prompt) {
  return HVKeychain::shared()->remove(ServiceName(service), account, may_prompt);
}

std::vector<std::string> HVKeychainKit::accountsForService(const Service& service) {
  return HVKeychain::shared()->accounts(ServiceName(service));
}

std::vector<std::string> HVKeychainKit::allAccounts() {
  // Passes no service to the store, unlike accountsForService, which substitutes the bundle name.
  return HVKeychain::shared()->accounts(std::nullopt);
}
