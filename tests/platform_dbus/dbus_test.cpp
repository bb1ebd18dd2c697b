// File URIs, and the session bus call where there is no bus.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/dbus/hv_dbus.h"

namespace {

// The cases expect `/` and the characters `~ _ - .` to pass through unchanged, and a space, `#`,
// `?`, `%` and each UTF-8 byte of a non-ASCII character to become `%XX` with upper-case hex.
TEST(DbusTest, FileUris) {
  struct Case {
    const char* path;
    const char* uri;
  } cases[] = {
      {"/home/u/.local/state/ostrelle/vpncore.log",
       "file:///home/u/.local/state/ostrelle/vpncore.log"},
      {"/tmp/a b/日志#1?.log", "file:///tmp/a%20b/%E6%97%A5%E5%BF%97%231%3F.log"},
      {"/x/%y~z_-.", "file:///x/%25y~z_-."},
  };
  for (const Case& c : cases) EXPECT_EQ(hv_file_uri(c.path), c.uri);
}

TEST(DbusTest, NoSessionBusIsAnErrorNotAWait) {
  const char* old = getenv("DBUS_SESSION_BUS_ADDRESS");
  // The value is copied because a later setenv may overwrite the string that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  // The pid keeps the path distinct for each test process, and a socket in a directory that does
  // not exist can never be reached.
  const std::string dead = "unix:path=/nonexistent/hv-" + std::to_string(getpid());
  setenv("DBUS_SESSION_BUS_ADDRESS", dead.c_str(), 1);
  std::string error;
  // The call must return false with an error when the bus is unreachable, rather than block
  // waiting for one.
  EXPECT_FALSE(HVSessionBus::showItems({"file:///tmp"}, "", &error));
  EXPECT_FALSE(error.empty());
  // The variable is restored, or unset if it was absent, so later tests in this process see the
  // original bus.
  if (old != nullptr) {
    setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace
