/*
 * Decides whether the endpoint passes a policy group by matching its file policies against the
 * processes now running. detect lists the processes from /proc once; then policies, their file
 * policies and each file's rules are folded by Combine with the logic of their own level. Each
 * file policy looks up its filename among the listed processes, and its rules test that match for
 * running, MD5 digest or signers named by a configured tool. lastFilePolicy keeps the file policy
 * checked last, which names a failure.
 */
#include "app/control/login/hvx_endpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "client/kits/hv_app_log.h"
#include "client/kits/hv_string_kit.h"
#include "core/runtime/hv_settings.h"
#include "platform/process/hv_process.h"

namespace {

// readlink gives this suffix for the exe of a program whose file was deleted; it is cut so the
// path still names the program.
constexpr const char* kDeleted = " (deleted)";
// The kernel keeps at most this many bytes of a program's name in comm.
constexpr size_t kCommMax = 15;

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Returns the text after the last slash; a path without a slash is returned whole.
std::string LastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A comm is a program's whole name (it may hold a slash), cut to its first kCommMax bytes.
bool CommNames(const std::string& comm, const std::string& filename) {
  // Example: filename "endpoint-agent-x" (16 bytes) matches the comm "endpoint-agent-", its first
  // 15 bytes; a shorter comm was not cut and must match whole.
  if (filename.size() > kCommMax && comm.size() == kCommMax) {
    return SameText(comm, filename.substr(0, kCommMax));
  }
  return SameText(comm, filename);
}

// The same combination on every level: Any passes at the first member that passes, All fails
// at the first that fails, NotAll passes at the first that fails; undecided, only All passes.
template <typename List>
bool Combine(uint64_t logic, const List& members,
             const std::function<bool(const typename List::value_type&)>& check) {
  // Example: All over pass, fail, pass stops at the second member with false, where NotAll would
  // stop there with true.
  for (const auto& member : members) {
    const bool passed = check(member);
    if (passed && logic == kHVEDRLogicAny) return true;
    if (!passed && logic == kHVEDRLogicAll) return false;
    if (!passed && logic == kHVEDRLogicNotAll) return true;
  }
  return logic == kHVEDRLogicAll;
}

// Returns at most the first 4096 bytes; a file that cannot be opened gives empty text.
std::string ReadSmall(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char buffer[4096];
  in.read(buffer, sizeof(buffer));
  text.assign(buffer, static_cast<size_t>(in.gcount()));
  return text;
}

}  // namespace

// None when there is no group, it has no policies, or it passes; otherwise the last checked file
// policy's title, or its filename when the title is empty, and empty text when no file policy was
// checked.
std::optional<std::string> HVXEndpoint::detectPolicyGroup(
    const std::shared_ptr<HVEDRPolicyGroup>& group) {
  if (!group || group->policies.empty()) return std::nullopt;
  HVXEndpoint checker(group);
  if (checker.detect()) return std::nullopt;
  if (!checker.lastFilePolicy) return std::string();
  return checker.lastFilePolicy->title.empty() ? checker.lastFilePolicy->filename
                                               : checker.lastFilePolicy->title;
}

HVXEndpoint::HVXEndpoint(std::shared_ptr<HVEDRPolicyGroup> group) : policyGroup(std::move(group)) {}

// A missing group passes. The process list is taken once here and shared by every file policy
// below.
bool HVXEndpoint::detect() {
  if (!policyGroup) return true;
  runningProcesses();
  HVLog(2, "[trace][vpncli][HVXEndpoint detect]%s", policyGroup->description().c_str());
  return Combine<decltype(policyGroup->policies)>(
      policyGroup->logic, policyGroup->policies,
      [this](const std::shared_ptr<HVEDRPolicy>& p) { return p && detectPolicy(*p); });
}

