#pragma once
// Outside programs in tests (openssl, python3, curl, dig, ...): run one from an argv vector with
// no shell, feed it text, capture what it prints, and wait on a condition without fixed sleeps.
// Header only: every test binary may include it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace hvtest {

// Where a program's standard error goes.
enum class Stderr {
  kInherit,  // the test's own stderr (shows in the test log)
  kDiscard,  // /dev/null
  kCapture,  // ProcessResult::err
  kMerge,    // ProcessResult::out, interleaved with stdout
};

struct ProcessResult {
  int status = -1;  // exit code; -1 when it could not start or died of a signal
  std::string out;
  std::string err;
};

namespace detail {

// Anonymous in-memory files stand in for pipes: no deadlock between feeding stdin and draining
// stdout, no SIGPIPE, and nothing leaks into programs other threads start (close-on-exec).
inline int MemFile(std::string_view content) {
  const int fd = memfd_create("hvtest", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t off = 0;
  while (off < content.size()) {
    const ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    off += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

inline std::string Slurp(int fd) {
  std::string text;
  if (fd < 0) return text;
  lseek(fd, 0, SEEK_SET);
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

inline std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

inline int ExitCode(int wstatus) {
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

}  // namespace detail

// Runs argv (argv[0] looked up in PATH) to its end with input as its standard input.
inline ProcessResult RunProcess(const std::vector<std::string>& args, std::string_view input = {},
                                Stderr err = Stderr::kInherit) {
  ProcessResult result;
  if (args.empty()) return result;
  const int in_fd = detail::MemFile(input);
  const int out_fd = detail::MemFile({});
  const int err_fd = err == Stderr::kCapture ? detail::MemFile({}) : -1;
  if (in_fd < 0 || out_fd < 0 || (err == Stderr::kCapture && err_fd < 0)) {
    for (int fd : {in_fd, out_fd, err_fd}) {
      if (fd >= 0) close(fd);
    }
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (err == Stderr::kDiscard) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  } else if (err == Stderr::kCapture) {
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  } else if (err == Stderr::kMerge) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDERR_FILENO);
  }
  std::vector<char*> argv = detail::Argv(args);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) {
    int wstatus = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &wstatus, 0)) < 0 && errno == EINTR) {
    }
    if (waited == pid) result.status = detail::ExitCode(wstatus);
    result.out = detail::Slurp(out_fd);
    result.err = detail::Slurp(err_fd);
  }
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) close(fd);
  }
  return result;
}

// The exit status of argv (-1 when it could not start); its stdout in out when given.
inline int Run(const std::vector<std::string>& args, std::string* out = nullptr,
               Stderr err = Stderr::kInherit, std::string_view input = {}) {
  ProcessResult r = RunProcess(args, input, err);
  if (out != nullptr) *out = std::move(r.out);
  return r.status;
}

// What argv printed on its standard output (its exit status does not matter here).
inline std::string RunOutput(const std::vector<std::string>& args) {
  return RunProcess(args).out;
}

// The exit status of argv (-1 when it could not start), with everything it prints thrown away.
inline int RunQuiet(const std::vector<std::string>& args) {
  return RunProcess(args, {}, Stderr::kDiscard).status;
}

// Whether name is an executable file in one of the PATH folders (or a path that is one).
inline bool HaveProgram(std::string_view name) {
  if (name.empty()) return false;
  if (name.find('/') != std::string_view::npos) {
    return access(std::string(name).c_str(), X_OK) == 0;
  }
  const char* env = getenv("PATH");
  std::string_view path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string file = dir + "/" + std::string(name);
    struct stat st {};
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) {
      return true;
    }
    if (colon == std::string_view::npos) return false;
    path.remove_prefix(colon + 1);
  }
}

// Those of names that HaveProgram does not find, joined by ", " (empty when all are there).
inline std::string MissingPrograms(std::initializer_list<std::string_view> names) {
  std::string missing;
  for (std::string_view name : names) {
    if (HaveProgram(name)) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  return missing;
}

// Checks cond every interval_ms until it holds (true) or timeout_ms pass (false).
inline bool WaitFor(const std::function<bool()>& cond, int timeout_ms = 5000, int interval_ms = 5) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
  return true;
}

