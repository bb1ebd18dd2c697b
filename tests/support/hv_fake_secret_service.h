#pragma once
// A slow or locked keyring for tests: a dbus-daemon of the test's own on which
// fake_secret_service.py owns org.freedesktop.secrets. It holds every call, answering them
// delay_ms after the first one came (none: never, a prompt nobody answers), or answers at once;
// a locked one ends every unlock prompt dismissed until unlockByUser(), and with hide_locked its
// searches find nothing while it is locked; with no_default it has no collection until a client
// makes one through a prompt the user accepts. It counts the prompts clients ask it to show. What
// it stores is read back through secret().

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sstream>
#include "tests/support/hv_test_process.h"

namespace hvtest {

class FakeSecretService {
 public:
  struct Options {
    enum class Answer { kAtOnce, kLate, kNever };
    Answer answer = Answer::kAtOnce;
    int delay_ms = 0;  // kLate
    bool locked = false;
    // While locked, searches answer two empty lists (the items are hidden, not shown locked).
    bool hide_locked = false;
    // No collection at all until a client creates one through a prompt the user accepts.
    bool no_default = false;
    // Items there from the start: service, account, secret.
    std::vector<std::array<std::string, 3>> items;
  };
  // Holds every call: answered delay_ms after the first came, or never.
  explicit FakeSecretService(std::optional<int> delay_ms)
      : FakeSecretService(Options{delay_ms ? Options::Answer::kLate : Options::Answer::kNever,
                                  delay_ms.value_or(0),
                                  false,
                                  false,
                                  false,
                                  {}}) {}
  explicit FakeSecretService(const Options& options) {
    // Debian's D-Bus bindings belong to the system's python3.
    error_ = MissingPrograms({"dbus-daemon", "dbus-send", "/usr/bin/python3"});
    if (!error_.empty()) {
      error_ = "not found on PATH: " + error_ + " (scripts/install-deps.sh installs them)";
      return;
    }
    if (RunQuiet({"/usr/bin/python3", "-c", "import dbus, gi"}) != 0) {
      error_ =
          "/usr/bin/python3 has no dbus or gi module (python3-dbus, python3-gi: "
          "scripts/install-deps.sh installs them)";
      return;
    }
    error_ = "the stand-in Secret Service did not start";
    char templ[] = "/tmp/hv_fake_secrets_XXXXXX";
    if (mkdtemp(templ) == nullptr) return;
    dir_ = templ;
    int out = -1;
    daemon_ = Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                    &out, Stderr::kDiscard);
    if (daemon_ < 0) return;
    address_ = ReadLine(out);
    close(out);
    if (address_.empty()) return;
    std::vector<std::string> argv = {
        "/usr/bin/python3", std::string(HV_SOURCE_DIR) + "/tests/support/fake_secret_service.py",
        "--address",        address_,
        "--dump",           DumpPath()};
    if (options.answer == Options::Answer::kLate) {
      argv.push_back("--delay-ms");
      argv.push_back(std::to_string(options.delay_ms));
    } else if (options.answer == Options::Answer::kNever) {
      argv.push_back("--stall");
    }
    if (options.locked) argv.push_back("--locked");
    if (options.hide_locked) argv.push_back("--hide-locked");
    if (options.no_default) argv.push_back("--no-default");
    if (!options.items.empty()) {
      std::string seed;
      for (const auto& [service, account, secret] : options.items) {
        seed += service + "\t" + account + "\t" + Hex(secret) + "\n";
      }
      if (!WriteFile(SeedPath(), seed)) return;
      argv.push_back("--seed");
      argv.push_back(SeedPath());
    }
    service_ = Spawn(argv, &out, Stderr::kInherit);
    if (service_ < 0) return;
    ok_ = ReadLine(out) == "ready";
    close(out);
    if (ok_) error_.clear();
  }
  ~FakeSecretService() {
    if (service_ > 0) Stop(service_);
    if (daemon_ > 0) Stop(daemon_);
    if (!dir_.empty()) {
      unlink(DumpPath().c_str());
      unlink(SeedPath().c_str());
      rmdir(dir_.c_str());
    }
  }
  FakeSecretService(const FakeSecretService&) = delete;
  FakeSecretService& operator=(const FakeSecretService&) = delete;

