#include "platform/process/hv_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/runtime/hv_system.h"

extern char** environ;

namespace {

// Owns a descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool MakePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

std::vector<char*> Argv(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// What a child does between vfork and exec, all of it prepared before: the child shares our
// memory and may only make system calls until it runs the program, writing nothing of ours.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int in_fd = -1;  // -1: /dev/null
  int out_fd = -1;
  int err_fd = -1;  // -1: as options say (ours, the output, or /dev/null)
  bool err_to_out = false;
  bool err_to_null = false;
  bool new_session = false;
  bool restore_limit = false;
  rlimit limit{};
  int report_fd = -1;  // the errno of a failed start is written here
};

// Puts fd (or /dev/null opened with flags) at target; 0 or an errno value.
int PutAt(int fd, int target, int null_flags) {
  if (fd < 0) {
    fd = open("/dev/null", null_flags);
    if (fd < 0) return errno;
    if (fd == target) return 0;
    const int rc = dup2(fd, target) < 0 ? errno : 0;
    close(fd);
    return rc;
  }
  if (fd == target) return fcntl(fd, F_SETFD, 0) < 0 ? errno : 0;
  return dup2(fd, target) < 0 ? errno : 0;
}

// Closes every descriptor above the standard three but `keep` and the listing's own, as the
// descriptor folder lists them: where close_range is missing or a filter refuses it. System
// calls only, into a buffer on the stack (this runs in a vfork child). 0 or an errno value.
int CloseByListing(int keep) {
  const int dir =
      int(syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir < 0) return errno;
  int err = 0;
  alignas(dirent64) char buf[4096];
  for (;;) {
    const long got = syscall(SYS_getdents64, dir, buf, sizeof(buf));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) err = errno;
    if (got <= 0) break;
    // The folder lists by descriptor number, so closing what was listed skips nothing after.
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
      at += entry->d_reclen;
      int fd = 0;
      const char* c = entry->d_name;
      for (; *c >= '0' && *c <= '9' && fd < (INT32_MAX - 9) / 10; ++c) fd = fd * 10 + (*c - '0');
      if (*c != '\0' || c == entry->d_name) continue;  // "." and ".."
      if (fd > STDERR_FILENO && fd != dir && fd != keep) syscall(SYS_close, fd);
    }
  }
  syscall(SYS_close, dir);
  return err;
}

// Closes every descriptor above the standard three but `keep`; 0 or an errno value.
int CloseAllBut(int keep) {
  bool closed = true;
  if (keep > STDERR_FILENO + 1)
    closed = syscall(SYS_close_range, unsigned(STDERR_FILENO + 1), unsigned(keep - 1), 0u) == 0;
  if (closed) closed = syscall(SYS_close_range, unsigned(keep + 1), ~0u, 0u) == 0;
  return closed ? 0 : CloseByListing(keep);
}

// Signal actions and masks go to the kernel directly: a runtime that wraps the C library's
// calls may record them in memory the vfork child shares with us. Linux's 64-signal set.
constexpr unsigned kSignals = 64;
constexpr size_t kSignalSetBytes = kSignals / 8;

// The kernel's signal action; its handler comes first, and a zeroed action is the default one.
struct KernelSigaction {
  uintptr_t handler = 0;
  uintptr_t rest[3] = {};
};

void SetSignalMask(uint64_t mask, uint64_t* old) {
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, old, kSignalSetBytes);
}

// Every signal with a handler of ours goes back to its default action, as an exec would do;
// ignored ones stay ignored, but SIGPIPE, which we ignore (an ignored signal stays ignored
// across exec, so a piped child would never die of it).
void DefaultHandledSignals() {
  for (unsigned sig = 1; sig <= kSignals; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction action;
    if (syscall(SYS_rt_sigaction, sig, nullptr, &action, kSignalSetBytes) != 0) continue;
    const bool handled = action.handler != reinterpret_cast<uintptr_t>(SIG_DFL) &&
                         action.handler != reinterpret_cast<uintptr_t>(SIG_IGN);
    if (!handled && sig != SIGPIPE) continue;
    const KernelSigaction dfl;
    syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kSignalSetBytes);
  }
}

