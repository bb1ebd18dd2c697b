#pragma once
// A GUI test on the application's main queue: the QApplication's thread runs HVQtMainQueue,
// installed by hv_test_main_setup (tests/support/hv_qt_test_main.cpp) for the whole binary.

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>

#include "platform/dispatch/hv_dispatch.h"
#include "platform/dispatch/qt/hv_qt_main_queue.h"

namespace hvtest {

class QtMainQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    queue_ = std::dynamic_pointer_cast<HVQtMainQueue>(HVDispatch::main());
    ASSERT_NE(queue_, nullptr) << "link tests/support/hv_qt_test_main.cpp (hv_test_qt)";
  }
  void TearDown() override {
    // Tasks posted by objects that went away at the end of the test still run here, and the
    // test's windows are gone before the next test looks for its own.
    queue_->runFor(std::chrono::milliseconds(1));
    for (QWidget* w : QApplication::topLevelWidgets()) w->close();
    QApplication::processEvents();
  }
  bool RunUntil(const std::function<bool()>& cond, int timeout_ms = 5000) {
    return queue_->runUntil(cond, std::chrono::milliseconds(timeout_ms));
  }
  void RunFor(int ms) { queue_->runFor(std::chrono::milliseconds(ms)); }

  std::shared_ptr<HVQtMainQueue> queue_;
};

}  // namespace hvtest
