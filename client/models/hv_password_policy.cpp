/*
 * Reads a password policy from a broker reply as integers and writes it back as a dictionary, with
 * each number passed through dictionarySetStringOfIntegerForKey and the two flags as "1"/"0"
 * texts. description builds a user-facing Chinese summary. A non-object reply gives the default
 * policy.
 */
#include "client/models/hv_password_policy.h"

#include "client/kits/hv_dictionary_kit.h"

HVPasswordPolicy HVPasswordPolicy::policyWithBrokerRsp(const HVJSON& dict) {
  HVPasswordPolicy policy;
  if (!dict.is_object()) return policy;
  auto read = [&dict](const char* key) {
    return HVDictionaryKit::dictionaryIntegerForKey(dict, key);
  };
  policy.minLen = read("min_len");
  policy.maxLen = read("max_len");
  policy.digit = read("digit");
  policy.lower = read("lower");
  policy.upper = read("upper");
  policy.special = read("special");
  policy.expireDays = read("expire_days");
  policy.alertDays = read("alert_days");
  // Any nonzero value, negative ones included, sets the flag.
  policy.resetFirstLogon = read("reset_1st_logon") != 0;
  policy.sameToOld = read("same_to_old") != 0;
  return policy;
}

HVJSON HVPasswordPolicy::dictionary() const {
  HVJSON out = HVJSON::object();
  // Gives the same key names that policyWithBrokerRsp reads, so the dictionary uses the reply's
  // layout.
  const std::pair<const char*, int64_t> numbers[] = {
      {"min_len", minLen},
      {"max_len", maxLen},
      {"digit", digit},
      {"lower", lower},
      {"upper", upper},
      {"special", special},
      {"expire_days", expireDays},
      {"alert_days", alertDays},
  };
  for (const auto& [key, value] : numbers) {
    HVDictionaryKit::dictionarySetStringOfIntegerForKey(out, value, key);
  }
  out["reset_1st_logon"] = resetFirstLogon ? "1" : "0";
  out["same_to_old"] = sameToOld ? "1" : "0";
  return out;
}

std::string HVPasswordPolicy::description() const {
  // The length range and whether the new password may equal the old one are always listed, even
  // when both lengths are 0.
  std::string text = "密码字符个数范围 [" + std::to_string(minLen) + " ~ " +
                     std::to_string(maxLen) + "]\n新旧密码是否允许相同 [" +
                     (sameToOld ? "允许" : "不允许") + "]";
  const std::pair<int64_t, const char*> counts[] = {
      {lower, "个小写字母"}, {upper, "个大写字母"}, {digit, "个数字字符"}, {special, "个特殊字符"}};
  for (const auto& [count, what] : counts) {
    // A requirement line is added only for a count above zero, in the order lower, upper, digit,
    // special.
    if (count > 0) text += "\n至少包含 [" + std::to_string(count) + "] " + what;
  }
  return text;
}
