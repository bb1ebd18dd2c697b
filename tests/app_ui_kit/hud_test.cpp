/*
 * Checks the toast and busy overlays that HVXEmbedHUD places in a window, running on a fake clock
 * that only the test moves forward. SetUp makes the HUD's clock read `now_`, and queues every
 * delayed task in `due_` with its due time in seconds. `Advance` moves `now_` forward and runs the
 * tasks that have come due. That lets the toast's three-second closing checks be stepped through
 * one at a time. TearDown closes every overlay still in `hudList`, then puts the clock back and
 * destroys the window, in that order. `Live` reports whether a HUD is still listed.
 */
#include <QApplication>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "app/ui/kit/hv_x_embed_hud.h"
#include "tests/support/hv_gui_kit.h"
#include "tests/support/hv_qt_main_queue_test.h"

namespace {

// Overlays on a clock the test moves: the toast's closing checks wait in a list until due.
class HudGui : public hvtest::QtMainQueueTest {
 protected:
  void SetUp() override {
    QtMainQueueTest::SetUp();
    // The first function gives the time in seconds. The second stores the task at `now_` plus the
    // delay turned from milliseconds into seconds. For example, a 3000 ms delay asked for at
    // 1000000.0 becomes due at 1000003.0. Nothing queued here runs until `Advance` reaches it.
    HVXEmbedHUD::setClock({[this] { return now_; },
                           [this](std::chrono::milliseconds d, std::function<void()> task) {
                             due_.push_back({now_ + d.count() / 1000.0, std::move(task)});
                           }});
  }
  void TearDown() override {
    for (HVXEmbedHUD* hud : std::vector<HVXEmbedHUD*>(HVXEmbedHUD::hudList())) {
      // The abort block is cleared before closing, because the tests' blocks capture locals such
      // as `aborted` by reference, and those are gone once the test body has returned.
      hud->setAbortion(nullptr);
      hud->onClickedBtnAbort();
    }
    // The installed lambdas capture `this`, so they must be replaced before this fixture is
    // destroyed.
    HVXEmbedHUD::setClock({});
    window_.reset();
    QtMainQueueTest::TearDown();
  }
  QWidget* Window(int w, int h) {
    window_ = std::make_unique<QWidget>();
    window_->setObjectName("hud_anchor");
    window_->resize(w, h);
    window_->show();
    return window_.get();
  }
  // Due tasks are moved out first and run afterwards. A task that queues another task would
  // otherwise grow `due_` during the scan. A task queued while this loop runs waits for the next
  // `Advance`, even if its due time has already passed.
  void Advance(double seconds) {
    now_ += seconds;
    std::vector<std::pair<double, std::function<void()>>> run;
    for (auto it = due_.begin(); it != due_.end();) {
      if (it->first <= now_) {
        run.push_back(std::move(*it));
        it = due_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [at, task] : run) task();
  }
  bool Live(HVXEmbedHUD* hud) {
    auto& l = HVXEmbedHUD::hudList();
    return std::find(l.begin(), l.end(), hud) != l.end();
  }

  double now_ = 1000000.0;
  std::vector<std::pair<double, std::function<void()>>> due_;
  std::unique_ptr<QWidget> window_;
};

TEST_F(HudGui, ToastIsResizedToItsTextAroundTheSameCentre) {
  QWidget* w = Window(1000, 300);
  HVXEmbedHUD* hud = HVXEmbedHUD::hudInWindow(w, HVXEmbedHUD::kToast, nullptr);
  // A toast in a 1000x300 window starts as an 800x40 panel centred in it: x = (1000 - 800) / 2 =
  // 100 and y = (300 - 40) / 2 = 130. The label sits 10 pixels from the top of the panel.
  EXPECT_EQ(hud->contentPanel()->geometry(), QRect(100, 130, 800, 40));
  EXPECT_EQ(hud->messageLabel()->geometry(), QRect(0, 10, 800, 20));
  const QPoint centre = hud->contentPanel()->geometry().center();
  hud->setMessageText("Saved\nin two lines");
  const QFontMetrics fm(hud->messageLabel()->font());
  const QSize text = fm.boundingRect(QRect(0, 0, 100000, 100000), Qt::AlignCenter,
                                     "Saved\nin two lines").size();
  const QRect panel = hud->contentPanel()->geometry();
  // After new text, the panel is the text's bounding box plus 48 pixels of width and 20 of height.
  // The centre may move by up to 2 pixels, which absorbs rounding when the size change is odd.
  EXPECT_EQ(panel.size(), QSize(text.width() + 48, text.height() + 20));
  EXPECT_LE((panel.center() - centre).manhattanLength(), 2);
  EXPECT_EQ(hud->messageLabel()->geometry(), QRect(0, 10, panel.width(), text.height()));
  EXPECT_EQ(hud->contentPanel()->parentWidget(), w);
  hvtest::SaveShot(w, "hud_toast");
}

TEST_F(HudGui, BusyOverlayIsAHalfSideSquareWithCentredSpinnerAndCornerAbort) {
  QWidget* w = Window(600, 400);
  int aborted = 0;
  HVXEmbedHUD* hud = HVXEmbedHUD::showHUDInWindow(w, [&] { ++aborted; });
  hud->setMessageText("Working");
  // The busy panel's side is half of the window's shorter side: 400 / 2 = 200. It is placed at
  // ((600 - 200) / 2, (400 - 200) / 2) = (200, 100). The 40-pixel spinner sits at (200 - 40) / 2 =
  // 80 inside it.
  EXPECT_EQ(hud->contentPanel()->geometry(), QRect(200, 100, 200, 200));
  EXPECT_EQ(hud->progressIndicator()->geometry(), QRect(80, 80, 40, 40));
  EXPECT_TRUE(hud->progressIndicator()->isAnimating());
  ASSERT_NE(hud->abortButton(), nullptr);
  EXPECT_EQ(hud->abortButton()->geometry(), QRect(0, 0, 24, 24));
  EXPECT_EQ(hud->contentPanel()->size(), QSize(200, 200));  // a busy text keeps the size
  hvtest::SaveShot(w, "hud_busy_abortable");
  // A second request reuses it with the new block; no abort button appears later either.
  HVXEmbedHUD* again = HVXEmbedHUD::showHUDInWindow(w, nullptr);
  EXPECT_EQ(again, hud);
  // Showing again with `nullptr` replaces the earlier block rather than keeping it.
  EXPECT_FALSE(static_cast<bool>(hud->abortion()));
  QWidget other;
  other.resize(600, 400);
  other.show();
  // A different window gets its own overlay, and without a block it has no abort button.
  HVXEmbedHUD* plain = HVXEmbedHUD::showHUDInWindow(&other, nullptr);
  EXPECT_NE(plain, hud);
  EXPECT_EQ(plain->abortButton(), nullptr);
  HVXEmbedHUD::hideHUDInWindow(&other);
}

TEST_F(HudGui, AbortButtonRunsTheBlockOnceHideRunsItNever) {
  QWidget* w = Window(600, 400);
  int aborted = 0;
  HVXEmbedHUD* hud = HVXEmbedHUD::showHUDInWindow(w, [&] { ++aborted; });
  QTest::mouseClick(hud->abortButton(), Qt::LeftButton);
  EXPECT_EQ(aborted, 1);
  EXPECT_FALSE(Live(hud));
  // The HUD has already left the list, so calling again must not run the block a second time.
  hud->onClickedBtnAbort();  // a stale call changes nothing
  EXPECT_EQ(aborted, 1);
  EXPECT_EQ(HVXEmbedHUD::queryByWindow(w, HVXEmbedHUD::kBusy), nullptr);

  HVXEmbedHUD* second = HVXEmbedHUD::showHUDInWindow(w, [&] { aborted += 10; });
  EXPECT_TRUE(Live(second));
  // Hiding closes the overlay without calling its block, so `aborted` stays 1 and the `+= 10`
  // never happens.
  HVXEmbedHUD::hideHUDInWindow(w);
  EXPECT_EQ(aborted, 1);
  EXPECT_EQ(HVXEmbedHUD::queryByWindow(w, HVXEmbedHUD::kBusy), nullptr);
}

TEST_F(HudGui, TwoToastsWithinThreeSecondsAreOnePanelClosingAfterTheSecond) {
  QWidget* w = Window(500, 300);
  HVXEmbedHUD* first = HVXEmbedHUD::toastInWindow(w, "first");
  // The first toast's check is due at start + 3. The second toast, shown at start + 2, queues its
  // own check for start + 5.
  Advance(2.0);
  HVXEmbedHUD* second = HVXEmbedHUD::toastInWindow(w, "second");
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->messageLabel()->text(), QStringLiteral("second"));
  Advance(1.0);  // the first text's check: not yet
  EXPECT_TRUE(Live(second));
  // At about start + 4.9, only the first toast's check has run, and it left the panel open.
  Advance(1.9);
  EXPECT_TRUE(Live(second));
  Advance(0.1);  // three seconds after the second text
  EXPECT_FALSE(Live(second));
  EXPECT_EQ(HVXEmbedHUD::queryByWindow(w, HVXEmbedHUD::kToast), nullptr);
}

TEST_F(HudGui, EmptyToastClosesAtOnceAndToastAndBusyLiveSideBySide) {
  QWidget* w = Window(500, 300);
  HVXEmbedHUD* busy = HVXEmbedHUD::showHUDInWindow(w, nullptr);
  HVXEmbedHUD* toast = HVXEmbedHUD::toastInWindow(w, "");
  EXPECT_NE(busy, toast);
  // This closing happens without any `Advance`, so it is driven through the event loop that
  // `RunUntil` spins.
  EXPECT_TRUE(RunUntil([&] { return !Live(toast); }));
  EXPECT_TRUE(Live(busy));
}

TEST_F(HudGui, WithoutWindowTheOverlayIsAScreenCentredToolWindow) {
  // With no window, the panel is its own top-level tool window, 180 pixels square and centred on
  // the screen's available area.
  HVXEmbedHUD* busy = HVXEmbedHUD::showHUDInWindow(nullptr, nullptr);
  QWidget* panel = busy->contentPanel();
  EXPECT_TRUE(panel->isWindow());
  EXPECT_TRUE(panel->windowFlags() & Qt::Tool);
  EXPECT_EQ(panel->size(), QSize(180, 180));
  const QRect screen = panel->screen()->availableGeometry();
  EXPECT_LE((panel->geometry().center() - screen.center()).manhattanLength(), 2);
  EXPECT_EQ(HVXEmbedHUD::queryByWindow(nullptr, HVXEmbedHUD::kBusy), busy);
  // A window that goes takes its overlays with it.
  QWidget* w = Window(400, 400);
  HVXEmbedHUD::toastInWindow(w, "bye", true);
  hvtest::SaveShot(w, "hud_alert_toast");
  // Destroying the window must not leave its toast behind as a window-less overlay.
  window_.reset();
  EXPECT_EQ(HVXEmbedHUD::queryByWindow(nullptr, HVXEmbedHUD::kToast), nullptr);
}

}  // namespace
