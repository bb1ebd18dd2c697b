/*
 * Formats printf-style messages into one string and delivers it either to an installed sink or to
 * syslog. The sink lives in a shared pointer under a mutex: hvx_syslog copies the pointer under
 * the lock and calls the sink outside it. A sink swapped out mid-call therefore stays alive until
 * its call returns, and a sink that logs does not deadlock.
 */
#include "helper/netconfig/hvx_syslog.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

namespace {

std::mutex g_mu;
std::shared_ptr<const HVXSysLogSink> g_sink;  // guarded by g_mu

void WriteSyslog(const std::string& line) {
  static std::once_flag opened;
  // openlog runs once per process, on the first line that reaches syslog rather than a sink.
  std::call_once(opened, [] { openlog("halvlink", LOG_PID, LOG_DAEMON); });
  syslog(LOG_INFO, "%s", line.c_str());
}

}  // namespace

void hvx_syslog_set_sink(HVXSysLogSink sink) {
  std::lock_guard<std::mutex> lock(g_mu);
  // An empty function clears the sink and sends lines back to syslog.
  g_sink = sink ? std::make_shared<const HVXSysLogSink>(std::move(sink)) : nullptr;
}

void hvx_syslog(const char* format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  va_list copy;
  // The first vsnprintf consumes a list, so the sizing pass uses a copy and args stays intact for
  // the real pass.
  va_copy(copy, args);
  const int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line;
  // A formatting error or an empty result leaves line empty, and the empty line is still
  // delivered.
  if (n > 0) {
    // One extra byte holds vsnprintf's terminator, then the string is cut back to n characters.
    line.resize(static_cast<size_t>(n) + 1);
    vsnprintf(line.data(), line.size(), format, args);
    line.resize(static_cast<size_t>(n));
  }
  va_end(args);
  std::shared_ptr<const HVXSysLogSink> sink;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    sink = g_sink;
  }
  if (sink) {
    (*sink)(line);
  } else {
    WriteSyslog(line);
  }
}