// Waits up to timeout_ms until the calling thread's network namespace takes packets to an IPv6
// address (written as ip prints it) as its own (true). The kernel puts the address's local
// route in a moment after the address is added, once it has left its tentative state, and
// until then drops packets to it.
inline bool WaitForLocalIPv6(const std::string& address, int timeout_ms = 10000) {
  return WaitFor(
      [&] {
        std::string out;
        Run({"ip", "-6", "route", "show", "table", "local", address}, &out);
        return out.find("local " + address + " ") != std::string::npos;
      },
      timeout_ms, 10);
}

// What fd gives up to its first line end, within timeout_ms (less when the writer closes it or
// time runs out; what came in the same read after the line end too): a started program's first
// line, where it says where it listens.
inline std::string ReadFirstLine(int fd, int timeout_ms) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 200) <= 0) continue;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  return text;
}

// A program left running in the background; the pid, or -1. Its stdout goes to a pipe whose
// reading end lands in *out_fd (close-on-exec), else to /dev/null; its stdin comes from a pipe
// whose writing end lands in *in_fd, else it shares ours. own_group puts it in a process group
// of its own, out of reach of signals meant for the test's group.
inline pid_t Spawn(const std::vector<std::string>& args, int* out_fd = nullptr,
                   Stderr err = Stderr::kInherit, int* in_fd = nullptr, bool own_group = false) {
  if (args.empty()) return -1;
  int out[2] = {-1, -1};
  int in[2] = {-1, -1};
  if (out_fd != nullptr && pipe2(out, O_CLOEXEC) != 0) return -1;
  if (in_fd != nullptr && pipe2(in, O_CLOEXEC) != 0) {
    if (out[0] >= 0) {
      close(out[0]);
      close(out[1]);
    }
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd != nullptr) posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  if (out_fd != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (err == Stderr::kDiscard || (err == Stderr::kMerge && out_fd == nullptr)) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  } else if (err == Stderr::kMerge) {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  std::vector<char*> argv = detail::Argv(args);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (out[1] >= 0) close(out[1]);
  if (in[0] >= 0) close(in[0]);
  if (rc != 0) {
    if (out[0] >= 0) close(out[0]);
    if (in[1] >= 0) close(in[1]);
    return -1;
  }
  if (out_fd != nullptr) *out_fd = out[0];
  if (in_fd != nullptr) *in_fd = in[1];
  return pid;
}

// Asks pid to end (SIGTERM), kills it when it is still there after grace_ms, and reaps it.
inline void Stop(pid_t pid, int grace_ms = 3000) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int st = 0;
  if (!WaitFor([&] { return waitpid(pid, &st, WNOHANG) == pid; }, grace_ms)) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
}

// The whole file ("" when it cannot be read).
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file with data; false when it could not be written whole.
inline bool WriteFile(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  return static_cast<bool>(out);
}

}  // namespace hvtest

// Fails the calling test, naming what it could not find, when one of the programs is not on
// PATH: each comes with scripts/install-deps.sh or the base system, so a run without it must not
// pass by skipping what it checks. Returns from the calling function, as ASSERT_* does.
#define HV_ASSERT_PROGRAMS(...)                                                               \
  do {                                                                                        \
    const std::string hv_missing_programs_ = ::hvtest::MissingPrograms({__VA_ARGS__});        \
    if (!hv_missing_programs_.empty()) {                                                      \
      const char* hv_path_ = getenv("PATH");                                                  \
      GTEST_FAIL() << "not found on PATH: " << hv_missing_programs_                           \
                   << " (scripts/install-deps.sh installs what the tests need; root's PATH "  \
                   << "also needs /usr/sbin and /sbin). PATH=" << (hv_path_ ? hv_path_ : ""); \
    }                                                                                         \
  } while (0)