bool HVXEndpoint::detectPolicy(const HVEDRPolicy& policy) {
  HVLog(2, "[trace][vpncli][HVXEndpoint detectPolicy:]%s", policy.title.c_str());
  return Combine<decltype(policy.files)>(policy.logic, policy.files,
                                         [this](const std::shared_ptr<HVEDRFilePolicy>& file) {
                                           if (!file) return false;
                                           // This is set before each check, so after a failure it
                                           // holds the last file policy Combine reached.
                                           lastFilePolicy = file;
                                           return detectFilePolicy(*file);
                                         });
}

bool HVXEndpoint::detectFilePolicy(const HVEDRFilePolicy& policy) {
  HVLog(2, "[trace][vpncli][HVXEndpoint detectFilePolicy:]%s", policy.filename.c_str());
  // The lookup runs once per file policy, and every rule tests the same match; it is none when the
  // program is not running.
  const std::optional<std::string> path = checkRunning(policy.filename);
  return Combine<decltype(policy.rules)>(policy.logic, policy.rules,
                                         [this, &path](const std::shared_ptr<HVEDRRule>& rule) {
                                           return rule && detectRule(*rule, path);
                                         });
}

bool HVXEndpoint::detectRule(const HVEDRRule& rule, const std::optional<std::string>& path) {
  HVLog(2, "[trace][vpncli][HVXEndpoint detectRule:path:]%s, %s", rule.description().c_str(),
        path.value_or("(null)").c_str());
  switch (rule.detection) {
    case kHVEDRDetectionRunning:
      // Passes with Equal when the program was found and with NotEqual when it was not; any other
      // compare value fails.
      return path.has_value() ? rule.compare == kHVEDRCompareEqual
                              : rule.compare == kHVEDRCompareNotEqual;
    case kHVEDRDetectionMD5:
      return checkMD5(rule, path);
    case kHVEDRDetectionSignature:
      return checkSignature(rule, path);
    default:
      return false;
  }
}

// Both lists are rebuilt and stay parallel: fromComm_[i] tells whether runingApps[i] is a comm
// name rather than a path. Without /proc both stay empty.
void HVXEndpoint::runningProcesses() {
  HVLog(2, "[trace][vpncli][HVXEndpoint runningProcesses]");
  runingApps.clear();
  fromComm_.clear();
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    // Only all-digit entries are processes; this also skips "." and "..".
    if (*name == '\0' || strspn(name, "0123456789") != strlen(name)) continue;
    const std::string base = std::string("/proc/") + name;
    char target[4096];
    // The target is taken by its returned length, since readlink writes no terminating NUL.
    const ssize_t n = readlink((base + "/exe").c_str(), target, sizeof(target) - 1);
    std::string line;
    bool comm = false;
    if (n > 0) {
      line.assign(target, static_cast<size_t>(n));
      const size_t cut = strlen(kDeleted);
      if (line.size() > cut && line.compare(line.size() - cut, cut, kDeleted) == 0) {
        line.resize(line.size() - cut);
      }
    } else {
      // When exe cannot be read, cmdline's first NUL-separated argument serves if it is an
      // absolute path; otherwise the comm name, without its newline, is used and marked as a comm
      // name.
      const std::string cmdline = ReadSmall(base + "/cmdline");
      line = cmdline.substr(0, cmdline.find('\0'));
      if (line.empty() || line[0] != '/') {
        line = ReadSmall(base + "/comm");
        while (!line.empty() && line.back() == '\n') line.pop_back();
        comm = true;
      }
    }
    if (line.empty()) continue;
    runingApps.push_back(line);
    fromComm_.push_back(comm);
  }
  closedir(dir);
  HVLog(2, "[trace][vpncli][HVXEndpoint runningProcesses]Fund %zu running processes",
        runingApps.size());
}

// Returns the first matching process in /proc order, comparing a path by its last component and a
// comm name by CommNames.
std::optional<std::string> HVXEndpoint::checkRunning(const std::string& filename) const {
  for (size_t i = 0; i < runingApps.size(); ++i) {
    const std::string& line = runingApps[i];
    const bool comm = i < fromComm_.size() && fromComm_[i];
    if (comm ? CommNames(line, filename) : SameText(LastComponent(line), filename)) {
      HVLog(2, "[trace][vpncli][HVXEndpoint checkRunning:]Fund process %s", line.c_str());
      return line;
    }
  }
  return std::nullopt;
}

