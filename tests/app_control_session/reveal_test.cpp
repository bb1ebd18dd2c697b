// The log file shown in the file manager: a recording FileManager1 on a private session bus.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/control/session/hvx_halvar.h"
#include "client/facade/hv_lib_halvar.h"
#include "platform/dbus/hv_dbus.h"
#include "tests/support/hv_client_core.h"
#include "tests/support/hv_recording_file_manager.h"
#include "tests/support/hv_test_process.h"

namespace {

// Runs inside dbus-run-session only (see RevealIntegration below).
class RevealSessionIntegration : public hvtest::ClientCoreTest {};

// Needs the private session bus that RevealIntegration starts; run in any other way, it skips.
TEST_F(RevealSessionIntegration, FlushedLogShownOnceAndNothingOnAnError) {
  if (getenv("HV_IN_BUS_SESSION") == nullptr) GTEST_SKIP() << "runs inside a bus session";
  hvtest::RecordingFileManager manager;
  ASSERT_TRUE(manager.ok());
  // A space in the state folder lets the test check that the reported file URI percent-encodes it
  // as "state%20dir".
  setenv("XDG_STATE_HOME", (scratch_ + "/state dir").c_str(), 1);
  HVLibHalvar::setSystemInfo();  // the core's log file goes there
  const auto reply = HVXHalvar::flushLogging();
  ASSERT_TRUE(reply.has_value());
  const std::string path = hv_json_get_str(*reply, "filepath");
  ASSERT_FALSE(path.empty());
  // Showing a good flush reply must make exactly one file manager call, carrying just the flushed
  // path's file URI.
  EXPECT_TRUE(HVXHalvar::showLogFileForFlushReply(reply));
  auto calls = manager.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].uris, std::vector<std::string>{hv_file_uri(path)});
  EXPECT_NE(calls[0].uris[0].find("state%20dir"), std::string::npos) << calls[0].uris[0];

  // A failed flush shows nothing; a reply without a path shows the log folder's file.
  EXPECT_FALSE(HVXHalvar::showLogFileForFlushReply(HVJSON::parse(R"({"_errcode": 5})")));
  EXPECT_FALSE(HVXHalvar::showLogFileForFlushReply(std::nullopt));
  EXPECT_EQ(manager.Calls().size(), 1u);
  // An "_errcode" given as the text "0" counts as success, and with no filepath the file shown is
  // vpncore.log in the state folder's ostrelle directory.
  EXPECT_TRUE(HVXHalvar::showLogFileForFlushReply(HVJSON::parse(R"({"_errcode": "0"})")));
  calls = manager.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].uris[0], hv_file_uri(scratch_ + "/state dir/ostrelle/vpncore.log"));
  // Restored so later tests in this process do not see the scratch state folder.
  unsetenv("XDG_STATE_HOME");
}

// Reruns this same binary under dbus-run-session with HV_IN_BUS_SESSION set, filtered to the inner
// test, and passes only when that single test passed.
TEST(RevealIntegration, RecordingFileManagerOnAPrivateBus) {
  HV_ASSERT_PROGRAMS("dbus-run-session");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const hvtest::ProcessResult r =
      hvtest::RunProcess({"env", "HV_IN_BUS_SESSION=1", "dbus-run-session", "--", self,
                          "--gtest_filter=RevealSessionIntegration.*"},
                         {}, hvtest::Stderr::kMerge);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  // A skip inside would still exit 0 and could print a pass line, so a skip is rejected
  // separately.
  EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
}

}  // namespace
