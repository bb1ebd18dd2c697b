#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// ---- what a starting child may run, and what it keeps ----

// Runs `body` in a forked copy of this process and returns what it answered; the copy talks
// only through the pipe and ends with _exit, so nothing of the test runner runs twice.
std::string InForkedCopy(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  const pid_t copy = fork();
  if (copy < 0) return "no fork";
  if (copy == 0) {
    close(fds[0]);
    const std::string answer = body();
    size_t off = 0;
    while (off < answer.size()) {
      const ssize_t n = write(fds[1], answer.data() + off, answer.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string answer;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.append(buf, size_t(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(copy, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) answer += " (the copy did not end well)";
  return answer;
}

// Runs of the handler in a process other than the one that installed it, counted in memory that
// a forked child shares too (a vfork child shares all of ours anyway).
std::atomic<int>* g_foreign_runs = nullptr;
pid_t g_handler_owner = 0;

void CountForeignRun(int) {
  if (getpid() != g_handler_owner) g_foreign_runs->fetch_add(1, std::memory_order_relaxed);
}

// A terminal or a logout signals the whole process group, children being started included:
// none of them may run our handler on the way to its program.
TEST(ProcessStart, AGroupSignalNeverRunsOurHandlerInAStartingChild) {
  const std::string answer = InForkedCopy([]() -> std::string {
    // A group of its own, so that only this copy, its sender and its children are signalled.
    if (setpgid(0, 0) != 0) return "no process group";
    void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return "no shared memory";
    g_foreign_runs = new (shared) std::atomic<int>(0);
    g_handler_owner = getpid();
    struct sigaction handled {};
    handled.sa_handler = CountForeignRun;
    handled.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &handled, nullptr);
    const pid_t sender = fork();
    if (sender < 0) return "no sender";
    if (sender == 0) {
      // Until it is killed, or its parent is gone.
      signal(SIGUSR1, SIG_IGN);
      while (getppid() == g_handler_owner) {
        kill(0, SIGUSR1);
        sched_yield();
      }
      _exit(0);
    }
    int not_started = 0;
    for (int i = 0; i < 500; ++i) {
      if (!HVProcess::run("/bin/true", {}).started) ++not_started;
    }
    kill(sender, SIGKILL);
    while (waitpid(sender, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::to_string(g_foreign_runs->load()) + " runs in a child, " +
           std::to_string(not_started) + " not started";
  });
  EXPECT_EQ(answer, "0 runs in a child, 0 not started");
}

// Installs a system call filter on the calling thread (and the children it starts): `checks`
// run with the call's number loaded and end in a verdict; false where no filter can be set.
bool Filter(std::vector<sock_filter> checks) {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#else
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  code.insert(code.end(), checks.begin(), checks.end());
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
#else
  (void)checks;
  return false;
#endif
}

// Each (system call, errno): the call fails with that errno.
bool RefuseCalls(const std::vector<std::pair<long, int>>& refused) {
  std::vector<sock_filter> checks;
  for (const auto& [nr, error] : refused) {
    checks.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(nr), 0, 1));
    checks.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | uint32_t(error)));
  }
  checks.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return Filter(checks);
}

// No new thread: clone3 is missing (the C library then makes threads with clone) and a clone
// that makes a thread fails as at the account's process limit.
bool RefuseThreads() {
  return Filter({
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(SYS_clone3), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | uint32_t(ENOSYS)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(SYS_clone), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, uint32_t(CLONE_THREAD), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | uint32_t(EAGAIN)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  });
}

// A system that refuses close_range (an old kernel, a sandbox's filter) must not let our
// descriptors reach the program: they are closed another way, or the start fails.
TEST(ProcessStart, DescriptorsAreClosedEvenWhereCloseRangeIsRefused) {
  struct Case {
    const char* what;
    std::vector<std::pair<long, int>> refused;
    int error;  // of the start; 0: started
  } cases[] = {
      {"close_range missing", {{SYS_close_range, ENOSYS}}, 0},
      {"close_range refused", {{SYS_close_range, EPERM}}, 0},
      {"nor can the folder be listed",
       {{SYS_close_range, EPERM}, {SYS_getdents64, EACCES}},
       EACCES},
  };
  constexpr int kOurs = 60;
  const int ours = fcntl(STDIN_FILENO, F_DUPFD, kOurs);  // inheritable
  ASSERT_EQ(ours, kOurs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HVProcessResult r;
    bool filtered = false;
    // A filter binds the thread that sets it and its children only.
    std::thread([&] {
      filtered = RefuseCalls(c.refused);
      if (filtered) {
        r = HVProcess::run("/bin/sh",
                           {"-c", "[ -e /proc/self/fd/" + std::to_string(kOurs) +
                                      " ] && echo open || echo closed"});
      }
    }).join();
    if (!filtered) GTEST_SKIP() << "no system call filter here";
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.started, c.error == 0);
    if (c.error == 0) {
      EXPECT_EQ(r.output, "closed\n");
    }
  }
  close(ours);
}

// A detached program is reaped by a thread of ours: when none can start, the program is not
// started either, so that it never stays behind as a zombie.
TEST(ProcessStart, ADetachedStartWithoutAReaperStartsNothing) {
  bool filtered = false;
  bool started = false;
  int error = 0;
  std::string thrown;
  std::thread([&] {
    filtered = RefuseThreads();
    if (!filtered) return;
    try {
      started = HVProcess::startDetached("/bin/true", {}, &error);
    } catch (const std::exception& e) {
      thrown = e.what();
    }
  }).join();
  if (!filtered) GTEST_SKIP() << "no system call filter here";
  EXPECT_EQ(thrown, "") << "the start threw, leaving its child unreaped";
  EXPECT_FALSE(started);
  EXPECT_EQ(error, EAGAIN);
}
