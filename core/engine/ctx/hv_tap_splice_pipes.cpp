#include "core/engine/ctx/hv_tap_splice_pipes.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace {

// Pipe memory the relay holds at most whatever the budgets allow: 16 spliced streams.
constexpr size_t kMostBytes = 8 * 1024 * 1024;
// The kernel's default soft pipe budget of an account, in pages.
constexpr long kDefaultSoftPages = 16384;

// After a pipe was refused, no new one is asked for this long: an account past its pipe budget
// stays past it for a while, and every read of every buffered stream would otherwise ask again.
constexpr auto kRefusedPause = std::chrono::seconds(5);

// Core thread only, as every splice.
std::vector<HVTapSplicePipe> g_spare;
size_t g_in_use = 0;
std::chrono::steady_clock::time_point g_refused_until{};
size_t g_attempts = 0;  // pipes asked of the kernel (tests)
int g_refusals_for_testing = 0;

// The account's soft pipe budget in pages; 0 when the kernel sets none.
long SoftPipePages() {
  static const long pages = [] {
    const int fd = open("/proc/sys/fs/pipe-user-pages-soft", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kDefaultSoftPages;
    char text[32] = {};
    const ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    char* end = nullptr;
    const long value = n > 0 ? std::strtol(text, &end, 10) : -1;
    return end != text && value >= 0 ? value : kDefaultSoftPages;
  }();
  return pages;
}

void ClosePipe(HVTapSplicePipe* pipe) {
  close(pipe->out);
  close(pipe->in);
  *pipe = HVTapSplicePipe{};
}

// A new pipe of the relay's size. A kernel that grants less (the account is past its budget)
// or refuses the size gets the pipe closed, and no pipe is asked for again for a while.
bool MakePipe(HVTapSplicePipe* pipe) {
  const auto now = std::chrono::steady_clock::now();
  if (now < g_refused_until) return false;
  ++g_attempts;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_refused_until = now + kRefusedPause;
    return false;
  }
  pipe->out = fds[0];
  pipe->in = fds[1];
  const bool refused = g_refusals_for_testing > 0;
  if (refused) --g_refusals_for_testing;
  if (refused || fcntl(pipe->in, F_SETPIPE_SZ, int(HV_TAP_SPLICE_PIPE_BYTES)) <
                     int(HV_TAP_SPLICE_PIPE_BYTES)) {
    ClosePipe(pipe);
    g_refused_until = now + kRefusedPause;
    return false;
  }
  return true;
}

bool TakePipe(HVTapSplicePipe* pipe) {
  if (!g_spare.empty()) {
    *pipe = g_spare.back();
    g_spare.pop_back();
  } else if (!MakePipe(pipe)) {
    return false;
  }
  ++g_in_use;
  return true;
}

}  // namespace

size_t hv_tap_splice_pipe_budget() {
  size_t bytes = kMostBytes;
  // An eighth of the account's pipe memory: the user's other programs share the rest. Counted
  // in pages first, so that a budget of any size (the kernel takes up to a long) cannot wrap.
  const long page = sysconf(_SC_PAGESIZE);
  if (const long pages = SoftPipePages(); pages > 0 && page > 0) {
    const size_t eighth = size_t(pages) / 8;
    if (eighth < kMostBytes / size_t(page)) bytes = eighth * size_t(page);
  }
  size_t budget = bytes / HV_TAP_SPLICE_PIPE_BYTES;
  // A thirty-second of the descriptors (two a pipe): the buffered streams keep the rest.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    budget = std::min(budget, size_t(limit.rlim_cur) / 64);
  }
  return budget;
}

bool hv_tap_splice_take_pipes(HVTapSplicePipe* first, HVTapSplicePipe* second) {
  if (g_in_use + 2 > hv_tap_splice_pipe_budget()) return false;
  if (!TakePipe(first)) return false;
  if (TakePipe(second)) return true;
  hv_tap_splice_give_pipe(first, true);
  return false;
}

void hv_tap_splice_give_pipe(HVTapSplicePipe* pipe, bool empty) {
  if (pipe->out < 0) return;
  --g_in_use;
  const size_t spares = std::min(HV_TAP_SPLICE_SPARE_PIPES, hv_tap_splice_pipe_budget() / 4);
  if (empty && g_spare.size() < spares && g_in_use + g_spare.size() < hv_tap_splice_pipe_budget()) {
    g_spare.push_back(*pipe);
    *pipe = HVTapSplicePipe{};
  } else {
    ClosePipe(pipe);
  }
}

size_t hv_tap_splice_close_spares() {
  const size_t closed = g_spare.size();
  for (HVTapSplicePipe& pipe : g_spare) ClosePipe(&pipe);
  g_spare.clear();
  return closed;
}

size_t hv_tap_splice_descriptors() {
  return 2 * (g_in_use + g_spare.size());
}

void hv_tap_splice_refuse_pipes_for_testing(int count) {
  g_refusals_for_testing = count;
  g_refused_until = {};
}

size_t hv_tap_splice_pipe_attempts_for_testing() {
  return g_attempts;
}
