#pragma once
// Small views: a vertically centred text, a view that highlights under the pointer, a file drop
// target, an image that drags its window, a button with the pointing hand, and a path copy.

#include <QLabel>
#include <QMimeData>
#include <QPainterPath>
#include <QPushButton>
#include <QStringList>
#include <QWidget>

#include <optional>

// A label whose text sits in the vertical middle of its bounds, unless it needs more height
// than there is (then it stays at the top) or centring is off.
class HVXVCenterTextFieldCell : public QLabel {
 public:
  using QLabel::QLabel;
  bool verticalCenterDisabled = false;
  bool isEditingOrSelecting = false;

  // The rectangle the text is drawn in for bounds.
  QRect drawingRectForBounds(const QRect& bounds) const;
  // The frame an editor for the text gets: the drawing rectangle, not centred twice.
  QRect editWithFrame(const QRect& frame);
  QRect selectWithFrame(const QRect& frame) { return editWithFrame(frame); }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class HVXHoverViewDelegate {
 public:
  virtual ~HVXHoverViewDelegate() = default;
  virtual void onHoverViewMouseOver(bool inside) = 0;
};

// Fills itself with hoverColor while the pointer is over it and tells its delegate.
class HVXHoverView : public QWidget {
 public:
  explicit HVXHoverView(QWidget* parent = nullptr);
  bool mouseInside() const { return mouse_inside_; }
  void setMouseInside(bool inside);
  QColor hoverColor;
  HVXHoverViewDelegate* hoverDelegate = nullptr;  // borrowed

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool mouse_inside_ = false;
};

class HVXDropableViewDelegate {
 public:
  virtual ~HVXDropableViewDelegate() = default;
  virtual void performDropedFile(const QString& path) = 0;
};

// Takes files whose names end with one of acceptFileTypes (".p12", case-sensitive). The file
// is only read, so a drop links when the source offers it and copies otherwise.
class HVXDropableView : public QWidget {
 public:
  explicit HVXDropableView(QWidget* parent = nullptr);
  QStringList acceptFileTypes;
  HVXDropableViewDelegate* dropDelegate = nullptr;  // borrowed

  // The first local file of the drag, in its order, with an accepted ending; none otherwise.
  std::optional<QString> findAcceptFileInBoard(const QMimeData* board) const;

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
};

// An image that moves its window when dragged.
class HVXMovableImageView : public QLabel {
 public:
  using QLabel::QLabel;
  bool mouseDownCanMoveWindow() const { return true; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
};

// A button with the pointing-hand cursor, unless noHand.
class HVXHandCursorButton : public QPushButton {
 public:
  explicit HVXHandCursorButton(QWidget* parent = nullptr);
  bool noHand() const { return no_hand_; }
  void setNoHand(bool no_hand);

 private:
  void resetCursorRects();
  bool no_hand_ = false;
};

// A new path with the same elements, its last figure closed when it was left open; none for a
// path without elements.
std::optional<QPainterPath> hv_quartz_path(const QPainterPath& path);
