#include "helper/netconfig/hvx_keeper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>

#include "helper/netconfig/hvx_syslog.h"

namespace {

constexpr char kDone = 'D';

// The keeper's life: wait for the pipe to close, sweep unless the helper said it is done.
[[noreturn]] void RunKeeper(int fd, int hold, const std::function<void()>& sweep) {
  // Hold nothing of the helper's: its terminal, its pipes, its tunnel device.
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) close(null);
  }
  // Everything above stderr goes, except the pipe and the descriptor to hold.
  unsigned next = 3;
  for (int keep : {std::min(fd, hold), std::max(fd, hold)}) {
    if (keep < static_cast<int>(next)) continue;
    if (static_cast<unsigned>(keep) > next) close_range(next, static_cast<unsigned>(keep) - 1, 0);
    next = static_cast<unsigned>(keep) + 1;
  }
  close_range(next, UINT_MAX, 0);
  setsid();
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
  bool done = false;
  for (;;) {
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done = done || c == kDone;
  }
  if (!done) {
    hvx_syslog("[info ][keeper]the helper ended without its teardown; taking back its changes");
    sweep();
  }
  _exit(0);
}

}  // namespace

bool HVXKeeper::start(std::function<void()> sweep, int hold) {
  if (pid_ > 0) return false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    close(fds[1]);
    RunKeeper(fds[0], hold, sweep);
  }
  close(fds[0]);
  pipe_ = fds[1];
  pid_ = pid;
  return true;
}

void HVXKeeper::done() {
  if (pipe_ < 0) return;
  const char c = kDone;
  while (write(pipe_, &c, 1) < 0 && errno == EINTR) {
  }
  close(pipe_);
  pipe_ = -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

HVXKeeper::~HVXKeeper() {
  if (pipe_ >= 0) close(pipe_);
}
