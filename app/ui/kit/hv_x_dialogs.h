#pragma once
// Dialog windows of fixed size, the waiting sheet, the fade presentation, and the storyboard's
// plain window and controller classes.

#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <optional>

#include "app/ui/kit/hv_x_spinner.h"

// Moves a window (at its present size) centred on over's window, its top at top (a y in that
// window) when given, then wholly into the free area of the screen under it; without over,
// centred on the screen. Dialogs and sheets open so also where no window manager places them.
void hvx_place_window(QWidget* window, const QWidget* over, std::optional<int> top = std::nullopt);

// Fixed size, no zoom, centred the first time it is shown: on its parent's window when it has
// one, else on its screen.
class HVXPopupDialog : public QDialog {
 public:
  explicit HVXPopupDialog(QWidget* parent = nullptr);
  // Centres window on its screen (that screen's origin included), else on the primary one.
  static void centerScreenWindow(QWidget* window);

 protected:
  // Runs once, before the window first shows.
  virtual void windowDidLoad();
  void showEvent(QShowEvent* event) override;

 private:
  bool loaded_ = false;
};

// Frameless; dragging its background moves it.
class HVXNoTitleDialog : public HVXPopupDialog {
 public:
  using HVXPopupDialog::HVXPopupDialog;

 protected:
  void windowDidLoad() override;
  void mousePressEvent(QMouseEvent* event) override;
};

// No minimise button.
class HVXModalDialog : public HVXPopupDialog {
 public:
  using HVXPopupDialog::HVXPopupDialog;

 protected:
  void windowDidLoad() override;
};

// The sheet's response when the user aborts it.
constexpr int kHVXSheetAbort = -1001;

// The progress sheet: a window-modal dialog at the top of its window, at most one per window.
class HVXWaitingSheetVC : public QDialog {
 public:
  explicit HVXWaitingSheetVC(QWidget* parent = nullptr);

  // The window's open waiting sheet, or none.
  static HVXWaitingSheetVC* waitingSheetForWindow(QWidget* window);
  // The window's sheet unchanged when it has one; else a new one (from the window factory's
  // "window_waiting_sheet") opened on the window, whose end calls completion with its code.
  static HVXWaitingSheetVC* sheetForWindow(QWidget* window, bool abortable,
                                           std::function<void(int code)> completion);

  void updateMessage(const QString& main, const QString& secondary);
  void setAbortable(bool abortable);
  bool abortable() const { return abortable_; }
  void onClickedBtnAbort();
  // Ends the sheet with code (its completion runs once).
  void endSheet(int code) { done(code); }

  QPushButton* abortBtn() const { return abort_btn_; }
  QLabel* mainMsgLabel() const { return main_label_; }
  QLabel* secondaryMsgLabel() const { return secondary_label_; }
  HVXSpinner* progressAnim() const { return progress_anim_; }
  QProgressBar* progressBar() const { return progress_bar_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  // Esc aborts an abortable sheet and does nothing on another.
  void reject() override;

 private:
  QPushButton* abort_btn_;
  QLabel* main_label_;
  QLabel* secondary_label_;
  HVXSpinner* progress_anim_;
  QProgressBar* progress_bar_;
  bool abortable_ = false;
};

class HVXUpgradeVC : public QWidget {
 public:
  using QWidget::QWidget;
};

// Fades a presented view in over its presenter, and out again, in 500 ms; a view faded out is
// deleted.
class HVXCustomAnimator {
 public:
  static void animatePresentation(QWidget* presented, QWidget* from);
  static void animateDismissal(QWidget* presented, QWidget* from);
};

// A process-wide controller whose menus stay empty.
class HVXAppController {
 public:
  static HVXAppController& shared();
  void popupContextMenuForView(QWidget*) {}
  QMenu* contextMenu() { return &context_menu_; }
  QMenu* dockMenu() { return &dock_menu_; }

 private:
  QMenu context_menu_;
  QMenu dock_menu_;
};

class HVXWindow : public QMainWindow {
 public:
  using QMainWindow::QMainWindow;
};
