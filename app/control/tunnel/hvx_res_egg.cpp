/*
 * Installs and starts one helper program from a copy that is checked against the shipped file. The
 * folders are process-wide, sit behind a mutex and can be overridden; each egg fixes its shipped
 * and installed paths from them when it is built. The check compares the MD5 of both files and,
 * for a privileged egg, also the file type, the set-user-ID bit, the write bits and a root owner.
 * Laying runs the installer through the administrator runner, or does a plain remove-and-copy, and
 * then checks again. Starting checks and lays first, then runs the copy with a PATH-only
 * environment.
 */
#include "app/control/tunnel/hvx_res_egg.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "app/control/hvx_ui_port.h"
#include "app/control/tunnel/hvx_egg_paths.h"
#include "client/kits/app/hv_misc_kit_app.h"
#include "client/kits/hv_app_log.h"
#include "client/kits/hv_string_kit.h"
#include "platform/process/hv_process.h"

namespace {

// The whole environment of a started copy: a set-user-ID program must not take loader or
// library settings from the user's.
constexpr const char* kEggEnvironment =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Holds the tests' folders; an empty optional means the built-in ones.
struct FolderState {
  std::mutex mu;
  std::optional<HVXEggFolders> folders;
};

FolderState& Folders() {
  static auto* state = new FolderState();  // read until exit, from any thread
  return *state;
}

// A failed lookup, a buffer too small or an unknown uid gives an empty name, which
// checkRootPrivileges then counts as not root.
std::string UserName(uid_t uid) {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof(buf), &found) != 0 || found == nullptr) return "";
  return found->pw_name;
}

// Same lookup for groups; the name is only logged.
std::string GroupName(gid_t gid) {
  struct group gr;
  struct group* found = nullptr;
  char buf[4096];
  if (getgrgid_r(gid, &gr, buf, sizeof(buf), &found) != 0 || found == nullptr) return "";
  return found->gr_name;
}

// Example: " ok\n" gives first=1 and last=2, so substr(1, 2) is "ok". All-blank or empty text
// gives "".
std::string Trimmed(const std::string& text) {
  const char* blank = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(blank);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

// Used only in the log line: no arguments gives "(null)", an empty list gives "()", and {"a","b"}
// gives "(a, b)".
std::string ArgumentsText(const std::optional<std::vector<std::string>>& arguments) {
  if (!arguments) return "(null)";
  std::string text = "(";
  for (size_t i = 0; i < arguments->size(); ++i) text += (i ? ", " : "") + (*arguments)[i];
  return text + ")";
}

}  // namespace

std::shared_ptr<HVXResEgg> HVXResEgg::eggFromNamePrivileges(const std::string& name,
                                                            bool privileges) {
  return std::make_shared<HVXResEgg>(name, privileges);
}

// The paths are fixed here, so a later setFolders does not move an egg that already exists.
HVXResEgg::HVXResEgg(const std::string& name, bool privileges)
    : name_(name), privileges_(privileges) {
  const HVXEggFolders f = folders();
  resPath_ = f.resFolder + "/" + name;
  eggPath_ = f.eggFolder + "/" + name;
}

// Returns a copy made under the lock, so the caller never holds a reference into the shared state.
HVXEggFolders HVXResEgg::folders() {
  std::lock_guard<std::mutex> lock(Folders().mu);
  if (Folders().folders) return *Folders().folders;
  return {HVX_EGG_RES_FOLDER, HVX_EGG_FOLDER, HVX_EGG_INSTALLER};
}

void HVXResEgg::setFolders(std::optional<HVXEggFolders> folders) {
  std::lock_guard<std::mutex> lock(Folders().mu);
  Folders().folders = std::move(folders);
}

// lstat does not follow a link, so a symlink is seen as itself and rejected below. An empty MD5 of
// the shipped file fails the check, so two unreadable files never match. For an unprivileged egg,
// existence plus a matching hash is enough.
bool HVXResEgg::checkEggExists() {
  struct stat st;
  if (lstat(eggPath_.c_str(), &st) != 0) return false;
  const std::string shipped = HVStringKit::md5Filepath(resPath_);
  if (shipped.empty() || shipped != HVStringKit::md5Filepath(eggPath_)) return false;
  if (!privileges_) return true;
  // A link, a copy without the set-user-ID bit or one that others may write is laid again.
  if (!S_ISREG(st.st_mode) || (st.st_mode & S_ISUID) == 0 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return false;
  }
  return checkRootPrivileges();
}

