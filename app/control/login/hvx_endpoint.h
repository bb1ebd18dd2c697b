#pragma once
// The endpoint check of a login: the gateway's policy names programs that must or must not run
// here, with the MD5 of their files or their signers, and the check weighs it against the
// processes running at that moment. Blocking (it lists /proc and may run the signing tool): a
// worker thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/models/hv_edr_policy.h"

// Setting (HVSettings): a program that prints a file's signers as "Authority=" lines on its
// standard error when run as "<tool> -dvvv <path>"; none: no program has signers.
inline constexpr const char* kHVXSettingEndpointSigningTool = "endpoint_signing_tool";

class HVXEndpoint {
 public:
  // None when the group passes or holds nothing to check; else the failure text: the title of
  // the file policy examined last, or its file name when it has no title. A failure is a value
  // even when both are empty, so that it can never read as a pass.
  static std::optional<std::string> detectPolicyGroup(
      const std::shared_ptr<HVEDRPolicyGroup>& group);

  explicit HVXEndpoint(std::shared_ptr<HVEDRPolicyGroup> group);
  bool detect();
  bool detectPolicy(const HVEDRPolicy& policy);
  bool detectFilePolicy(const HVEDRFilePolicy& policy);
  bool detectRule(const HVEDRRule& rule, const std::optional<std::string>& path);
  // One line per running process: its program's path (/proc/<pid>/exe), else its argv[0] when
  // that is an absolute path, else its comm (another account's process may rename its title,
  // and only these two name the program it runs).
  void runningProcesses();
  std::optional<std::string> checkRunning(const std::string& filename) const;
  bool checkMD5(const HVEDRRule& rule, const std::optional<std::string>& path);
  bool checkSignature(const HVEDRRule& rule, const std::optional<std::string>& path);
  std::vector<std::string> getSignaturesOfPath(const std::string& path);
  // The signing tool's standard output, a line break and its standard error; "\n" without a
  // tool.
  std::string launchCodeSign(const std::vector<std::string>& args);
  static std::string errorMessage(int code);

  std::shared_ptr<HVEDRPolicyGroup> policyGroup;
  std::vector<std::string> runingApps;
  std::shared_ptr<HVEDRFilePolicy> lastFilePolicy;

 private:
  // Lines of runingApps taken from a comm: a name, not a path, cut to kCommMax bytes.
  std::vector<bool> fromComm_;
};