[[noreturn]] void RunChild(const ChildPlan& plan) {
  int err = PutAt(plan.in_fd, STDIN_FILENO, O_RDONLY);
  if (err == 0) err = PutAt(plan.out_fd, STDOUT_FILENO, O_WRONLY);
  if (err == 0 && plan.err_fd >= 0) err = PutAt(plan.err_fd, STDERR_FILENO, O_WRONLY);
  if (err == 0 && plan.err_to_out) err = PutAt(STDOUT_FILENO, STDERR_FILENO, O_WRONLY);
  if (err == 0 && plan.err_to_null) err = PutAt(-1, STDERR_FILENO, O_WRONLY);
  // Nothing of ours beyond the three standard descriptors reaches the program, or it does not
  // start; the report pipe closes itself when the program starts.
  if (err == 0) err = CloseAllBut(plan.report_fd);
  if (err == 0 && plan.new_session && setsid() < 0) err = errno;
  if (err == 0 && plan.restore_limit && setrlimit(RLIMIT_NOFILE, &plan.limit) != 0) err = errno;
  if (err == 0) {
    // All signals are still blocked: none of our handlers may run here, on our memory, so each
    // goes back to its default before the program gets no signal blocked.
    DefaultHandledSignals();
    SetSignalMask(0, nullptr);
    execve(plan.path, plan.argv, plan.envp);
    err = errno;
  }
  ssize_t wrote;
  do {
    wrote = write(plan.report_fd, &err, sizeof(err));
  } while (wrote < 0 && errno == EINTR);
  _exit(127);
}

// Starts path with in_fd as standard input (-1: /dev/null) and out_fd as standard output.
// Returns 0 or an errno value. The child gets back the descriptor limit the process started
// with, when it was raised since.
int Spawn(const std::string& path, const std::vector<std::string>& args, int in_fd, int out_fd,
          const HVProcessOptions& options, pid_t* pid, int err_fd = -1, bool new_session = false) {
  std::vector<char*> argv = Argv(path, args);
  std::vector<char*> envp;
  if (options.environment) {
    for (const std::string& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  Fd report_read, report_write;
  if (!MakePipe(report_read, report_write)) return errno;
  // Above the standard descriptors, which the child's own set-up overwrites.
  if (report_write.get() <= STDERR_FILENO) {
    const int moved = fcntl(report_write.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return errno;
    report_write = Fd(moved);
  }
  ChildPlan plan;
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = options.environment ? envp.data() : environ;
  plan.in_fd = in_fd;
  plan.out_fd = out_fd;
  plan.err_fd = err_fd;
  plan.err_to_out = err_fd < 0 && options.merge_stderr;
  plan.err_to_null = err_fd < 0 && !options.merge_stderr && options.quiet_stderr;
  plan.new_session = new_session;
  plan.report_fd = report_write.get();
  uint64_t starting = 0;
  if (HVSystem::StartingDescriptorLimit(&starting) && getrlimit(RLIMIT_NOFILE, &plan.limit) == 0) {
    plan.restore_limit = true;
    plan.limit.rlim_cur = std::min<rlim_t>(rlim_t(starting), plan.limit.rlim_max);
  }
  // No handler of ours may run in the child before it is a program of its own: every signal
  // waits until the child has put the handlers back to default. Blocked through the C library
  // first, so that a runtime that defers signals runs those it took already here, in us; then
  // the C library's own signals, which it never blocks, too.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  SetSignalMask(~uint64_t(0), nullptr);
  // vfork: the child borrows our memory until it runs the program (we wait meanwhile), so a
  // start costs no copy of the process's page tables, however large the process.
  const pid_t child = vfork();
  if (child == 0) RunChild(plan);
  const int fork_error = child < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) return fork_error;
  report_write.reset();
  int err = 0;
  ssize_t got;
  do {
    got = read(report_read.get(), &err, sizeof(err));
  } while (got < 0 && errno == EINTR);
  if (got == ssize_t(sizeof(err))) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err != 0 ? err : EINVAL;
  }
  *pid = child;
  return 0;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads both pipes to their ends, whichever has data, so neither fills up.
void ReadBoth(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
}

int Reap(pid_t pid) {
  int wstatus = 0;
  pid_t got;
  while ((got = waitpid(pid, &wstatus, 0)) < 0 && errno == EINTR) {
  }
  if (got != pid || !WIFEXITED(wstatus)) return -1;
  return WEXITSTATUS(wstatus);
}

}  // namespace

HVProcessResult HVProcess::run(const std::string& path, const std::vector<std::string>& args,
                               const HVProcessOptions& options) {
  HVProcessResult result;
  Fd out_read, out_write;
  if (!MakePipe(out_read, out_write)) {
    result.error = errno;
    return result;
  }
  Fd err_read, err_write;
  if (options.capture_stderr && !MakePipe(err_read, err_write)) {
    result.error = errno;
    return result;
  }
  pid_t pid = -1;
  result.error = Spawn(path, args, -1, out_write.get(), options, &pid, err_write.get());
  out_write.reset();
  err_write.reset();
  if (result.error != 0) return result;
  result.started = true;
  if (options.capture_stderr) {
    ReadBoth(out_read.get(), err_read.get(), result.output, result.errors);
  } else {
    result.output = ReadAll(out_read.get());
  }
  result.status = Reap(pid);
  return result;
}

HVProcessResult HVProcess::runPiped(const std::string& path1, const std::vector<std::string>& args1,
                                    const std::string& path2, const std::vector<std::string>& args2,
                                    const HVProcessOptions& options) {
  HVProcessResult result;
  Fd link_read, link_write, out_read, out_write;
  if (!MakePipe(link_read, link_write) || !MakePipe(out_read, out_write)) {
    result.error = errno;
    return result;
  }
  pid_t first = -1;
  result.error = Spawn(path1, args1, -1, link_write.get(), options, &first);
  link_write.reset();
  if (result.error != 0) return result;
  pid_t second = -1;
  result.error = Spawn(path2, args2, link_read.get(), out_write.get(), options, &second);
  link_read.reset();
  out_write.reset();
  if (result.error != 0) {
    // With the pipe's reading end gone the first program ends on its next write.
    Reap(first);
    return result;
  }
  result.started = true;
  result.output = ReadAll(out_read.get());
  Reap(first);
  result.status = Reap(second);
  return result;
}

// ---- output-handler form ----

struct HVProcessTask::Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int status = -1;
};

