/*
 * Draws twelve spokes 30 degrees apart round the centre and advances one step every 80 ms while
 * the timer runs.
 */
#include "app/ui/kit/hv_x_spinner.h"

#include <QPainter>

HVXSpinner::HVXSpinner(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  timer_.setInterval(80);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    step_ = (step_ + 1) % 12;
    update();
  });
}

void HVXSpinner::startAnimation() { timer_.start(); }
void HVXSpinner::stopAnimation() { timer_.stop(); }

void HVXSpinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal side = qMin(width(), height());
  p.translate(width() / 2.0, height() / 2.0);
  for (int i = 0; i < 12; ++i) {
    QColor c(Qt::white);
    // With d = (i + 12 - step) % 12, d = 0 is fully opaque; others fade: d = 1 gives 0.25 + 0.75 *
    // 11/24 ≈ 0.59, d = 11 gives ≈ 0.28.
    c.setAlphaF(0.25 + 0.75 * ((i + 12 - step_) % 12 == 0 ? 1.0 : (12 - ((i + 12 - step_) % 12)) / 24.0));
    p.setPen(QPen(c, side / 12.0, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(0, -side * 0.22), QPointF(0, -side * 0.42));
    p.rotate(30);
  }
}
