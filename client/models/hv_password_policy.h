#pragma once
// The gateway's password rules.

#include <cstdint>
#include <string>

#include "core/runtime/hv_json.h"

class HVPasswordPolicy {
 public:
  // A fresh policy (6 to 32 characters, nothing else) when dict is null or not an object;
  // otherwise every field is read, so a missing "min_len" gives 0.
  static HVPasswordPolicy policyWithBrokerRsp(const HVJSON& dict);

  // The policy under the keys it was read from, every value a text ("1"/"0" for the flags).
  HVJSON dictionary() const;
  // The rules as the user reads them: the length line, the same-password line, then one line
  // per least count above 0.
  std::string description() const;

  int64_t minLen = 6;
  int64_t maxLen = 32;
  int64_t digit = 0;
  int64_t lower = 0;
  int64_t upper = 0;
  int64_t special = 0;
  int64_t expireDays = 0;
  int64_t alertDays = 0;
  bool resetFirstLogon = false;
  // True: the new password may equal the old one.
  bool sameToOld = false;

  bool operator==(const HVPasswordPolicy&) const = default;
};
