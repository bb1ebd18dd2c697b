/*
 * Gathers machine facts, runs child programs, and finds the per-user folders, version comparison
 * and build time. OS version facts are read once behind a once_flag and shared by the three
 * version getters. The device identifiers are SHA-256 hex digests of machine facts joined with
 * kSuffix. Streamed child output is cut at UTF-8 character boundaries, and the partial tail is
 * held until the next piece arrives. The data and state folders come from the XDG variables, or
 * else from the user's home.
 */
#include "client/kits/hv_misc_kit.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "client/kits/hv_app_log.h"
#include "client/kits/hv_bundle_info.h"
#include "client/kits/hv_device_facts.h"
#include "client/kits/hv_string_kit.h"
#include "client/kits/hv_utf.h"
#include "core/runtime/hv_file.h"

namespace {

constexpr const char* kSuffix = "_quintelbarox";

std::optional<std::string> AsText(std::string bytes) {
  if (!hv_utf8_valid(bytes)) return std::nullopt;
  return bytes;
}

void LogFailed(const std::string& path, int error) {
  HVLog(0, "[error][vpncli]Failed to launch %s: %s", path.c_str(), strerror(error));
}

struct Versions {
  std::once_flag once;
  std::string text;
  long number = 0;
  std::string name;
};

Versions& OsVersions() {
  static Versions v;
  // call_once makes the first caller, on any thread, fill text, number and name, and every other
  // caller waits until they are set.
  std::call_once(v.once, [] {
    const HVDeviceFacts facts;
    const auto parts = facts.osVersion();
    v.text =
        std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
    // For parts {22, 4, 1} this gives 220401 and the text "22.4.1".
    v.number = parts[0] * 10000 + parts[1] * 100 + parts[2];
    v.name = facts.osName();
  });
  return v;
}

// A per-user base folder: the variable when it holds an absolute path, else the fallback below
// the home from $HOME or the password database (never a shared temporary folder).
std::string UserBase(const char* variable, const char* fallback) {
  const char* xdg = getenv(variable);
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = getenv("HOME");
  std::string base = home != nullptr && home[0] == '/' ? home : "";
  if (base.empty()) {
    // Only an absolute $HOME is taken; otherwise the home comes from the password entry of the
    // effective user, and an empty result makes the caller return "".
    if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
      base = pw->pw_dir;
    }
  }
  return base.empty() ? "" : base + fallback;
}

std::string DataHome() {
  return UserBase("XDG_DATA_HOME", "/.local/share");
}

}  // namespace

// ---- device facts ----

std::string HVMiscKit::macosUUID() {
  return HVStringKit::sha256String(HVDeviceFacts().machineId() + kSuffix);
}

std::string HVMiscKit::macosSerialID() {
  const std::string serial = HVDeviceFacts().dmi("product_serial");
  const std::string s1 = HVStringKit::sha256String(serial + kSuffix);
  // The serial is hashed twice with the suffix, and the first 12 hex digits of the second digest
  // are returned.
  return HVStringKit::sha256String(s1 + kSuffix).substr(0, 12);
}

std::string HVMiscKit::macosModel() {
  return HVDeviceFacts().dmi("product_name");
}

std::map<std::string, std::string> HVMiscKit::macosHardware() {
  return HVDeviceFacts().hardware();
}

std::string HVMiscKit::macosVersion() {
  return OsVersions().text;
}

long HVMiscKit::macosVersionInteger() {
  return OsVersions().number;
}

std::string HVMiscKit::osName() {
  return OsVersions().name;
}

bool HVMiscKit::macosSandboxed() {
  const char* id = getenv("APP_SANDBOX_CONTAINER_ID");
  return id != nullptr && strcmp(id, HV_BUNDLE_IDENTIFIER) == 0;
}

std::string HVMiscKit::primaryMacAddress() {
  return HVDeviceFacts().primaryMac();
}

std::string HVMiscKit::harddiskSeriaID() {
  return HVDeviceFacts().diskSerial();
}

// ---- child programs ----

std::optional<std::string> HVMiscKit::launchPathArgs(const std::optional<std::string>& path,
                                                     const Args& args) {
  // Missing arguments and programs that cannot start give "", which is different from nullopt:
  // nullopt means the program ran but its output was not valid UTF-8.
  if (!path || !args) return std::string();
  HVProcessResult r = HVProcess::run(*path, *args);
  if (!r.started) {
    LogFailed(*path, r.error);
    return std::string();
  }
  return AsText(std::move(r.output));
}

bool HVMiscKit::launchAndWaitPathArgs(const std::optional<std::string>& path, const Args& args) {
  if (!path || !args) return false;
  const HVProcessResult r = HVProcess::run(*path, *args);
  if (!r.started) LogFailed(*path, r.error);
  return r.started && r.status == 0;
}

std::optional<std::string> HVMiscKit::launchPathArgsPipePathPipeArgsTrim(
    const std::optional<std::string>& path, const Args& args,
    const std::optional<std::string>& pipe_path, const Args& pipe_args, bool trim) {
  if (!path || !args || !pipe_path || !pipe_args) return std::string();
  HVProcessResult r = HVProcess::runPiped(*path, *args, *pipe_path, *pipe_args);
  if (!r.started) {
    LogFailed(*path + " | " + *pipe_path, r.error);
    return std::string();
  }
  std::optional<std::string> text = AsText(std::move(r.output));
  if (text && trim) text = hv_trim_space(*text);
  return text;
}