  // False when a tool is missing or the service did not start; error() says which.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // The bus to hand to a client as DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  // The user unlocks the keyring (as in its own window): the next calls are served.
  bool unlockByUser() const { return UnlockByUser(address_); }
  static bool UnlockByUser(const std::string& address) { return Control(address, "UnlockByUser"); }
  // The keyring locks again.
  static bool LockByUser(const std::string& address) { return Control(address, "LockByUser"); }
  // The keyring unlocks just after the next search has been answered (as the user may do
  // while a client reads).
  static bool UnlockAfterNextSearchByUser(const std::string& address) {
    return Control(address, "UnlockAfterNextSearchByUser");
  }
  // From now on an unlock prompt is answered with the password: it unlocks the keyring.
  static bool AcceptPromptsByUser(const std::string& address) {
    return Control(address, "AcceptPromptsByUser");
  }
  // How many prompts clients have asked to show so far; -1 when it could not be asked.
  static int PromptsShown(const std::string& address) {
    std::string out;
    if (!Control(address, "PromptsShown", &out)) return -1;
    const size_t at = out.find("uint32 ");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 7);
  }
  // The secret of the item with these attributes, none when there is none.
  std::optional<std::string> secret(const std::string& service, const std::string& account) const {
    std::istringstream lines(ReadFile(DumpPath()));
    std::string line;
    while (std::getline(lines, line)) {
      const size_t a = line.find('\t');
      const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
      if (b == std::string::npos) continue;
      if (line.compare(0, a, service) != 0 || line.substr(a + 1, b - a - 1) != account) continue;
      std::string out;
      for (size_t i = b + 1; i + 1 < line.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
      }
      return out;
    }
    return std::nullopt;
  }

 private:
  static bool Control(const std::string& address, const std::string& method,
                      std::string* out = nullptr) {
    return Run({"dbus-send", "--bus=" + address, "--print-reply", "--dest=org.freedesktop.secrets",
                "/org/freedesktop/secrets", "org.ostrelle.FakeSecrets." + method},
               out, Stderr::kInherit) == 0;
  }
  std::string DumpPath() const { return dir_ + "/items.json"; }
  std::string SeedPath() const { return dir_ + "/seed"; }
  static std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
    return out;
  }
  static std::string ReadLine(int fd) {
    std::string line;
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  bool ok_ = false;
  std::string error_;
  std::string dir_;
  std::string address_;
  pid_t daemon_ = -1;
  pid_t service_ = -1;
};

// Set in the process that runs with a fake as its session bus's Secret Service.
inline bool OnFakeSecretService() {
  return getenv("HV_ON_FAKE_SECRETS") != nullptr;
}

// Runs one test of this binary again with fake's bus as the session bus (libsecret keeps its
// first bus for the life of a process); it must pass, not skip. Unless env names one, the run
// gets a settings folder of its own (XDG_CONFIG_HOME), removed afterwards: what a record keeps
// there (an old record file, its removals) never reaches another test run at the same time.
// env: more variables for the run (NAME=value).
inline void RunOnFakeSecretService(const FakeSecretService& fake, const std::string& filter,
                                   const std::vector<std::string>& env = {}) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // GLib and libsecret keep objects for the life of the process; the sanitizer is told so.
  const std::string suppressions =
      "LSAN_OPTIONS=suppressions=" + std::string(HV_SOURCE_DIR) + "/tests/support/lsan_glib.supp";
  std::vector<std::string> argv = {"env", "HV_ON_FAKE_SECRETS=1",
                                   "DBUS_SESSION_BUS_ADDRESS=" + fake.address(), suppressions};
  argv.insert(argv.end(), env.begin(), env.end());
  std::string config;
  if (std::none_of(env.begin(), env.end(),
                   [](const std::string& e) { return e.rfind("XDG_CONFIG_HOME=", 0) == 0; })) {
    char templ[] = "/tmp/hv_fake_secrets_config_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    config = templ;
    argv.push_back("XDG_CONFIG_HOME=" + config);
  }
  argv.push_back(self);
  argv.push_back("--gtest_filter=" + filter);
  const ProcessResult r = RunProcess(argv, {}, Stderr::kMerge);
  if (!config.empty()) std::filesystem::remove_all(config);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
}

}  // namespace hvtest
