/*
 * Raises the open-descriptor soft limit to the hard one, and keeps in a process-wide atomic the
 * soft limit from before the first successful raise.
 */
#include <sys/resource.h>

#include <atomic>

#include "core/runtime/hv_system.h"

namespace {

// The soft limit before the first raise; 0 while nothing was raised.
std::atomic<uint64_t> g_starting_soft{0};

}  // namespace

bool HVSystem::RaiseDescriptorLimit(uint64_t* soft, uint64_t* hard) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // A soft limit already at the hard one counts as success, and nothing is recorded.
  bool raised = limit.rlim_cur == limit.rlim_max;
  if (!raised) {
    rlimit wanted = limit;
    wanted.rlim_cur = limit.rlim_max;
    raised = setrlimit(RLIMIT_NOFILE, &wanted) == 0;
    if (raised) {
      uint64_t none = 0;
      // Only the first raise stores its starting value; later ones find it already set.
      g_starting_soft.compare_exchange_strong(none, uint64_t(limit.rlim_cur));
      limit = wanted;
    }
  }
  *soft = uint64_t(limit.rlim_cur);
  *hard = uint64_t(limit.rlim_max);
  return raised;
}

bool HVSystem::StartingDescriptorLimit(uint64_t* soft) {
  const uint64_t starting = g_starting_soft.load();
  if (starting == 0) return false;
  *soft = starting;
  return true;
}
