#include "platform/process/hv_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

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

// Starts path with in_fd as standard input (-1: /dev/null) and out_fd as standard output.
// Returns 0 or an errno value.
int Spawn(const std::string& path, const std::vector<std::string>& args, int in_fd, int out_fd,
          const HVProcessOptions& options, pid_t* pid, int err_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  } else if (options.merge_stderr) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDERR_FILENO);
  } else if (options.quiet_stderr) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Nothing of ours beyond the three standard descriptors reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The child starts with default signal handling and no blocked signals, whatever ours are
  // (we ignore SIGPIPE, so a piped child would otherwise never die of it).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv = Argv(path, args);
  std::vector<char*> envp;
  if (options.environment) {
    for (const std::string& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  const int rc = posix_spawn(pid, path.c_str(), &actions, &attr, argv.data(),
                             options.environment ? envp.data() : environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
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
