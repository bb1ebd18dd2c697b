#pragma once
// The helper's own messages: lines written to the system log (syslog, facility daemon, under
// the name "halvlink"), or to a sink that a test or the program installs instead.

#include <functional>
#include <string>

using HVXSysLogSink = std::function<void(const std::string& line)>;

// Formats one line and hands it to the sink. Safe from any thread.
void hvx_syslog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Installs a sink (empty: back to syslog). Safe from any thread.
void hvx_syslog_set_sink(HVXSysLogSink sink);
