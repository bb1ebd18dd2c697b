#pragma once
// Process and system facts the lowest layers need: error texts, the wall clock, local time.
// The file and system helpers beside them extend this class.

#include <cstdint>

struct HV_LOCAL_TIME {
  uint16_t year;
  uint16_t month;   // 1..12
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t millisecond;  // 0..999
};

class HVSystem {
 public:
  // " [%d]%s" with the number and strerror's text, in a thread-local 1 KiB buffer that the next
  // call on the same thread overwrites. 0 means the calling thread's current errno.
  static const char* ErrorText(int err);

  // Wall-clock milliseconds since the epoch; every core time-out is measured with it.
  static uint64_t NowMills();

  // Clears the record and fills it from the current wall clock in local time.
  static void LocalTime(HV_LOCAL_TIME* out);
};
