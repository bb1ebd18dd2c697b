#include <sys/resource.h>

#include "core/runtime/hv_system.h"

bool HVSystem::RaiseDescriptorLimit(uint64_t* soft, uint64_t* hard) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  bool raised = limit.rlim_cur == limit.rlim_max;
  if (!raised) {
    rlimit wanted = limit;
    wanted.rlim_cur = limit.rlim_max;
    raised = setrlimit(RLIMIT_NOFILE, &wanted) == 0;
    if (raised) limit = wanted;
  }
  *soft = uint64_t(limit.rlim_cur);
  *hard = uint64_t(limit.rlim_max);
  return raised;
}