bool HVXEndpoint::checkMD5(const HVEDRRule& rule, const std::optional<std::string>& path) {
  // A program that is not running passes only a NotEqual rule.
  if (!path) return rule.compare == kHVEDRCompareNotEqual;
  const std::string digest = HVStringKit::md5Filepath(*path);
  HVLog(2, "[trace][vpncli][HVXEndpoint checkMD5:path:]digest=%s", digest.c_str());
  bool matched = false;
  for (const std::string& condition : rule.conditions) {
    // An empty digest never matches; matching any one condition, compared case-insensitively,
    // counts.
    if (!digest.empty() && SameText(condition, digest)) matched = true;
  }
  if (matched) HVLog(2, "[trace][vpncli][HVXEndpoint checkMD5:path:]MD5 equals");
  // A forbidden digest that matches fails the rule.
  return rule.compare == kHVEDRCompareEqual ? matched
                                            : rule.compare == kHVEDRCompareNotEqual && !matched;
}

bool HVXEndpoint::checkSignature(const HVEDRRule& rule, const std::optional<std::string>& path) {
  if (!path) return rule.compare == kHVEDRCompareNotEqual;
  const std::vector<std::string> signatures = getSignaturesOfPath(*path);
  bool matched = false;
  for (const std::string& condition : rule.conditions) {
    for (const std::string& signature : signatures) {
      HVLog(2, "[trace][vpncli][HVXEndpoint checkSignature:path:]signature=%s", signature.c_str());
      if (SameText(condition, signature)) matched = true;
    }
  }
  if (matched) HVLog(2, "[trace][vpncli][HVXEndpoint checkSignature:path:]signature equals");
  // Equal passes when any signer matches any condition, and NotEqual when none does; any other
  // compare value fails.
  return rule.compare == kHVEDRCompareEqual ? matched
                                            : rule.compare == kHVEDRCompareNotEqual && !matched;
}

std::vector<std::string> HVXEndpoint::getSignaturesOfPath(const std::string& path) {
  // No code signing here: only the configured tool can name signers.
  HVLog(2,
        "[trace][vpncli][HVXEndpoint getSignaturesOfPath:]%s, get signature failed, use "
        "codesign now",
        path.c_str());
  std::vector<std::string> out;
  const std::string text = launchCodeSign({"-dvvv", path});
  size_t start = 0;
  // The <= lets a last line without a newline be read.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // The 10 characters of "Authority=" are cut, leaving the signer's name.
    if (line.rfind("Authority=", 0) == 0) out.push_back(line.substr(10));
    start = end + 1;
  }
  std::string joined;
  for (const auto& s : out) joined += (joined.empty() ? "" : ", ") + s;
  HVLog(2, "[trace][vpncli][HVXEndpoint getSignaturesOfPath:]%s, signatures=(%s)", path.c_str(),
        joined.c_str());
  return out;
}

std::string HVXEndpoint::launchCodeSign(const std::vector<std::string>& args) {
  const std::string tool = HVSettings::GetString(kHVXSettingEndpointSigningTool, "");
  // With no tool set, no line names a signer, so a signature rule passes with NotEqual and fails
  // with Equal.
  if (tool.empty()) return "\n";
  HVProcessOptions options;
  options.capture_stderr = true;
  const HVProcessResult result = HVProcess::run(tool, args, options);
  // The newline keeps the last stdout line apart from the first stderr line.
  return result.output + "\n" + result.errors;
}

// Formats a system error code as "[code]text"; for example, code 2 gives "[2]No such file or
// directory" with glibc.
std::string HVXEndpoint::errorMessage(int code) {
  const char* text = strerror(code);
  std::string message = "[";
  message += std::to_string(code);
  message += ']';
  message += text != nullptr ? text : "";
  return message;
}
