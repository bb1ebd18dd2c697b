#pragma once
// A test whose thread runs the application's main queue (a libevent one, installed for the
// test and removed after it).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "platform/dispatch/hv_dispatch.h"
#include "platform/dispatch/hv_event_main_queue.h"

namespace hvtest {

class MainQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    queue_ = std::make_shared<HVEventMainQueue>();
    HVDispatch::setMain(queue_);
  }
  void TearDown() override {
    // Tasks posted by objects that went away at the end of the test still run on this queue.
    queue_->runFor(std::chrono::milliseconds(1));
    HVDispatch::setMain(nullptr);
  }
  // Runs the main queue until cond holds or timeout_ms pass; returns cond().
  bool RunUntil(const std::function<bool()>& cond, int timeout_ms = 5000) {
    return queue_->runUntil(cond, std::chrono::milliseconds(timeout_ms));
  }
  void RunFor(int ms) { queue_->runFor(std::chrono::milliseconds(ms)); }

  std::shared_ptr<HVEventMainQueue> queue_;
};

}  // namespace hvtest
