#pragma once
// Keychain items of the application by service and account, on the installed keychain store
// (the Secret Service in the program, an in-memory store in tests). An absent service means
// the bundle's name.

#include <optional>
#include <string>
#include <vector>

#include "client/kits/hv_data_kit.h"
#include "platform/keychain/hv_keychain.h"

class HVKeychainKit {
 public:
  using Service = std::optional<std::string>;

  // The password as text; none when missing, unreadable or not UTF-8.
  static std::optional<std::string> passwordForAccountService(const std::string& account,
                                                              const Service& service);
  static std::optional<HVData> passwordDataForAccountService(const std::string& account,
                                                             const Service& service);
  // The same, telling a missing item apart from a store that could not say (see
  // HVKeychain::read; may_prompt false: a locked item is not unlocked).
  static HVKeychainRead readPasswordForAccountService(const std::string& account,
                                                      const Service& service,
                                                      bool may_prompt = true);
  // Adds or replaces the item; true on success. may_prompt false: fails at once while the
  // keyring is locked, with no prompt (see HVKeychain::store).
  static bool setPasswordAccountService(const std::string& password, const std::string& account,
                                        const Service& service, bool may_prompt = true);
  static bool setPasswordDataAccountService(const HVData& data, const std::string& account,
                                            const Service& service);
  static bool deletePasswordForAccountService(const std::string& account, const Service& service,
                                              bool may_prompt = true);
  static std::vector<std::string> accountsForService(const Service& service);
  static std::vector<std::string> allAccounts();
};
