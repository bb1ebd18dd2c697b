// The endpoint policy tree: logic mappings, rule filters, drops cascading up, names and texts.
#include <gtest/gtest.h>

#include "client/models/hv_edr_policy.h"
#include "tests/client_models/model_fixtures.h"

namespace {

using hvmodels::Parse;

// This rule is kept: val1 1 and val2 1 with a non-empty para1 give running detection and an equal
// comparison, as in the Rules table.
const char* kRule = R"({"val1": 1, "val2": 1, "para1": "clamd"})";

// rules is spliced in as the policypara JSON. flag, when given, must start with a comma because it
// is appended as one more member.
std::string FilePolicy(const std::string& rules, const std::string& flag = "") {
  return R"({"name": "f", "para": "clamd", "policypara": )" + rules + flag + "}";
}

// Like flag above, strict is an optional suffix of the form ', "key": value' appended after
// hostcheck.
std::string Policy(const std::string& files, const std::string& strict = "") {
  return R"({"name": "p", "hostcheck": )" + files + strict + "}";
}

// The group's require, the policy's is_strict and the file policy's hc_flag all get the same
// value. Matching ignores case but not surrounding spaces, so " allof" falls back to Any. The
// number 1 and a missing member also give Any.
TEST(EDRPolicyTest, LogicMappings) {
  struct Case {
    const char* value;  // JSON, or null for no member
    uint64_t want;
  } cases[] = {
      {nullptr, kHVEDRLogicAny},       {R"("allof")", kHVEDRLogicAll},
      {R"("ALLOF")", kHVEDRLogicAll},  {R"("NotAllOf")", kHVEDRLogicNotAll},
      {R"("any")", kHVEDRLogicAny},    {"1", kHVEDRLogicAny},
      {R"(" allof")", kHVEDRLogicAny},
  };
  for (const Case& c : cases) {
    // member is ', "X": value' or empty. with() swaps the X for a real key name, so one value
    // reaches all three levels.
    const std::string member = c.value ? std::string(R"(, "X": )") + c.value : "";
    auto with = [&member](const char* key) {
      std::string m = member;
      if (!m.empty()) m.replace(m.find('X'), 1, key);
      return m;
    };
    const auto group = HVEDRPolicyGroup::policyGroupWithDict(
        Parse(R"({"securitypolicy": [)" +
              Policy("[" + FilePolicy(std::string("[") + kRule + "]", with("hc_flag")) + "]",
                     with("is_strict")) +
              "]" + with("require") + "}"));
    // The single kept rule keeps every level alive, so each level has an entry whose logic can be
    // checked.
    ASSERT_EQ(group->policies.size(), 1u);
    EXPECT_EQ(group->logic, c.want) << (c.value ? c.value : "(none)");
    EXPECT_EQ(group->policies[0]->logic, c.want) << (c.value ? c.value : "(none)");
    EXPECT_EQ(group->policies[0]->files[0]->logic, c.want) << (c.value ? c.value : "(none)");
  }
}

// val1 is not itself a detection code: val1 1, 2 and 3 give Running, MD5 and Signature, whose
// codes are 2, 4 and 8. val2 1 gives Equal, while 2 and "5" give NotEqual, and numbers written as
// texts are accepted. A val1 of 0 or 4, a val2 of 0 or -1, an empty, numeric or missing para1, or
// a list instead of a dictionary gives no rule.
TEST(EDRPolicyTest, Rules) {
  struct Case {
    const char* dict;
    bool made;
    uint64_t detection, compare;
  } cases[] = {
      {R"({"val1": 1, "val2": 1, "para1": "p"})", true, kHVEDRDetectionRunning, kHVEDRCompareEqual},
      {R"({"val1": "2", "val2": 2, "para1": "p"})", true, kHVEDRDetectionMD5,
       kHVEDRCompareNotEqual},
      {R"({"val1": 3, "val2": "5", "para1": "p"})", true, kHVEDRDetectionSignature,
       kHVEDRCompareNotEqual},
      {R"({"val1": 4, "val2": 1, "para1": "p"})", false, 0, 0},
      {R"({"val1": 0, "val2": 1, "para1": "p"})", false, 0, 0},
      {R"({"val1": 1, "val2": 0, "para1": "p"})", false, 0, 0},
      {R"({"val1": 1, "val2": -1, "para1": "p"})", false, 0, 0},
      {R"({"val1": 1, "val2": 1, "para1": ""})", false, 0, 0},
      {R"({"val1": 1, "val2": 1, "para1": 5})", false, 0, 0},
      {R"({"val1": 1, "val2": 1})", false, 0, 0},
      {R"([1, 1, "p"])", false, 0, 0},
  };
  for (const Case& c : cases) {
    const auto rule = HVEDRRule::ruleWithDict(Parse(c.dict));
    ASSERT_EQ(rule != nullptr, c.made) << c.dict;
    if (!rule) continue;
    EXPECT_EQ(rule->detection, c.detection) << c.dict;
    EXPECT_EQ(rule->compare, c.compare) << c.dict;
    // para1 becomes the only condition.
    EXPECT_EQ(rule->conditions, std::vector<std::string>{"p"});
  }
}

TEST(EDRPolicyTest, EmptyLevelsAreDropped) {
  const std::string dropped_rule = R"({"val1": 4, "val2": 1, "para1": "x"})";
  // Every rule dropped: the file policy goes, then the policy, and the group has none.
  const auto none = HVEDRPolicyGroup::policyGroupWithDict(
      Parse(R"({"require": "allof", "securitypolicy": [)" +
            Policy("[" + FilePolicy("[" + dropped_rule + "]") + "]") + "]}"));
  // The group still reads its logic from require, even though it ends with no policies.
  EXPECT_EQ(none->logic, kHVEDRLogicAll);
  EXPECT_TRUE(none->policies.empty());

  // A file policy is dropped for an empty, missing or numeric para, an empty rule list, or a rule
  // value that is a dictionary instead of a list.
  const char* dropped_files[] = {
      R"({"para": "", "policypara": [{"val1": 1, "val2": 1, "para1": "p"}]})",
      R"({"policypara": [{"val1": 1, "val2": 1, "para1": "p"}]})",
      R"({"para": "f", "policypara": []})",
      R"({"para": "f", "policypara": {"val1": 1}})",
      R"({"para": 7, "policypara": [{"val1": 1, "val2": 1, "para1": "p"}]})",
  };
  for (const char* f : dropped_files) {
    EXPECT_EQ(HVEDRFilePolicy::policyWithDict(Parse(f)), nullptr) << f;
  }
  // A policy is dropped when hostcheck is empty, not a list, or absent.
  for (const char* p : {R"({"hostcheck": []})", R"({"hostcheck": "x"})", R"({"name": "n"})"}) {
    EXPECT_EQ(HVEDRPolicy::policyWithDict(Parse(p)), nullptr) << p;
  }

  // Dropped entries leave their kept siblings in order; names default to "".
  const auto file = HVEDRFilePolicy::policyWithDict(
      Parse(R"({"para": "clamd", "policypara": [)" + dropped_rule + ", " + kRule + "]}"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->title, "");
  EXPECT_EQ(file->filename, "clamd");
  // The first rule has val1 4 and is dropped, the second is kept, so one rule remains.
  EXPECT_EQ(file->rules.size(), 1u);

  // A null value, a list, an empty object and a securitypolicy that is an object each still give a
  // group, with Any logic and no policies.
  for (const HVJSON& nothing :
       {HVJSON(), Parse("[]"), Parse("{}"), Parse(R"({"securitypolicy": {"a": 1}})")}) {
    const auto group = HVEDRPolicyGroup::policyGroupWithDict(nothing);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->logic, kHVEDRLogicAny);
    EXPECT_TRUE(group->policies.empty());
  }
}

// Codes are powers of two: logic 0 Any, 1 All, 2 NotAll; detection 1 Exist, 2 Running, 4 MD5, 8
// Signature; compare 1 Equal, 2 NotEqual. Any other code has an empty name, including 3, which
// combines two bits, and 99.
TEST(EDRPolicyTest, NamesAndTexts) {
  struct Case {
    uint64_t code;
    const char *logic, *detection, *compare;
  } cases[] = {
      {0, "Any", "", ""}, {1, "All", "Exist", "Equal"}, {2, "NotAll", "Running", "NotEqual"},
      {3, "", "", ""},    {4, "", "MD5", ""},           {8, "", "Signature", ""},
      {99, "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HVEDRDumper::dumpLogic(c.code), c.logic) << c.code;
    EXPECT_EQ(HVEDRDumper::dumpDetection(c.code), c.detection) << c.code;
    EXPECT_EQ(HVEDRDumper::dumpCompare(c.code), c.compare) << c.code;
  }

  auto rule = std::make_shared<HVEDRRule>();
  rule->detection = kHVEDRDetectionExist;
  rule->compare = kHVEDRCompareNotEqual;
  // An empty condition list prints as "condition=" with nothing after it.
  EXPECT_EQ(rule->description(), "EDRRule{detection=Exist, compare=NotEqual, condition=}");
  rule->conditions = {"a", "b"};
  // With conditions a and b, the expected text below shows only a, the first condition.
  auto file = std::make_shared<HVEDRFilePolicy>("f", kHVEDRLogicAll, "proc",
                                                std::vector<std::shared_ptr<HVEDRRule>>{rule});
  // Logic 7 has no name, so it prints as "logic=". The same file object listed twice prints twice,
  // in list order.
  const HVEDRPolicy policy("p", 7, {file, file});
  EXPECT_EQ(policy.description(),
            "Policy{title=p, logic=, files=[FilePolicy{title=f logic=All, rules=[EDRRule{"
            "detection=Exist, compare=NotEqual, condition=a}]}, FilePolicy{title=f logic=All, "
            "rules=[EDRRule{detection=Exist, compare=NotEqual, condition=a}]}]}");
  // A default-constructed group has Any logic and no policies.
  HVEDRPolicyGroup group;
  EXPECT_EQ(group.description(), "PolicyGroup{logic=Any, policies=[]}");
}

}  // namespace
