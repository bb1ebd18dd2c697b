/*
 * Dialog helpers for Qt windows. hvx_place_window centres a window over another's frame, or over
 * the screen, and keeps it on the available area. HVXPopupDialog runs windowDidLoad once, at its
 * first show, to fix its size and place it; its subclasses add a frameless drag or drop the
 * minimise button. HVXWaitingSheetVC is a window-modal progress sheet with an optional cancel
 * button, reused per window while one shows. HVXCustomAnimator fades a view in over another and
 * out again.
 */
#include "app/ui/kit/hv_x_dialogs.h"

#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

#include "app/ui/kit/hv_x_storyboard.h"
#include "app/ui/kit/hv_x_text.h"

// Centres the window's frame over the host's frame, or over the screen's available area when there
// is no host. It optionally pins the top to a host-relative y, then clamps the result to that
// area.
void hvx_place_window(QWidget* window, const QWidget* over, std::optional<int> top) {
  if (window == nullptr) return;
  const QWidget* host = over != nullptr ? over->window() : nullptr;
  // Frames are placed: one not shown yet is taken to be framed as its window is.
  QSize size = window->isVisible() ? window->frameGeometry().size() : window->size();
  // A hidden window has no frame yet, so the host's frame margins (its frame size minus its client
  // size) are added to estimate it.
  if (!window->isVisible() && host != nullptr) size += host->frameGeometry().size() - host->size();
  const QRect anchor = host != nullptr ? host->frameGeometry() : QRect();
  // The screen is taken under the host's centre, then the host's own screen, then the primary
  // screen, whichever is found first.
  QScreen* screen = host != nullptr ? QGuiApplication::screenAt(anchor.center()) : nullptr;
  if (screen == nullptr && host != nullptr) screen = host->screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  const QRect area = screen != nullptr ? screen->availableGeometry() : QRect();
  const QRect around = host != nullptr ? anchor : area;
  QPoint at(around.x() + (around.width() - size.width()) / 2,
            around.y() + (around.height() - size.height()) / 2);
  // top is in host coordinates, so it is mapped to a global y and replaces the centred one.
  if (top && host != nullptr) at.setY(host->mapToGlobal(QPoint(0, *top)).y());
  if (area.isValid()) {
    // A window larger than the screen keeps its top left corner on it.
    at.setX(std::max(area.left(), std::min(at.x(), area.x() + area.width() - size.width())));
    at.setY(std::max(area.top(), std::min(at.y(), area.y() + area.height() - size.height())));
  }
  window->move(at);
}

HVXPopupDialog::HVXPopupDialog(QWidget* parent) : QDialog(parent) {}

void HVXPopupDialog::showEvent(QShowEvent* event) {
  // loaded_ makes windowDidLoad run only on the first show, not on later re-shows.
  if (!loaded_) {
    loaded_ = true;
    windowDidLoad();
  }
  QDialog::showEvent(event);
}

void HVXPopupDialog::windowDidLoad() {
  // The size at first show becomes fixed, so the dialog cannot be resized after that.
  setFixedSize(size());
  setWindowFlag(Qt::WindowMaximizeButtonHint, false);
  if (parentWidget() != nullptr) {
    hvx_place_window(this, parentWidget());
  } else {
    centerScreenWindow(this);
  }
}

void HVXPopupDialog::centerScreenWindow(QWidget* window) {
  if (window == nullptr) return;
  QScreen* screen = window->screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  // The screen's own origin counts: a window meant for a second screen stays on it.
  const QRect area = screen->geometry();
  const QSize frame = window->frameGeometry().size();
  // Centres the frame, not the client area, within the screen's full geometry, which includes
  // areas such as a task bar.
  window->move(area.topLeft() + QPoint((area.width() - frame.width()) / 2,
                                       (area.height() - frame.height()) / 2));
  window->update();
}

