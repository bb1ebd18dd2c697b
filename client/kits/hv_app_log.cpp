/*
 * Keeps one process-wide sink in an atomic pointer and formats each HVLog line for it. A line is a
 * twelve-hour "[hh:mm:ss]" stamp followed by the printf-style message. While no sink is installed,
 * lines are dropped before any formatting.
 */
#include "client/kits/hv_app_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include <atomic>
#include <string>

namespace {
std::atomic<HVLogSink> g_sink{nullptr};
}

void HVLogSetSink(HVLogSink sink) {
  g_sink.store(sink);
}

void HVLog(int, const char* format, ...) {
  const HVLogSink sink = g_sink.load();
  if (sink == nullptr || format == nullptr) return;
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  // Hours 0 and 12 both show as 12 and 13 shows as 1, with no AM/PM marker.
  const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  char stamp[16];
  snprintf(stamp, sizeof(stamp), "[%02d:%02d:%02d]", hour12, local.tm_min, local.tm_sec);
  std::string line(stamp);
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The length is measured on a copy because the first vsnprintf consumes its va_list; when n is
  // not above 0, only the stamp is sent.
  const int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n > 0) {
    const size_t at = line.size();
    // The extra byte makes room for the terminating NUL that vsnprintf writes, and the next resize
    // trims it off.
    line.resize(at + static_cast<size_t>(n) + 1);
    vsnprintf(line.data() + at, static_cast<size_t>(n) + 1, format, args);
    line.resize(at + static_cast<size_t>(n));
  }
  va_end(args);
  sink(line.data(), line.size());
}
