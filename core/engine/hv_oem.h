#pragma once
// The process-wide OEM settings ("sys_set_oem"): the OEM name and two switches that the session
// reads. The national-cipher switch is g_hv_ssl_smx_global (tap/hv_tap_ctx.h).

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

class HVOemSettings {
 public:
  // The name, cut to 31 characters.
  void SetName(const char* name) {
    std::lock_guard<std::mutex> lock(mu_);
    name_.assign(name != nullptr ? name : "", name != nullptr ? strnlen(name, 31) : 0);
  }
  std::string Name() const {
    std::lock_guard<std::mutex> lock(mu_);
    return name_;
  }

  std::atomic<bool> no_tun_filter{false};  // forward tunnel packets without inspection
  std::atomic<bool> dns_gateway{false};    // split DNS always on

 private:
  mutable std::mutex mu_;
  std::string name_;
};

inline HVOemSettings g_hv_oem;