void HVXNoTitleDialog::windowDidLoad() {
  HVXPopupDialog::windowDidLoad();
  // The flag is set after the base has placed the dialog, so the placement used the framed size.
  setWindowFlag(Qt::FramelessWindowHint, true);
}

void HVXNoTitleDialog::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && windowHandle() != nullptr) {
    // A left press anywhere drags the frameless window through the platform's own move; other
    // buttons get the base handling.
    windowHandle()->startSystemMove();
    return;
  }
  HVXPopupDialog::mousePressEvent(event);
}

void HVXModalDialog::windowDidLoad() {
  HVXPopupDialog::windowDidLoad();
  // A modal dialog keeps neither the maximise button, which the base removes, nor the minimise
  // button.
  setWindowFlag(Qt::WindowMinimizeButtonHint, false);
}

// Builds the spinner and the two word-wrapped plain-text labels in a row, then the progress bar,
// hidden at first, and the right-aligned cancel button. It starts with empty texts and no cancel.
HVXWaitingSheetVC::HVXWaitingSheetVC(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("window_waiting_sheet"));
  setWindowFlags(Qt::Sheet | Qt::FramelessWindowHint);
  setWindowModality(Qt::WindowModal);
  auto* layout = new QVBoxLayout(this);
  auto* row = new QHBoxLayout();
  progress_anim_ = new HVXSpinner(this);
  progress_anim_->setObjectName(QStringLiteral("progressAnim"));
  progress_anim_->setFixedSize(32, 32);
  auto* texts = new QVBoxLayout();
  main_label_ = new QLabel(this);
  main_label_->setObjectName(QStringLiteral("mainMsgLabel"));
  secondary_label_ = new QLabel(this);
  secondary_label_->setObjectName(QStringLiteral("secondaryMsgLabel"));
  for (QLabel* l : {main_label_, secondary_label_}) {
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    texts->addWidget(l);
  }
  row->addWidget(progress_anim_);
  row->addLayout(texts, 1);
  layout->addLayout(row);
  progress_bar_ = new QProgressBar(this);
  progress_bar_->setObjectName(QStringLiteral("progressBar"));
  progress_bar_->hide();
  layout->addWidget(progress_bar_);
  abort_btn_ = new QPushButton(HVXText::text("CANCEL", QStringLiteral("取消")), this);
  abort_btn_->setObjectName(QStringLiteral("abortBtn"));
  abort_btn_->setAutoDefault(false);
  layout->addWidget(abort_btn_, 0, Qt::AlignRight);
  QObject::connect(abort_btn_, &QPushButton::clicked, this, [this] { onClickedBtnAbort(); });
  setStyleSheet(QStringLiteral("HVXWaitingSheetVC, QDialog#window_waiting_sheet "
                               "{ background: palette(window); border: 1px solid #a0a0a0; }"));
  setFixedWidth(360);
  updateMessage(QString(), QString());
  setAbortable(false);
}

HVXWaitingSheetVC* HVXWaitingSheetVC::waitingSheetForWindow(QWidget* window) {
  if (window == nullptr) return nullptr;
  for (HVXWaitingSheetVC* sheet :
       window->findChildren<HVXWaitingSheetVC*>(QString(), Qt::FindDirectChildrenOnly)) {
    // A sheet already finished with kHVXSheetAbort is passed over even while still visible, so a
    // fresh one can be made.
    if (sheet->isVisible() && sheet->result() != kHVXSheetAbort) return sheet;
  }
  return nullptr;
}

