#pragma once
// An indeterminate spinner: twelve spokes, one brighter, turning while animated.

#include <QTimer>
#include <QWidget>

class HVXSpinner : public QWidget {
 public:
  explicit HVXSpinner(QWidget* parent = nullptr);
  void startAnimation();
  void stopAnimation();
  bool isAnimating() const { return timer_.isActive(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QTimer timer_;
  int step_ = 0;
};