HVProcessTask::~HVProcessTask() = default;

int HVProcessTask::waitUntilExit() {
  std::unique_lock<std::mutex> lock(shared_->mu);
  shared_->cv.wait(lock, [this] { return shared_->done; });
  return shared_->status;
}

void HVProcessTask::terminate() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  // Not yet reaped, so the pid still names our child.
  if (!shared_->done) kill(pid_, SIGTERM);
}

std::shared_ptr<HVProcessTask> HVProcess::launch(
    const std::string& path, const std::vector<std::string>& args,
    std::function<void(std::optional<std::string>)> on_output, int* error,
    const HVProcessOptions& options) {
  Fd out_read, out_write;
  if (!MakePipe(out_read, out_write)) {
    if (error != nullptr) *error = errno;
    return nullptr;
  }
  auto task = std::shared_ptr<HVProcessTask>(new HVProcessTask());
  task->shared_ = std::make_shared<HVProcessTask::Shared>();
  const int rc = Spawn(path, args, -1, out_write.get(), options, &task->pid_);
  out_write.reset();
  if (error != nullptr) *error = rc;
  if (rc != 0) return nullptr;
  // The reader holds the task weakly and the shared state strongly: dropping the task does not
  // stop the reading or the reaping.
  std::thread([fd = out_read.release(), pid = task->pid_, shared = task->shared_,
               weak = std::weak_ptr<HVProcessTask>(task), on_output = std::move(on_output)] {
    Fd in(fd);
    char buf[16384];
    for (;;) {
      const ssize_t n = read(in.get(), buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (on_output) on_output(std::string(buf, static_cast<size_t>(n)));
    }
    if (on_output) on_output(std::nullopt);
    // Wait for the exit without reaping, then reap under the lock: terminate() never signals
    // a pid that has been reaped and perhaps reused.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->status = Reap(pid);
    if (auto t = weak.lock()) t->finished_.store(true);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  return task;
}

bool HVProcess::startDetached(const std::string& path, const std::vector<std::string>& args,
                              int* error) {
  // Reaped whenever it ends (a browser may run for hours), so that no zombie stays behind: the
  // reaping thread starts first, and without one nothing is started.
  std::promise<pid_t> started;
  try {
    std::thread([later = started.get_future()]() mutable {
      const pid_t pid = later.get();
      if (pid > 0) Reap(pid);
    }).detach();
  } catch (const std::system_error& e) {
    if (error != nullptr) *error = e.code().value() != 0 ? e.code().value() : EAGAIN;
    return false;
  }
  pid_t pid = -1;
  // Standard output and error stay ours; the program runs in a session of its own, so that a
  // signal to our terminal's process group does not end it with us.
  int rc = 0;
  try {
    rc = Spawn(path, args, -1, STDOUT_FILENO, HVProcessOptions{}, &pid, STDERR_FILENO, true);
  } catch (...) {
    started.set_value(-1);
    throw;
  }
  started.set_value(rc == 0 ? pid : -1);
  if (error != nullptr) *error = rc;
  return rc == 0;
}