// The owner is judged by the name "root" that the uid resolves to, not by a uid of 0.
bool HVXResEgg::checkRootPrivileges() {
  struct stat st;
  if (lstat(eggPath_.c_str(), &st) != 0) {
    const std::string error = strerror(errno);
    syslog(LOG_INFO, "[info ][HVXResEgg checkRootPrivileges][%s] get attributes of egg failed: %s",
           name_.c_str(), error.c_str());
    HVLog(2, "[info ][HVXResEgg checkRootPrivileges][%s] get attributes of egg failed: %s",
          name_.c_str(), error.c_str());
    return false;
  }
  const std::string owner = UserName(st.st_uid);
  HVLog(2,
        "[trace][vpncli][HVXResEgg checkRootPrivileges][%s] get attributes of egg successed: "
        "GroupOwner=%u:%s, Owner=%u:%s",
        name_.c_str(), static_cast<unsigned>(st.st_gid), GroupName(st.st_gid).c_str(),
        static_cast<unsigned>(st.st_uid), owner.c_str());
  return owner == "root";
}

bool HVXResEgg::checkExistsAndLay(bool lay) {
  if (checkEggExists()) return true;
  return lay ? layEgg() : false;
}

std::string HVXResEgg::eggScript() {
  return folders().installer;
}

// Success is never taken from the runner's output or error, which are only logged. The final
// checkEggExists decides in both branches.
bool HVXResEgg::layEgg() {
  if (privileges_) {
    const std::string script = eggScript();
    HVLog(2, "[trace][vpncli][HVXResEgg layEgg][%s] script=%s", name_.c_str(), script.c_str());
    std::string prompt = HVXText("MSG_UTUN_PRIVILEGES", "'%@' 需要设置虚拟网卡，请准许：");
    // Only the first "%@" is replaced by the application title; a text without one is shown as it
    // is.
    const size_t at = prompt.find("%@");
    if (at != std::string::npos) prompt.replace(at, 2, HVXUIPort::shared()->appTitle());
    std::string output;
    std::optional<std::string> error;
    HVMiscKitApp::runProcessAsAdministratorWithArgumentsWithPromptsOutputErrorDescription(
        script, {}, prompt, &output, &error);
    HVLog(2, "[trace][vpncli][HVXResEgg layEgg][%s] result: output=%s, errmsg=%s", name_.c_str(),
          output.c_str(), error.value_or("").c_str());
  } else {
    std::error_code ec;
    // Removing a path that does not exist leaves ec clear, so a first lay still goes on to copy.
    // copy_file with default options fails on an existing target, hence the removal first.
    std::filesystem::remove(eggPath_, ec);
    if (!ec) std::filesystem::copy_file(resPath_, eggPath_, ec);
    HVLog(2, "[trace][vpncli][HVXResEgg layEgg][%s] %s: %s", name_.c_str(),
          ec ? "failed" : "successed", ec ? ec.message().c_str() : "");
  }
  return checkEggExists();
}

bool HVXResEgg::hatchArgsWaitUntilExitOutput(
    const std::optional<std::vector<std::string>>& arguments, bool wait,
    std::optional<std::string>* output) {
  HVLog(2,
        "[trace][vpncli][HVXResEgg hatchArgs:waitUntilExit:output:][%s] egg_path='%s', "
        "arguments=%s, waitUntilExit=%s",
        name_.c_str(), eggPath_.c_str(), ArgumentsText(arguments).c_str(), wait ? "YES" : "NO");
  // Lays with lay set, so this call may block on the administrator dialog.
  if (!checkExistsAndLay(true)) {
    HVLog(2,
          "[trace][vpncli][HVXResEgg hatchArgs:waitUntilExit:output:]%s failed: egg is not exsists",
          name_.c_str());
    return false;
  }
  HVProcessOptions options;
  // This replaces the whole environment, not only PATH.
  options.environment = std::vector<std::string>{kEggEnvironment};
  const std::vector<std::string> args = arguments.value_or(std::vector<std::string>());
  // Output mode runs to the end whatever wait says. Only a failure to start returns false; the
  // exit status is not looked at.
  if (output != nullptr) {
    options.merge_stderr = true;
    const HVProcessResult r = HVProcess::run(eggPath_, args, options);
    if (!r.started) return false;
    const std::string text = Trimmed(r.output);
    *output = text.empty() ? std::nullopt : std::optional<std::string>(text);
    return true;
  }
  // The runner's reader thread reaps the child when it ends, waited for or not.
  auto task = HVProcess::launch(eggPath_, args, nullptr, nullptr, options);
  if (task == nullptr) return false;
  if (wait) task->waitUntilExit();
  return true;
}