std::shared_ptr<HVProcessTask> HVMiscKit::launchPathArgsOutputHandler(
    const std::string& path, const std::vector<std::string>& args,
    std::function<void(std::optional<std::string>)> handler) {
  // Bytes of a character that the pipe split are kept for the next piece.
  auto pending = std::make_shared<std::string>();
  auto on_output = [pending, handler = std::move(handler)](std::optional<std::string> piece) {
    if (!handler) return;
    if (!piece) {
      // At end of stream, any held bytes are delivered before the single nullopt that marks the
      // end.
      if (!pending->empty()) handler(hv_utf16_to_utf8(hv_utf8_to_utf16(*pending)));
      handler(std::nullopt);
      return;
    }
    std::string bytes = *pending + *piece;
    size_t cut = bytes.size();
    // Back up over an incomplete sequence at the end (at most three bytes).
    for (size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
      const auto b = static_cast<unsigned char>(bytes[bytes.size() - k]);
      if ((b & 0xC0) == 0x80) continue;
      // Worked case: a piece ending in E4 B8 (the first two bytes of a three-byte character). At
      // k=1 the byte B8 is a continuation byte, so the loop goes on. At k=2 the byte E4 needs 3
      // bytes, which is more than 2, so cut moves back 2 and those bytes wait for the next piece.
      // A complete last character, or an ASCII byte, leaves cut at the end.
      const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (need > k) cut = bytes.size() - k;
      break;
    }
    *pending = bytes.substr(cut);
    bytes.resize(cut);
    if (!bytes.empty()) handler(hv_utf16_to_utf8(hv_utf8_to_utf16(bytes)));
  };
  int error = 0;
  auto task = HVProcess::launch(path, args, std::move(on_output), &error);
  if (!task) LogFailed(path, error);
  return task;
}

std::string HVMiscKit::quotePath(const std::string& text) {
  // text.front() and text.back() are only reached when a space was found, so the text is never
  // empty there.
  if (text.find(' ') == std::string::npos || text.front() == '\'' || text.back() == '"') {
    return text;
  }
  return "'" + text + "'";
}

// ---- application ----

std::string HVMiscKit::privateFolder() {
  const std::string base = DataHome();
  if (base.empty()) return "";
  const std::string folder = base + "/" + HV_BUNDLE_NAME;
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the path is reported as not a folder rather
  // than followed. A missing folder is created with mode 0700.
  if (lstat(folder.c_str(), &st) != 0) {
    if (!HVFile::MakeDirs(folder.c_str(), 0700)) {
      HVLog(1, "[debug][vpncli]%s: %s", folder.c_str(), strerror(errno));
    }
  } else if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    // Someone else's folder, or a link: we do not keep our files there.
    HVLog(1, "[debug][vpncli]%s is not a folder of this user", folder.c_str());
  } else if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
    HVLog(1, "[debug][vpncli]%s: %s", folder.c_str(), strerror(errno));
  }
  return folder;
}

std::string HVMiscKit::logFolder() {
  const std::string base = UserBase("XDG_STATE_HOME", "/.local/state");
  return base.empty() ? "" : base + "/" + HV_BUNDLE_NAME + "/";
}

std::string HVMiscKit::configPathFilename(const std::string& name) {
  return privateFolder() + "/" + name;
}

int HVMiscKit::compareNumeric(const std::string& a, const std::string& b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (isdigit(static_cast<unsigned char>(a[i])) && isdigit(static_cast<unsigned char>(b[j]))) {
      // Compare the two digit runs as numbers of any length: leading zeros aside, the longer
      // run is larger, else the first differing digit decides.
      size_t ie = i, je = j;
      while (ie < a.size() && isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
      while (je < b.size() && isdigit(static_cast<unsigned char>(b[je]))) ++je;
      size_t is = i, js = j;
      while (is + 1 < ie && a[is] == '0') ++is;
      while (js + 1 < je && b[js] == '0') ++js;
      // For "3.2.10" against "3.2.9", the runs 3 and 2 are equal. Then "10" against "9" has
      // lengths 2 and 1, so the result is 1.
      if (ie - is != je - js) return ie - is < je - js ? -1 : 1;
      if (const int c = a.compare(is, ie - is, b, js, je - js)) return c < 0 ? -1 : 1;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) {
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    }
    ++i;
    ++j;
  }
  // When one text is a prefix of the other, the longer one is greater: "1.2" against "1.2.0" gives
  // -1.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

int HVMiscKit::appVerionCompare(const std::optional<std::string>& version) {
  if (!version) return 1;
  return compareNumeric(HV_BUNDLE_VERSION, *version);
}

std::string HVMiscKit::buildTimeFromDateTime(const std::string& date, const std::string& time) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string joined = date + " " + time;
  char month[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  char tail = 0;
  // The trailing %c only matches when characters follow the seconds. Those extra characters make
  // the count 7, so exactly 6 accepts only a clean date and time.
  if (sscanf(joined.c_str(), "%3s %d %d %d:%d:%d%c", month, &day, &year, &hour, &minute, &second,
             &tail) != 6) {
    return joined;
  }
  int m = 0;
  while (m < 12 && strcmp(month, kMonths[m]) != 0) ++m;
  // Seconds may be 60 to allow a leap second. A month name outside the table, or any field out of
  // range, returns the joined input.
  if (m == 12 || day < 1 || day > 31 || year < 1 || year > 9999 || hour > 23 || minute > 59 ||
      second > 60 || hour < 0 || minute < 0 || second < 0) {
    return joined;
  }
  // Room for any int in each field, though the checks above keep it to 19 characters.
  char out[80];
  // "Feb  7 2022" with "10:18:34" gives "2022-02-07 10:18:34"; the month is the table index plus
  // one.
  snprintf(out, sizeof(out), "%04d-%02d-%02d %02d:%02d:%02d", year, m + 1, day, hour, minute,
           second);
  return out;
}

std::string HVMiscKit::getBuildTime() {
  return buildTimeFromDateTime(HV_BUILD_DATE, HV_BUILD_TIME);
}
