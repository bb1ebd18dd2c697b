#pragma once
// The gateway's single sign-on rules and sub-accounts, kept in the user data's extras and merged
// into services by the user-data factory.

#include <cstdint>
#include <memory>
#include <string>

#include "core/runtime/hv_json.h"

class HVSSORule {
 public:
  // Never null; a null (or non-object) dictionary gives zeros and empty texts.
  static std::shared_ptr<HVSSORule> ruleWithBrokerRsp(const HVJSON& dict);

  int64_t ssoid = 0;
  // The service the rule applies to.
  int64_t svcid = 0;
  // 4 form-fill through the gateway's page, 6 through its QR portal page, 7 a ticket exchange
  // that the session control performs; only these attach to services.
  int64_t type = 0;
  std::string domain;
  std::string username;
  std::string password;
  std::string url;
  std::string code;
  std::string submit;
  // 4 and 5 take the credentials from the rule or its sub-account; others the login's own.
  int64_t source = 0;
};

class HVSSOSubAccount {
 public:
  static std::shared_ptr<HVSSOSubAccount> subaccountWithBrokerRsp(const HVJSON& dict);

  int64_t subid = 0;
  int64_t ssoid = 0;
  std::string username;
  std::string password;
};