HVXWaitingSheetVC* HVXWaitingSheetVC::sheetForWindow(QWidget* window, bool abortable,
                                                     std::function<void(int)> completion) {
  // A sheet still showing is handed back as it is. Its abortable state and completion stay as they
  // were, and the new arguments are not used.
  if (HVXWaitingSheetVC* live = waitingSheetForWindow(window)) return live;
  auto* sheet = dynamic_cast<HVXWaitingSheetVC*>(
      HVXStoryboard::instantiateController(QStringLiteral("window_waiting_sheet"), window));
  if (sheet == nullptr) return nullptr;
  // The sheet deletes itself once closed, so callers must not keep the pointer past its finish.
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  // The completion gets the finish code, kHVXSheetAbort after a cancel.
  QObject::connect(sheet, &QDialog::finished, sheet, [completion](int code) {
    if (completion) completion(code);
  });
  sheet->setAbortable(abortable);
  sheet->adjustSize();
  if (window != nullptr) {
    // At the top of its window, as a sheet drops from the title bar.
    const QPoint top = window->mapToGlobal(QPoint((window->width() - sheet->width()) / 2, 0));
    sheet->move(top);
  }
  // open shows the sheet window-modal and returns at once rather than running a local loop.
  sheet->open();
  return sheet;
}

void HVXWaitingSheetVC::updateMessage(const QString& main, const QString& secondary) {
  main_label_->setText(main);
  secondary_label_->setText(secondary);
}

void HVXWaitingSheetVC::setAbortable(bool abortable) {
  abortable_ = abortable;
  abort_btn_->setEnabled(abortable);
  abort_btn_->setVisible(abortable);
}

void HVXWaitingSheetVC::onClickedBtnAbort() {
  // A cancel counts only while the sheet is visible and has a parent. It then finishes with
  // kHVXSheetAbort.
  if (parentWidget() != nullptr && isVisible()) done(kHVXSheetAbort);
}

void HVXWaitingSheetVC::reject() {
  // Escape or a close request ends a non-abortable sheet never; only an abortable one cancels.
  if (abortable_) onClickedBtnAbort();
}

void HVXWaitingSheetVC::showEvent(QShowEvent* event) {
  // The spinner runs only while the sheet is shown and stops on hide.
  progress_anim_->startAnimation();
  QDialog::showEvent(event);
}

void HVXWaitingSheetVC::hideEvent(QHideEvent* event) {
  progress_anim_->stopAnimation();
  QDialog::hideEvent(event);
}

namespace {

// The opacity effect is owned by the view, and the animation is parented to it too. Both go away
// with the view; the fade lasts 500 ms.
QPropertyAnimation* Fade(QWidget* view, double from, double to) {
  auto* effect = new QGraphicsOpacityEffect(view);
  effect->setOpacity(from);
  view->setGraphicsEffect(effect);
  auto* anim = new QPropertyAnimation(effect, "opacity", view);
  anim->setDuration(500);
  anim->setStartValue(from);
  anim->setEndValue(to);
  return anim;
}

}  // namespace

void HVXCustomAnimator::animatePresentation(QWidget* presented, QWidget* from) {
  if (presented == nullptr || from == nullptr) return;
  // The presented view becomes a child covering the whole of from, then fades from 0 to 1 on top.
  presented->setParent(from);
  presented->setGeometry(from->rect());
  QPropertyAnimation* anim = Fade(presented, 0.0, 1.0);
  presented->show();
  presented->raise();
  anim->start(QAbstractAnimation::DeleteWhenStopped);
}

void HVXCustomAnimator::animateDismissal(QWidget* presented, QWidget*) {
  if (presented == nullptr) return;
  QPropertyAnimation* anim = Fade(presented, 1.0, 0.0);
  QPointer<QWidget> view(presented);
  // QPointer guards against the view being deleted before the fade ends.
  QObject::connect(anim, &QPropertyAnimation::finished, [view] {
    if (view) {
      view->hide();
      view->setParent(nullptr);
      // Each presentation makes its own view: one faded out is not shown again.
      view->deleteLater();
    }
  });
  anim->start(QAbstractAnimation::DeleteWhenStopped);
}

HVXAppController& HVXAppController::shared() {
  // Made on first call and never destroyed, so the reference stays valid until the process ends.
  static HVXAppController* controller = new HVXAppController();
  return *controller;
}
