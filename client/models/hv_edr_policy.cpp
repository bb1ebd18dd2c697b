/*
 * Builds the endpoint policy tree from the bottom up. policyGroupWithDict collects policies from
 * "securitypolicy", each policy collects file policies from "hostcheck", and each file policy
 * collects rules from "policypara". Collect drops null results, so an entry in which nothing valid
 * remains is itself null and disappears from its parent; only the group is always returned.
 * LogicFrom maps the three logic keys in the same way, and description methods nest through
 * ListText with names from HVEDRDumper.
 */
#include "client/models/hv_edr_policy.h"

#include <initializer_list>
#include <utility>

#include "client/kits/hv_dictionary_kit.h"
#include "client/models/hv_model_text.h"

namespace {

// "require", "is_strict" and "hc_flag" share one mapping.
uint64_t LogicFrom(const HVJSON& dict, const char* key) {
  // A missing or non-text key reads as "", and so as Any.
  const std::string text = HVDictionaryKit::dictionaryStringForKey(dict, key).value_or("");
  // The comparison ignores ASCII case, so "AllOf" and "ALLOF" both give All; any other text gives
  // Any.
  if (hv_model_equals_ignoring_case(text, "allof")) return kHVEDRLogicAll;
  if (hv_model_equals_ignoring_case(text, "notallof")) return kHVEDRLogicNotAll;
  return kHVEDRLogicAny;
}

// The non-null results of make over the list at key, in order.
template <typename T, typename Make>
std::vector<std::shared_ptr<T>> Collect(const HVJSON& dict, const char* key, Make make) {
  std::vector<std::shared_ptr<T>> out;
  // A missing key or a non-array value gives no list, and so an empty result.
  if (const HVJSON* list = HVDictionaryKit::dictionaryArrayForKey(dict, key)) {
    for (const HVJSON& item : *list) {
      // Entries that make nothing are skipped and the others keep their order.
      if (auto made = make(item)) out.push_back(std::move(made));
    }
  }
  return out;
}

template <typename T>
std::string ListText(const std::vector<std::shared_ptr<T>>& list) {
  // Gives "[]" for an empty list and "[a, b]" for two elements, each element's own description.
  std::string text = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text += ", ";
    text += list[i]->description();
  }
  return text + "]";
}

// The name of a code in a table; "" for a code it does not hold.
std::string NameOf(uint64_t code, std::initializer_list<std::pair<uint64_t, const char*>> names) {
  // Returns the first entry that matches.
  for (const auto& [value, name] : names) {
    if (value == code) return name;
  }
  return "";
}

}  // namespace

std::shared_ptr<HVEDRRule> HVEDRRule::ruleWithDict(const HVJSON& dict) {
  const int64_t val1 = HVDictionaryKit::dictionaryIntegerForKey(dict, "val1");
  const int64_t val2 = HVDictionaryKit::dictionaryIntegerForKey(dict, "val2");
  const std::string para1 = HVDictionaryKit::dictionaryStringForKey(dict, "para1").value_or("");
  // val1 is bounded to 1..3 before it indexes kDetection; val2 may be any positive number.
  if (val1 <= 0 || val2 <= 0 || para1.empty() || val1 > 3) return nullptr;
  auto rule = std::make_shared<HVEDRRule>();
  static const uint64_t kDetection[] = {kHVEDRDetectionRunning, kHVEDRDetectionMD5,
                                        kHVEDRDetectionSignature};
  // 1 gives Running, 2 gives MD5, 3 gives Signature; Exist is never produced here.
  rule->detection = kDetection[val1 - 1];
  // Only 1 means Equal; every larger val2 means NotEqual.
  rule->compare = val2 == 1 ? kHVEDRCompareEqual : kHVEDRCompareNotEqual;
  // A rule built here always holds exactly one condition.
  rule->conditions.push_back(para1);
  return rule;
}

std::string HVEDRRule::description() const {
  return "EDRRule{detection=" + HVEDRDumper::dumpDetection(detection) +
         ", compare=" + HVEDRDumper::dumpCompare(compare) +
         ", condition=" + (conditions.empty() ? std::string() : conditions.front()) + "}";
}

