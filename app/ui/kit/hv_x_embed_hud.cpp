/*
 * Keeps a process-wide list of live overlays and hands out at most one per window and mode.
 * hudInWindow sweeps out overlays whose panel is gone, reuses a match, and otherwise builds the
 * panel, label, spinner and optional abort button before listing the new overlay. A toast fits
 * itself to its text and schedules its own close through the replaceable clock. Every dismissal
 * ends in onClickedBtnAbort, which runs the abort block at most once and deletes the overlay
 * later.
 */
#include "app/ui/kit/hv_x_embed_hud.h"

#include <QDateTime>
#include <QEnterEvent>
#include <QEvent>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include <algorithm>
#include <utility>

#include "app/ui/kit/hv_x_text.h"
#include "app/ui/kit/hv_x_theme.h"
#include "platform/dispatch/hv_dispatch.h"

namespace {

// A windowless overlay is sized as if its window were 360 by 540, so its busy panel is min(360,
// 540) / 2 = 180 square.
constexpr int kDefaultWidth = 360;
constexpr int kDefaultHeight = 540;
// A toast starts at 80% of the anchor's width and 40 high, e.g. 800 by 40 in a 1000-wide window,
// until setMessageText fits it to its text.
constexpr float kToastWidthFactor = 0.8f;
// The life is just under the 3000 ms check delay: a text set at t = 0 gives disappear 2.999, so
// the check at t = 3.0 finds 3.0 > 2.999 and closes the toast.
constexpr float kToastLife = 2.999f;
constexpr float kOpacity = 0.9f;

HVXEmbedHUD::Clock& hud_clock() {
  static HVXEmbedHUD::Clock* c = new HVXEmbedHUD::Clock();
  return *c;
}

double Now() {
  if (hud_clock().now) return hud_clock().now();
  return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

void After(std::chrono::milliseconds delay, std::function<void()> task) {
  if (hud_clock().after) {
    hud_clock().after(delay, std::move(task));
  } else {
    HVDispatch::main()->postAfter(delay, std::move(task));
  }
}

// The status images the abort button swaps while the pointer is over it.
QIcon StatusIcon(bool unavailable) {
  QPixmap pm(24, 24);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  if (unavailable) {
    p.setBrush(QColor(0xE0, 0x30, 0x30));
    p.setPen(Qt::NoPen);
  } else {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0xB0, 0xB0, 0xB0), 1.5));
  }
  p.drawEllipse(QRectF(5, 5, 14, 14));
  return QIcon(pm);
}

// The abort button shows the "unavailable" image while the pointer is over it.
class AbortButton : public QToolButton {
 public:
  explicit AbortButton(QWidget* parent) : QToolButton(parent) { setIcon(StatusIcon(false)); }

 protected:
  void enterEvent(QEnterEvent* event) override {
    setIcon(StatusIcon(true));
    QToolButton::enterEvent(event);
  }
  void leaveEvent(QEvent* event) override {
    setIcon(StatusIcon(false));
    QToolButton::leaveEvent(event);
  }
};

}  // namespace

void HVXEmbedHUD::setClock(Clock c) { hud_clock() = std::move(c); }

// Heap-allocated and never freed; holds non-owning pointers, each removed by the sweep in
// queryByWindow or by onClickedBtnAbort before its overlay is deleted.
std::vector<HVXEmbedHUD*>& HVXEmbedHUD::hudList() {
  static std::vector<HVXEmbedHUD*>* list = new std::vector<HVXEmbedHUD*>();
  return *list;
}

HVXEmbedHUD::HVXEmbedHUD(QFrame* panel) : panel_(panel) {}
HVXEmbedHUD::~HVXEmbedHUD() = default;

