#pragma once
// The endpoint compliance policy of the user data ("policy" -> "endpoint"): a group of
// policies, each a list of file policies, each a file name and its rules. Levels that end up
// empty are dropped while the tree is built; the tree is only read afterwards.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/hv_json.h"

// How the entries of a level combine.
enum : uint64_t { kHVEDRLogicAny = 0, kHVEDRLogicAll = 1, kHVEDRLogicNotAll = 2 };
enum : uint64_t {
  kHVEDRDetectionExist = 1,
  kHVEDRDetectionRunning = 2,
  kHVEDRDetectionMD5 = 4,
  kHVEDRDetectionSignature = 8
};
enum : uint64_t { kHVEDRCompareEqual = 1, kHVEDRCompareNotEqual = 2 };

class HVEDRRule {
 public:
  // Null unless "val1" is 1..3, "val2" above 0 and "para1" a non-empty text.
  static std::shared_ptr<HVEDRRule> ruleWithDict(const HVJSON& dict);
  // "EDRRule{detection=Running, compare=Equal, condition=...}" with the first condition.
  std::string description() const;

  uint64_t detection = 0;
  uint64_t compare = 0;
  std::vector<std::string> conditions;
};

class HVEDRFilePolicy {
 public:
  HVEDRFilePolicy() = default;
  HVEDRFilePolicy(std::string title, uint64_t logic, std::string filename,
                  std::vector<std::shared_ptr<HVEDRRule>> rules);
  // Null unless "para" is a non-empty text and some entry of "policypara" makes a rule.
  static std::shared_ptr<HVEDRFilePolicy> policyWithDict(const HVJSON& dict);
  std::string description() const;

  // Reported by the endpoint check when this is the last file policy it tested and it failed.
  std::string title;
  uint64_t logic = kHVEDRLogicAny;
  std::string filename;
  std::vector<std::shared_ptr<HVEDRRule>> rules;
};

class HVEDRPolicy {
 public:
  HVEDRPolicy() = default;
  HVEDRPolicy(std::string title, uint64_t logic,
              std::vector<std::shared_ptr<HVEDRFilePolicy>> files);
  // Null unless some entry of "hostcheck" makes a file policy.
  static std::shared_ptr<HVEDRPolicy> policyWithDict(const HVJSON& dict);
  std::string description() const;

  std::string title;
  uint64_t logic = kHVEDRLogicAny;
  std::vector<std::shared_ptr<HVEDRFilePolicy>> files;
};

class HVEDRPolicyGroup {
 public:
  // Never null; a null (or non-object) dictionary gives logic Any and no policies.
  static std::shared_ptr<HVEDRPolicyGroup> policyGroupWithDict(const HVJSON& dict);
  std::string description() const;

  uint64_t logic = kHVEDRLogicAny;
  std::vector<std::shared_ptr<HVEDRPolicy>> policies;
};

// Names of the codes for the log; an unknown code gives "".
class HVEDRDumper {
 public:
  static std::string dumpLogic(uint64_t logic);
  static std::string dumpDetection(uint64_t detection);
  static std::string dumpCompare(uint64_t compare);
};
