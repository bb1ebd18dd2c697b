/*
 * Builds single sign-on rules and sub-accounts from the gateway's dictionaries, copying each key
 * into its field without checks. Missing keys give 0 or an empty text, never a missing value, so
 * callers can compare and copy fields freely.
 */
#include "client/models/hv_sso_rule.h"

#include "client/kits/hv_dictionary_kit.h"

namespace {

// A missing value becomes an empty text, not nullopt.
std::string Text(const HVJSON& dict, const char* key) {
  return HVDictionaryKit::dictionaryStringForKey(dict, key).value_or("");
}

}  // namespace

std::shared_ptr<HVSSORule> HVSSORule::ruleWithBrokerRsp(const HVJSON& dict) {
  auto rule = std::make_shared<HVSSORule>();
  // ssoid links the rule to sub-accounts that carry the same ssoid.
  rule->ssoid = HVDictionaryKit::dictionaryIntegerForKey(dict, "ssoid");
  rule->svcid = HVDictionaryKit::dictionaryIntegerForKey(dict, "svcid");
  rule->type = HVDictionaryKit::dictionaryIntegerForKey(dict, "type");
  rule->domain = Text(dict, "domain");
  rule->username = Text(dict, "username");
  rule->password = Text(dict, "password");
  rule->url = Text(dict, "url");
  rule->code = Text(dict, "code");
  rule->submit = Text(dict, "submit");
  rule->source = HVDictionaryKit::dictionaryIntegerForKey(dict, "source");
  return rule;
}

// Never null; as with rules, missing keys give 0 or an empty text.
std::shared_ptr<HVSSOSubAccount> HVSSOSubAccount::subaccountWithBrokerRsp(const HVJSON& dict) {
  auto sub = std::make_shared<HVSSOSubAccount>();
  sub->subid = HVDictionaryKit::dictionaryIntegerForKey(dict, "subid");
  sub->ssoid = HVDictionaryKit::dictionaryIntegerForKey(dict, "ssoid");
  sub->username = Text(dict, "username");
  sub->password = Text(dict, "password");
  return sub;
}