HVXEmbedHUD* HVXEmbedHUD::queryByWindow(QWidget* window, int mode) {
  auto& list = hudList();
  // An overlay whose window went took its panel along: it is gone too.
  for (auto it = list.begin(); it != list.end();) {
    if ((*it)->panel_.isNull()) {
      (*it)->deleteLater();
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  for (HVXEmbedHUD* hud : list) {
    // A null window matches only overlays built without one, read from the hv_anchored property,
    // since anchor_ also reads null once an anchored window is destroyed.
    const bool same = window == nullptr ? !hud->property("hv_anchored").toBool()
                                        : hud->anchor_.data() == window;
    if (same && hud->mode_ == mode) return hud;
  }
  return nullptr;
}

void HVXEmbedHUD::style(bool alert) {
  const QColor border = alert ? QColor(Qt::red) : HVXTheme::colorForKey("color_link");
  const int radius = mode_ == kToast ? 4 : 12;
  panel_->setStyleSheet(QStringLiteral("QFrame#hv_hud_panel { background-color: #303030; "
                                       "border: 1px solid %1; border-radius: %2px; }")
                            .arg(border.name())
                            .arg(radius));
}

HVXEmbedHUD* HVXEmbedHUD::hudInWindow(QWidget* window, int mode, std::function<void()> abortion) {
  // A live overlay keeps its panel, text and size and only takes the new abort block; an abort
  // button exists only if a block was given when the overlay was built.
  if (HVXEmbedHUD* live = queryByWindow(window, mode)) {
    live->abortion_ = std::move(abortion);
    return live;
  }
  const QSize anchor = window != nullptr ? window->size() : QSize(kDefaultWidth, kDefaultHeight);
  QSize size;
  if (mode == kToast) {
    size = QSize(static_cast<int>(kToastWidthFactor * static_cast<float>(anchor.width())), 40);
  } else {
    // A busy panel is a square of half the shorter side, e.g. 300 by 300 in an 800 by 600 window,
    // centred there at (250, 150).
    const int side = std::min(anchor.width(), anchor.height()) / 2;
    size = QSize(side, side);
  }
  // As a child the panel lies in the window's coordinates and goes when the window does; without a
  // window it is its own frameless tool window.
  auto* panel = window != nullptr
                    ? new QFrame(window)
                    : new QFrame(nullptr, Qt::Tool | Qt::FramelessWindowHint);
  panel->setFrameShape(QFrame::NoFrame);
  panel->setAttribute(Qt::WA_StyledBackground);
  auto* hud = new HVXEmbedHUD(panel);
  panel->setObjectName(QStringLiteral("hv_hud_panel"));
  panel->setProperty("hv_hud_mode", mode);
  hud->mode_ = mode;
  hud->anchor_ = window;
  hud->setProperty("hv_anchored", window != nullptr);
  hud->abortion_ = std::move(abortion);
  hud->style(false);
  if (window != nullptr) {
    // A child widget cannot use window opacity, so the 0.9 comes from a graphics effect; the
    // top-level panel below uses setWindowOpacity instead.
    auto* effect = new QGraphicsOpacityEffect(panel);
    effect->setOpacity(kOpacity);
    panel->setGraphicsEffect(effect);
    panel->setGeometry(QRect(QPoint((anchor.width() - size.width()) / 2,
                                    (anchor.height() - size.height()) / 2),
                             size));
  } else {
    panel->setWindowOpacity(kOpacity);
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect avail = screen != nullptr ? screen->availableGeometry() : QRect();
    panel->setGeometry(QRect(avail.center() - QPoint(size.width() / 2, size.height() / 2), size));
  }

  auto* label = new QLabel(panel);
  label->setObjectName(QStringLiteral("hv_hud_message"));
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  QFont font = label->font();
  font.setPixelSize(14);
  label->setFont(font);
  label->setStyleSheet(
      QStringLiteral("color: %1; background: transparent; border: none;")
          .arg(HVXTheme::colorForKey("color_label").name()));
  // Bottom-up the label sits 10 above the panel's foot.
  label->setGeometry(0, size.height() - 10 - 20, size.width(), 20);
  hud->label_ = label;

  if (mode == kBusy) {
    auto* spinner = new HVXSpinner(panel);
    spinner->setObjectName(QStringLiteral("hv_hud_spinner"));
    spinner->setGeometry((size.width() - 40) / 2, (size.width() - 40) / 2, 40, 40);
    hud->spinner_ = spinner;
    if (hud->abortion_) {
      auto* abort = new AbortButton(panel);
      abort->setObjectName(QStringLiteral("hv_hud_abort"));
      abort->setAutoRaise(true);
      abort->setStyleSheet(QStringLiteral("border: none; background: transparent;"));
      abort->setIconSize(QSize(24, 24));
      abort->setGeometry(0, 0, 24, 24);
      abort->setToolTip(HVXText::text("CANCEL", QStringLiteral("取消")));
      QObject::connect(abort, &QToolButton::clicked, hud, [hud] { hud->onClickedBtnAbort(); });
      hud->abort_ = abort;
    }
  }
  panel->show();
  panel->raise();
  if (hud->spinner_) hud->spinner_->startAnimation();
  hudList().push_back(hud);
  return hud;
}

HVXEmbedHUD* HVXEmbedHUD::showHUDInWindow(QWidget* window, std::function<void()> abortion) {
  HVXEmbedHUD* hud = hudInWindow(window, kBusy, std::move(abortion));
  // Shown and raised again so a reused overlay comes back to the front; only a top-level panel can
  // be activated.
  hud->panel_->show();
  hud->panel_->raise();
  if (hud->panel_->isWindow()) hud->panel_->activateWindow();
  return hud;
}

HVXEmbedHUD* HVXEmbedHUD::toastInWindow(QWidget* window, const QString& text, bool alert) {
  HVXEmbedHUD* hud = hudInWindow(window, kToast, nullptr);
  QPointer<QFrame> panel = hud->panel_;
  hud->setMessageText(text);
  if (panel.isNull()) return hud;
  if (alert) hud->style(true);
  panel->show();
  panel->raise();
  if (panel->isWindow()) panel->activateWindow();
  return hud;
}

void HVXEmbedHUD::hideHUDInWindow(QWidget* window) {
  if (HVXEmbedHUD* hud = queryByWindow(window, kBusy)) {
    hud->abortion_ = nullptr;
    hud->onClickedBtnAbort();
  }
}

void HVXEmbedHUD::setMessageText(const QString& text) {
  if (label_.isNull() || panel_.isNull()) return;
  label_->setText(text);
  // Busy overlays only change their text; the sizing and timed close below are for toasts.
  if (mode_ != kToast) return;
  QPointer<HVXEmbedHUD> self(this);
  if (text.isEmpty()) {
    // An empty toast text closes the toast on a later turn of the main queue, not inside this
    // call; self is null by then if the overlay was already deleted.
    HVDispatch::asyncMain([self] {
      if (self) self->onClickedBtnAbort();
    });
    return;
  }
  const QSize need = QFontMetrics(label_->font())
                         .boundingRect(QRect(0, 0, 100000, 100000), Qt::AlignCenter, text)
                         .size();
  const QRect old = panel_->geometry();
  // The panel fits the unwrapped text plus 48 by 20 and keeps its centre: 200 by 17 text in an 800
  // by 40 panel at (100, 280) gives 248 by 37 at (376, 281).
  const QSize size(need.width() + 48, need.height() + 20);
  panel_->setGeometry(QRect(QPoint(old.x() + (old.width() - size.width()) / 2,
                                   old.y() + (old.height() - size.height()) / 2),
                            size));
  label_->setGeometry(0, 10, size.width(), need.height());
  panel_->update();
  disappear_ = Now() + static_cast<double>(kToastLife);
  // Each change schedules a check; only the one after the last change finds the time passed.
  After(std::chrono::milliseconds(3000), [self] {
    if (self && Now() > self->disappear_) self->onClickedBtnAbort();
  });
}

void HVXEmbedHUD::onClickedBtnAbort() {
  auto& list = hudList();
  // List membership is the dismissed flag, so a second call from the button, the timer or
  // hideHUDInWindow returns here.
  auto it = std::find(list.begin(), list.end(), this);
  if (it == list.end()) return;  // already dismissed
  list.erase(it);
  if (spinner_) spinner_->stopAnimation();
  if (panel_) {
    panel_->hide();
    panel_->deleteLater();
  }
  // The block is moved out and cleared before it runs, so a block that dismisses again or reads
  // abortion() finds none and it runs only once.
  std::function<void()> block = std::move(abortion_);
  abortion_ = nullptr;
  if (block) block();
  // Deleted later rather than now, since this can be running inside the clicked signal of the
  // overlay's own abort button.
  deleteLater();
}
