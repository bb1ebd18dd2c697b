#pragma once
// The prefix the test installer was built for, shared by the installation tests of several test
// binaries: one test at a time owns it, through a lock file beside it.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace hvtest {

inline std::filesystem::path EggPrefix() {
  return std::filesystem::path(hv_test_egg_prefix);
}

// Waits for the prefix (the lock stays held through *lock until the caller closes it) and leaves
// it with empty libexec/ and helper/ folders, all owned by root and 0755, as the installer wants.
inline void ClaimEggPrefix(int* lock) {
  namespace fs = std::filesystem;
  const fs::path prefix = EggPrefix();
  fs::create_directories(prefix);
  // Every account passes through the folders above it, whatever this process's umask.
  for (const fs::path& up : {prefix.parent_path(), prefix.parent_path().parent_path()}) {
    ASSERT_EQ(chmod(up.c_str(), 0755), 0) << up;
  }
  *lock = open((prefix.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(*lock, 0);
  ASSERT_EQ(flock(*lock, LOCK_EX), 0);
  fs::remove_all(prefix / "libexec");
  fs::remove_all(prefix / "helper");
  for (const fs::path& d : {prefix, prefix / "libexec", prefix / "helper"}) {
    fs::create_directories(d);
    ASSERT_EQ(chown(d.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(d.c_str(), 0755), 0);
  }
}

}  // namespace hvtest
