#pragma once
// The application's system facts, handed over once by "sys_set_info" and kept for the process.
// Nothing in the core reads them; they are kept whole (never cut) under their own lock.

#include <cstdint>
#include <mutex>
#include <string>

struct HV_SYS_INFO {
  std::string os_version;
  uint16_t os_version_code = 0;
  std::string dev_model;
  std::string dev_id;
  std::string pkgname;
  std::string wifi_mac;
  std::string app_priv_path;
};

class HVSysInfo {
 public:
  HV_SYS_INFO Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return info_;
  }
  // Lets fn change the record under the lock.
  template <typename Fn>
  void Edit(Fn fn) {
    std::lock_guard<std::mutex> lock(mu_);
    fn(info_);
  }

 private:
  mutable std::mutex mu_;
  HV_SYS_INFO info_;
};

inline HVSysInfo g_hv_sys_info;
