#pragma once
// Overlay panels anchored to a window: a busy overlay (spinner, message, optional abort button)
// and a toast that closes itself about 3 s after its last text. At most one of each kind per
// window; asking again returns the live one. The panel is a child raised over the window's
// centre, so it moves with it; without a window it is a frameless tool window on the screen.

#include <QFrame>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QToolButton>
#include <QWidget>

#include <chrono>
#include <functional>
#include <vector>

#include "app/ui/kit/hv_x_spinner.h"

class HVXEmbedHUD : public QObject {
 public:
  enum Mode { kBusy = 0, kToast = 1 };

  // The clock the toast's life is measured with, and how its closing check is scheduled; tests
  // replace both.
  struct Clock {
    std::function<double()> now;  // seconds since 1970
    std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
  };
  static void setClock(Clock clock);  // an empty member: the real one

  static std::vector<HVXEmbedHUD*>& hudList();
  static HVXEmbedHUD* queryByWindow(QWidget* window, int mode);
  static HVXEmbedHUD* hudInWindow(QWidget* window, int mode, std::function<void()> abortion);
  static HVXEmbedHUD* showHUDInWindow(QWidget* window, std::function<void()> abortion);
  static HVXEmbedHUD* toastInWindow(QWidget* window, const QString& text, bool alert);
  static HVXEmbedHUD* toastInWindow(QWidget* window, const QString& text) {
    return toastInWindow(window, text, false);
  }
  // Closes the window's busy overlay without running its abort block.
  static void hideHUDInWindow(QWidget* window);

  void setMessageText(const QString& text);
  // Dismisses the overlay: runs the abort block once, if still set.
  void onClickedBtnAbort();

  int mode() const { return mode_; }
  void setMode(int mode) { mode_ = mode; }
  const std::function<void()>& abortion() const { return abortion_; }
  void setAbortion(std::function<void()> abortion) { abortion_ = std::move(abortion); }
  QWidget* anchorWindow() const { return anchor_.data(); }
  void setAnchorWindow(QWidget* window) { anchor_ = window; }
  QFrame* contentPanel() const { return panel_.data(); }
  HVXSpinner* progressIndicator() const { return spinner_.data(); }
  QLabel* messageLabel() const { return label_.data(); }
  QToolButton* abortButton() const { return abort_.data(); }
  double disappearMills() const { return disappear_; }

 private:
  explicit HVXEmbedHUD(QFrame* panel);
  ~HVXEmbedHUD() override;
  void style(bool alert);

  int mode_ = kBusy;
  std::function<void()> abortion_;
  QPointer<QWidget> anchor_;
  QPointer<QFrame> panel_;
  QPointer<HVXSpinner> spinner_;
  QPointer<QLabel> label_;
  QPointer<QToolButton> abort_;
  double disappear_ = 0;
};
