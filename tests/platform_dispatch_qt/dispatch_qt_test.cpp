// The main queue's cases on the GUI thread's backend: with Qt's own loop, and inside the nested
// loops of an open menu and an open message box, where the program spends time too.
#include <QCoreApplication>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>

#include <gtest/gtest.h>

#include "platform/dispatch/hv_dispatch.h"
#include "platform/dispatch/qt/hv_qt_main_queue.h"
#include "tests/platform_dispatch/hv_main_queue_cases.h"

namespace {

// Waits inside the modal loop of a menu or a box that stays open until the condition holds.
template <class Modal>
class ModalQueue : public HVQtMainQueue {
 public:
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    if (done()) return true;
    const auto end = std::chrono::steady_clock::now() + timeout;
    Modal modal;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (done() || std::chrono::steady_clock::now() >= end) modal.close();
    });
    poll.start(5);
    if constexpr (std::is_same_v<Modal, QMenu>) {
      modal.addAction("open while the queue runs");
      modal.exec(QPoint(10, 10));
    } else {
      modal.setText("open while the queue runs");
      modal.exec();
    }
    return done();
  }
  void runFor(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    runUntil([end] { return std::chrono::steady_clock::now() >= end; }, duration);
  }
};

template <class Q>
class QtQueueFixture : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = HVDispatch::main();
    queue_ = std::make_shared<Q>();
    HVDispatch::setMain(queue_);
  }
  void TearDown() override { HVDispatch::setMain(saved_); }

  std::shared_ptr<HVMainQueue> saved_;
  std::shared_ptr<Q> queue_;
};

using DispatchQtGui = QtQueueFixture<HVQtMainQueue>;
using DispatchQtMenuGui = QtQueueFixture<ModalQueue<QMenu>>;
using DispatchQtMessageBoxGui = QtQueueFixture<ModalQueue<QMessageBox>>;

HV_MAIN_QUEUE_CASES(DispatchQtGui)
HV_MAIN_QUEUE_CASES(DispatchQtMenuGui)
HV_MAIN_QUEUE_CASES(DispatchQtMessageBoxGui)

TEST_F(DispatchQtGui, TasksOfADestroyedQueueAreDroppedNotRun) {
  bool ran = false;
  queue_->post([&] { ran = true; });
  HVDispatch::setMain(saved_);
  queue_.reset();
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
}

}  // namespace