HVEDRFilePolicy::HVEDRFilePolicy(std::string title, uint64_t logic, std::string filename,
                                 std::vector<std::shared_ptr<HVEDRRule>> rules)
    : title(std::move(title)),
      logic(logic),
      filename(std::move(filename)),
      rules(std::move(rules)) {}

std::shared_ptr<HVEDRFilePolicy> HVEDRFilePolicy::policyWithDict(const HVJSON& dict) {
  const std::string para = HVDictionaryKit::dictionaryStringForKey(dict, "para").value_or("");
  // The file name comes from "para"; without one no rules are read.
  if (para.empty()) return nullptr;
  auto rules = Collect<HVEDRRule>(dict, "policypara", HVEDRRule::ruleWithDict);
  if (rules.empty()) return nullptr;
  // Arguments go in the constructor's order: "name" as title, "hc_flag" logic, "para" as filename,
  // then the rules.
  return std::make_shared<HVEDRFilePolicy>(
      HVDictionaryKit::dictionaryStringForKey(dict, "name").value_or(""),
      LogicFrom(dict, "hc_flag"), para, std::move(rules));
}

std::string HVEDRFilePolicy::description() const {
  return "FilePolicy{title=" + title + " logic=" + HVEDRDumper::dumpLogic(logic) +
         ", rules=" + ListText(rules) + "}";
}

HVEDRPolicy::HVEDRPolicy(std::string title, uint64_t logic,
                         std::vector<std::shared_ptr<HVEDRFilePolicy>> files)
    : title(std::move(title)), logic(logic), files(std::move(files)) {}

std::shared_ptr<HVEDRPolicy> HVEDRPolicy::policyWithDict(const HVJSON& dict) {
  // A policy exists only when at least one of its file policies does.
  auto files = Collect<HVEDRFilePolicy>(dict, "hostcheck", HVEDRFilePolicy::policyWithDict);
  if (files.empty()) return nullptr;
  return std::make_shared<HVEDRPolicy>(
      HVDictionaryKit::dictionaryStringForKey(dict, "name").value_or(""),
      LogicFrom(dict, "is_strict"), std::move(files));
}

std::string HVEDRPolicy::description() const {
  return "Policy{title=" + title + ", logic=" + HVEDRDumper::dumpLogic(logic) +
         ", files=" + ListText(files) + "}";
}

std::shared_ptr<HVEDRPolicyGroup> HVEDRPolicyGroup::policyGroupWithDict(const HVJSON& dict) {
  auto group = std::make_shared<HVEDRPolicyGroup>();
  // A non-object reply gives logic Any and no policies. An object whose policies all drop out
  // still returns a group, with an empty list.
  if (!dict.is_object()) return group;
  group->logic = LogicFrom(dict, "require");
  group->policies = Collect<HVEDRPolicy>(dict, "securitypolicy", HVEDRPolicy::policyWithDict);
  return group;
}

std::string HVEDRPolicyGroup::description() const {
  return "PolicyGroup{logic=" + HVEDRDumper::dumpLogic(logic) + ", policies=" + ListText(policies) +
         "}";
}

// A code outside the table, such as 3, gives "".
std::string HVEDRDumper::dumpLogic(uint64_t logic) {
  return NameOf(logic,
                {{kHVEDRLogicAny, "Any"}, {kHVEDRLogicAll, "All"}, {kHVEDRLogicNotAll, "NotAll"}});
}

std::string HVEDRDumper::dumpDetection(uint64_t detection) {
  return NameOf(detection, {{kHVEDRDetectionExist, "Exist"},
                            {kHVEDRDetectionRunning, "Running"},
                            {kHVEDRDetectionMD5, "MD5"},
                            {kHVEDRDetectionSignature, "Signature"}});
}

std::string HVEDRDumper::dumpCompare(uint64_t compare) {
  return NameOf(compare, {{kHVEDRCompareEqual, "Equal"}, {kHVEDRCompareNotEqual, "NotEqual"}});
}
