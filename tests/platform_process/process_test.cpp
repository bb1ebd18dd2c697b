#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime/hv_system.h"
#include "platform/process/hv_process.h"

namespace {

TEST(ProcessTest, ExitStatusOutputAndMissingProgram) {
  struct Case {
    const char* path;
    std::vector<std::string> args;
    bool started;
    int status;
    std::string output;
  } cases[] = {
      {"/bin/true", {}, true, 0, ""},
      {"/bin/false", {}, true, 1, ""},
      {"/usr/bin/printf", {"%s|%s", "a b", "$HOME;`x`"}, true, 0, "a b|$HOME;`x`"},  // no shell
      {"/no/such/program", {}, false, -1, ""},
      {"/etc/hostname", {}, false, -1, ""},  // not executable
  };
  for (const Case& c : cases) {
    const HVProcessResult r = HVProcess::run(c.path, c.args);
    EXPECT_EQ(r.started, c.started) << c.path;
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.output, c.output) << c.path;
    if (!c.started) {
      EXPECT_NE(r.error, 0) << c.path;
    }
  }
  EXPECT_EQ(HVProcess::run("/no/such/program", {}).error, ENOENT);
}

TEST(ProcessTest, PipedProgramsAndLargeOutput) {
  HVProcessResult r = HVProcess::runPiped("/usr/bin/printf", {"route\\nlink\\nroute 2\\n"},
                                          "/usr/bin/grep", {"route"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "route\nroute 2\n");

  // A megabyte through the pipe and back; the first program ends on SIGPIPE once the second
  // has read enough, even though we ignore SIGPIPE ourselves.
  r = HVProcess::runPiped("/usr/bin/yes", {"0123456789abcdef"}, "/usr/bin/head", {"-c", "1048576"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.size(), 1048576u);
  r = HVProcess::run("/usr/bin/head", {"-c", "3145728", "/dev/zero"});
  EXPECT_EQ(r.output.size(), 3145728u);

  r = HVProcess::runPiped("/no/such", {}, "/usr/bin/grep", {"x"});
  EXPECT_FALSE(r.started);
  r = HVProcess::runPiped("/usr/bin/yes", {}, "/no/such", {});
  EXPECT_FALSE(r.started);
}

TEST(ProcessTest, ChildSeesOnlyTheStandardDescriptors) {
  // An inheritable descriptor of ours must still not reach the child.
  const int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  const HVProcessResult r =
      HVProcess::run("/usr/bin/python3", {"-c",
                                          "import os\n"
                                          "def is_open(fd):\n"
                                          "    try:\n"
                                          "        os.fstat(fd)\n"
                                          "        return True\n"
                                          "    except OSError:\n"
                                          "        return False\n"
                                          "print([fd for fd in range(0, 1024) if is_open(fd)])"});
  close(leak);
  EXPECT_EQ(r.output, "[0, 1, 2]\n");
}

TEST(ProcessTest, StandardErrorCanBeCapturedBesideLargeOutput) {
  HVProcessOptions options;
  options.capture_stderr = true;
  // Both streams well past a pipe's buffer: neither may stall the other.
  const HVProcessResult r =
      HVProcess::run("/usr/bin/python3",
                     {"-c",
                      "import sys\nfor i in range(2000):\n  sys.stdout.write('o' * 100)\n  "
                      "sys.stderr.write('e' * 100)\n"},
                     options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, std::string(200000, 'o'));
  EXPECT_EQ(r.errors, std::string(200000, 'e'));
}

TEST(ProcessTest, StandardErrorCanJoinTheOutputInOrder) {
  HVProcessOptions options;
  options.merge_stderr = true;
  const HVProcessResult r =
      HVProcess::run("/bin/sh", {"-c", "echo one; echo two >&2; echo three; exit 3"}, options);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.output, "one\ntwo\nthree\n");
}

TEST(ProcessTest, EnvironmentCanBeReplaced) {
  HVProcessOptions options;
  options.environment = std::vector<std::string>{"HV_ONLY=1"};
  EXPECT_EQ(HVProcess::run("/usr/bin/env", {}, options).output, "HV_ONLY=1\n");
  options.environment = std::vector<std::string>{};
  EXPECT_EQ(HVProcess::run("/usr/bin/env", {}, options).output, "");
}

TEST(ProcessTest, LaunchHandsOutputOverAndEndsWithNone) {
  std::mutex mu;
  std::string seen;
  int ends = 0;
  auto task =
      HVProcess::launch("/usr/bin/seq", {"1", "20000"}, [&](std::optional<std::string> piece) {
        std::lock_guard<std::mutex> lock(mu);
        if (piece) {
          EXPECT_EQ(ends, 0);
          seen += *piece;
        } else {
          ++ends;
        }
      });
  ASSERT_TRUE(task);
  EXPECT_EQ(task->waitUntilExit(), 0);
  EXPECT_FALSE(task->isRunning());
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(seen, HVProcess::run("/usr/bin/seq", {"1", "20000"}).output);
}

TEST(ProcessTest, LaunchedProgramCanBeTerminated) {
  auto task = HVProcess::launch("/bin/sleep", {"30"}, nullptr);
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->isRunning());
  const auto start = std::chrono::steady_clock::now();
  task->terminate();
  EXPECT_EQ(task->waitUntilExit(), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  task->terminate();  // after the end: nothing happens

  int error = 0;
  EXPECT_EQ(HVProcess::launch("/no/such", {}, nullptr, &error), nullptr);
  EXPECT_EQ(error, ENOENT);
}

// The application raises its soft descriptor limit to the hard one; the programs it starts get
// the limit it started with (a program that uses select() fails on a descriptor above 1023,
// and some close every descriptor up to the soft limit), whichever way they are started.
TEST(ProcessTest, ChildrenGetTheDescriptorLimitTheProcessStartedWith) {
  uint64_t starting = 0;
  if (!HVSystem::StartingDescriptorLimit(&starting)) {
    // This run started with its soft limit at the hard one: start lower, as a desktop does.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 1024) GTEST_SKIP() << "a hard descriptor limit below 1024";
    limit.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    uint64_t soft = 0;
    uint64_t hard = 0;
    ASSERT_TRUE(HVSystem::RaiseDescriptorLimit(&soft, &hard));
    ASSERT_TRUE(HVSystem::StartingDescriptorLimit(&starting));
  }
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  ASSERT_GT(uint64_t(now.rlim_cur), starting);
  const std::string expected = std::to_string(starting) + "\n";
  const std::vector<std::string> tell = {"-c", "ulimit -Sn"};
  EXPECT_EQ(HVProcess::run("/bin/sh", tell).output, expected);
  EXPECT_EQ(HVProcess::runPiped("/bin/sh", tell, "/bin/cat", {}).output, expected);
  std::mutex mu;
  std::string launched;
  auto task = HVProcess::launch("/bin/sh", tell, [&](std::optional<std::string> piece) {
    std::lock_guard<std::mutex> lock(mu);
    if (piece) launched += *piece;
  });
  ASSERT_TRUE(task);
  task->waitUntilExit();
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(launched, expected);
  }
  char dir[] = "/tmp/hv_process_limit.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/limit";
  ASSERT_TRUE(HVProcess::startDetached(
      "/bin/sh", {"-c", "ulimit -Sn > \"$0.part\" && mv \"$0.part\" \"$0\"", file}));
  std::string detached;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (detached.empty() && std::chrono::steady_clock::now() < until) {
    std::ifstream in(file);
    detached.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (detached.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(detached, expected);
  std::filesystem::remove_all(dir);
  int error = 0;
  EXPECT_FALSE(HVProcess::startDetached("/no/such", {}, &error));
  EXPECT_EQ(error, ENOENT);
}

}  // namespace
