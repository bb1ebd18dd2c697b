#pragma once
// Runs one test of this binary again inside keyring_session.sh: a private session bus with an
// unlocked keyring, so that the real Secret Service is exercised without the user's own.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/hv_test_process.h"

namespace hvtest {

// Set in the process that runs inside the session.
inline bool InKeyringSession() {
  return getenv("HV_IN_KEYRING_SESSION") != nullptr;
}

// filter names the one test to run there; it must pass, not skip. Fails when a tool is missing.
// env: more variables for the run (NAME=value; HV_KEYRING_SECOND_LOCKED=1 adds a second keyring
// that stays locked, see keyring_session.sh).
inline void RunInKeyringSession(const std::string& filter,
                                const std::vector<std::string>& env = {}) {
  HV_ASSERT_PROGRAMS("dbus-run-session", "gnome-keyring-daemon", "secret-tool");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string script = std::string(HV_SOURCE_DIR) + "/tests/support/keyring_session.sh";
  // GLib and libsecret keep objects for the life of the process; the sanitizer is told so.
  const std::string suppressions =
      "LSAN_OPTIONS=suppressions=" + std::string(HV_SOURCE_DIR) + "/tests/support/lsan_glib.supp";
  std::vector<std::string> argv = {"env", "HV_IN_KEYRING_SESSION=1", suppressions};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {"sh", script, self, "--gtest_filter=" + filter});
  const ProcessResult r = RunProcess(argv, {}, Stderr::kMerge);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
}

}  // namespace hvtest
