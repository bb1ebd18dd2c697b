#pragma once
// A memory store installed as the system's, a main queue, the route configuration emptied and
// the helper's log lines captured.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "helper/netconfig/hvx_memory_store.h"
#include "helper/netconfig/hvx_route_config.h"
#include "helper/netconfig/hvx_syslog.h"
#include "platform/dispatch/hv_dispatch.h"
#include "platform/dispatch/hv_event_main_queue.h"

namespace hvtest {

// Captures the helper's log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    hvx_syslog_set_sink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { hvx_syslog_set_sink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }
  bool contains(const std::string& text) {
    for (const std::string& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The networks a tunnel is set up over in these tests: IPv4 through en0 and its router
// 192.0.2.1, no IPv6.
inline HVJSON UnderlyingIPv4Only() {
  return {{"IPv4", {{"ifname", "en0"}, {"serviceid", "en0"}, {"gateway", "192.0.2.1"}}},
          {"IPv6", {{"ifname", ""}, {"serviceid", ""}, {"gateway", ""}}}};
}

class MemoryStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    queue_ = std::make_shared<HVEventMainQueue>();
    HVDispatch::setMain(queue_);
    store_ = std::make_shared<HVXMemoryStore>();
    HVXStoreBackend::setShared(store_);
    HVXRouteConfig::getInstance().reset();
  }
  void TearDown() override {
    HVXStoreBackend::setShared(nullptr);
    HVDispatch::setMain(nullptr);
  }

  // The system of the tests: primary service en0 with router 192.0.2.1 and the DNS list given.
  void SeedPrimary(const HVJSON& servers) {
    store_->seed("State:/Network/Global/IPv4",
                 {{"PrimaryInterface", "en0"}, {"PrimaryService", "en0"}, {"Router", "192.0.2.1"}});
    store_->seed("State:/Network/Service/en0/DNS", {{"ServerAddresses", servers}});
  }
  HVJSON PrimaryList() {
    return store_->copyValue("State:/Network/Service/en0/DNS")
        .value_or(HVJSON())["ServerAddresses"];
  }

  std::shared_ptr<HVEventMainQueue> queue_;
  std::shared_ptr<HVXMemoryStore> store_;
  LogCapture log_;
};

}  // namespace hvtest
