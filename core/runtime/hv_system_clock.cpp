/*
 * Implements HVSystem's error text, wall-clock milliseconds and local time, each read fresh on
 * every call; the only kept state is ErrorText's per-thread buffer.
 */
#include "core/runtime/hv_system.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

const char* HVSystem::ErrorText(int err) {
  thread_local char buf[1024];
  // Read errno first, before any other call can change it.
  if (err == 0) err = errno;
  char text[512];
  // GNU strerror_r may return a static text instead of filling ours.
  const char* msg = strerror_r(err, text, sizeof(text));
  memset(buf, 0, sizeof(buf));
  snprintf(buf, sizeof(buf), " [%d]%s", err, msg);
  return buf;
}

uint64_t HVSystem::NowMills() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Microseconds are cut off, not rounded: 5 s and 999999 µs give 5999.
  return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

void HVSystem::LocalTime(HV_LOCAL_TIME* out) {
  if (out == nullptr) return;
  memset(out, 0, sizeof(*out));
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  struct tm tm;
  // On failure the record stays all zeros from the clear above.
  if (localtime_r(&secs, &tm) == nullptr) return;
  out->year = static_cast<uint16_t>(tm.tm_year + 1900);
  out->month = static_cast<uint16_t>(tm.tm_mon + 1);
  out->day = static_cast<uint16_t>(tm.tm_mday);
  out->hour = static_cast<uint16_t>(tm.tm_hour);
  out->minute = static_cast<uint16_t>(tm.tm_min);
  out->second = static_cast<uint16_t>(tm.tm_sec);
  out->millisecond = static_cast<uint16_t>(tv.tv_usec / 1000);
}
