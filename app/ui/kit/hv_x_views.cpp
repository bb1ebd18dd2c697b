/*
 * Implements the small views with Qt events in place of cell and cursor-rect behaviour. The text
 * label computes its own rectangle and paints into it, and the hover view is driven by enter and
 * leave events. The drop target filters drags by file ending, and the image label hands left
 * presses to the window system's move. The button sets its cursor whenever its flag changes, and
 * the path copier closes a trailing open figure.
 */
#include "app/ui/kit/hv_x_views.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEnterEvent>
#include <QFileInfo>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>
#include <QWindow>

QRect HVXVCenterTextFieldCell::drawingRectForBounds(const QRect& bounds) const {
  QRect rect = bounds;
  if (verticalCenterDisabled || isEditingOrSelecting) return rect;
  // Measures the text's height at the bounds' width inside a very tall box, so wrapped lines are
  // not clipped.
  const QRect need = fontMetrics().boundingRect(
      QRect(0, 0, bounds.width(), 100000),
      static_cast<int>(alignment() & Qt::AlignHorizontal_Mask) | (wordWrap() ? Qt::TextWordWrap : 0),
      text());
  // Example: bounds 40 high and text 16 high give a surplus of 24, so the rectangle starts 12
  // lower and is 16 high; with no surplus, the bounds are returned unchanged.
  const float surplus = static_cast<float>(bounds.height()) - static_cast<float>(need.height());
  if (surplus > 0) {
    rect.setY(bounds.y() + static_cast<int>(surplus / 2));
    rect.setHeight(bounds.height() - static_cast<int>(surplus));
  }
  return rect;
}

QRect HVXVCenterTextFieldCell::editWithFrame(const QRect& frame) {
  if (verticalCenterDisabled) return frame;
  const QRect rect = drawingRectForBounds(frame);
  isEditingOrSelecting = true;  // the editor's own frame is not centred again
  // This second pass runs with centring skipped, so it returns rect unchanged.
  const QRect used = drawingRectForBounds(rect);
  isEditingOrSelecting = false;
  return used;
}

// Paints the text itself, top-aligned within the computed rectangle, in place of QLabel's own
// painting.
void HVXVCenterTextFieldCell::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect r = drawingRectForBounds(contentsRect());
  const int flags = static_cast<int>(alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignTop |
                    (wordWrap() ? Qt::TextWordWrap : 0);
  p.setPen(palette().color(foregroundRole()));
  p.drawText(r, flags, text());
}

HVXHoverView::HVXHoverView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_Hover);
}

void HVXHoverView::setMouseInside(bool inside) {
  // A repeated state is ignored, so the delegate hears only real changes.
  if (inside == mouse_inside_) return;
  mouse_inside_ = inside;
  update();
  if (hoverDelegate != nullptr) hoverDelegate->onHoverViewMouseOver(inside);
}

void HVXHoverView::enterEvent(QEnterEvent*) { setMouseInside(true); }
void HVXHoverView::leaveEvent(QEvent*) { setMouseInside(false); }

void HVXHoverView::paintEvent(QPaintEvent*) {
  // With an invalid (default) hoverColor, nothing is drawn.
  if (mouse_inside_ && hoverColor.isValid()) {
    QPainter p(this);
    p.fillRect(rect(), hoverColor);
  }
}

HVXDropableView::HVXDropableView(QWidget* parent) : QWidget(parent) { setAcceptDrops(true); }

std::optional<QString> HVXDropableView::findAcceptFileInBoard(const QMimeData* board) const {
  // An empty acceptFileTypes list means no drag is ever accepted.
  if (acceptFileTypes.isEmpty() || board == nullptr || !board->hasUrls()) return std::nullopt;
  for (const QUrl& url : board->urls()) {
    if (!url.isLocalFile()) continue;
    const QString path = url.toLocalFile();
    for (const QString& ending : acceptFileTypes) {
      // Endings are compared case-sensitively against the whole path, so ".p12" does not match
      // "X.P12".
      if (path.endsWith(ending, Qt::CaseSensitive)) return path;
    }
  }
  return std::nullopt;
}

namespace {

// A dropped file is linked where the source allows it, else copied.
void AcceptAsLinkOrCopy(QDropEvent* event) {
  event->setDropAction((event->possibleActions() & Qt::LinkAction) ? Qt::LinkAction
                                                                   : Qt::CopyAction);
  event->accept();
}

}  // namespace

// Entering and moving over the view are judged alike.
void HVXDropableView::dragEnterEvent(QDragEnterEvent* event) {
  HVXDropableView::dragMoveEvent(event);
}

void HVXDropableView::dragMoveEvent(QDragMoveEvent* event) {
  if (!findAcceptFileInBoard(event->mimeData())) {
    // An ignored drag cannot be dropped here.
    event->ignore();
    return;
  }
  AcceptAsLinkOrCopy(event);
}

void HVXDropableView::dropEvent(QDropEvent* event) {
  const std::optional<QString> file = findAcceptFileInBoard(event->mimeData());
  // The drop is accepted even when there is no delegate or no matching file.
  if (dropDelegate != nullptr && file) dropDelegate->performDropedFile(*file);
  AcceptAsLinkOrCopy(event);
}

void HVXMovableImageView::mousePressEvent(QMouseEvent* event) {
  QWidget* top = window();
  // A left press starts a window-system move; other buttons, or a window without a native handle,
  // go to QLabel.
  if (event->button() == Qt::LeftButton && top->windowHandle() != nullptr) {
    top->windowHandle()->startSystemMove();
    return;
  }
  QLabel::mousePressEvent(event);
}

HVXHandCursorButton::HVXHandCursorButton(QWidget* parent) : QPushButton(parent) {
  resetCursorRects();
}

void HVXHandCursorButton::setNoHand(bool no_hand) {
  no_hand_ = no_hand;
  resetCursorRects();
}

// Runs from the constructor and on every change of no_hand_.
void HVXHandCursorButton::resetCursorRects() {
  if (no_hand_) {
    unsetCursor();
  } else {
    setCursor(Qt::PointingHandCursor);
  }
}

std::optional<QPainterPath> hv_quartz_path(const QPainterPath& path) {
  // A path without elements yields none.
  if (path.elementCount() == 0) return std::nullopt;
  QPainterPath out;
  bool open = false;
  QPointF start;
  for (int i = 0; i < path.elementCount(); ++i) {
    const QPainterPath::Element e = path.elementAt(i);
    switch (e.type) {
      case QPainterPath::MoveToElement:
        out.moveTo(e);
        start = e;
        open = false;
        break;
      case QPainterPath::LineToElement:
        out.lineTo(e);
        // Qt records a close as a line back to the figure's start.
        open = QPointF(e) != start;
        break;
      case QPainterPath::CurveToElement:
        // A curve needs its two following data elements; a curve cut short is skipped.
        if (i + 2 < path.elementCount()) {
          out.cubicTo(e, path.elementAt(i + 1), path.elementAt(i + 2));
          open = QPointF(path.elementAt(i + 2)) != start;
          i += 2;
        }
        break;
      case QPainterPath::CurveToDataElement:
        break;
    }
  }
  // Only the last figure's state counts, since open is reset at every move.
  if (open) out.closeSubpath();
  return out;
}
