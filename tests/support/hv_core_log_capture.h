#pragma once
// Collects every core log line (all levels) while alive, through the core's console hook, and
// puts the hook and level back afterwards.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime/hv_log.h"

namespace hvtest {

class CoreLogCapture {
 public:
  CoreLogCapture()
      : level_(g_hv_log_level.exchange(HV_LOG_TRACE)), hook_(g_hv_log_callback.exchange(&Hook)) {
    std::lock_guard<std::mutex> lock(Mu());
    Lines().clear();
  }
  ~CoreLogCapture() {
    g_hv_log_callback.store(hook_);
    g_hv_log_level.store(level_);
  }
  CoreLogCapture(const CoreLogCapture&) = delete;
  CoreLogCapture& operator=(const CoreLogCapture&) = delete;

  // Lines so far that contain needle.
  size_t Count(const std::string& needle) const {
    std::lock_guard<std::mutex> lock(Mu());
    size_t n = 0;
    for (const std::string& line : Lines()) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  static int Hook(const char* line) {
    std::lock_guard<std::mutex> lock(Mu());
    Lines().emplace_back(line != nullptr ? line : "");
    return 0;
  }
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }

  int level_;
  HVLogCallback hook_;
};

}  // namespace hvtest
