/*
 * Works out an item's subview frames in a bottom-left, y-up system, as the numbers are written.
 * Flip then turns each frame into Qt's top-left system using the item's height. The grid style
 * sets the icon, name and bookmark button; the list style adds the url text and the separator
 * line. The icon choice maps a node type to a kind, and hvx_node_ensure_icon fills a node's
 * missing image from that kind.
 */
#include "app/ui/items/hvx_node_item_layout.h"

#include "app/ui/kit/hv_x_theme.h"
#include "app/ui/kit/hv_x_view_kit.h"

namespace {

// From a frame whose origin is the item's bottom left (y upwards) to widget coordinates.
QRectF Flip(double height, double x, double y, double w, double h) {
  // The top edge is the height minus the bottom and the box's height. With height 100, y 10 and h
  // 20, the widget rect starts at 70.
  return QRectF(x, height - y - h, w, h);
}

QImage Named(const char* name) {
  return HVXTheme::imageNamed(QString::fromLatin1(name)).value_or(QImage());
}

}  // namespace

HVXNodeItemFrames hvx_node_item_frames(QSizeF size, bool icon_style, double row_line_height,
                                       bool has_icon, bool bookmark_node) {
  const double W = size.width();
  const double H = size.height();
  HVXNodeItemFrames f;
  if (icon_style) {
    // A 72-pixel icon, centred across and 5 pixels below the top, since H - (H - 77) - 72 is 5.
    f.iconImage = Flip(H, (W - 72) / 2, H - 77, 72, 72);
    // The name fills the band 2 pixels in from the sides and the bottom, up to 80 pixels from the
    // top.
    f.nameText = Flip(H, 2, 2, W - 4, H - 82);
    // The bookmark button's top lines up with the icon's at 5, and its right edge with the icon's
    // right edge (48 + 24 is 72).
    f.bookmarkButton = Flip(H, (W - 72) / 2 + 48, H - 29, 24, 24);
    f.nameCentered = true;
    return f;
  }
  const double L = row_line_height;
  // The text column starts at 60 with an icon (12 margin, 32 icon, 4, 12) and at 48 without one.
  const double X = has_icon ? 12 + 32 + 4 + 12 : 48;
  // The icon and the button are centred in the height above the separator. For H 60 and L 0, the
  // icon's bottom is at 13, so its widget top is 60 - 13 - 32 = 15.
  f.iconImage = Flip(H, 12, (H - 32 + L) / 2 - 1, 32, 32);
  f.bookmarkButton = Flip(H, W - 32, (H - 20 + L) / 2 - 1, 20, 20);
  f.nameText =
      bookmark_node ? Flip(H, X, L - 1, W - X - 24, H - L) : Flip(H, X, L + 16, W - X - 24, 17);
  f.urlText = Flip(H, X + 16, L - 1, W - X - 40, 17);
  // The separator runs along the bottom, starting at y -1 with height L.
  f.rowLine = Flip(H, 2, -1, W - 4, L);
  f.urlVisible = true;
  f.rowLineVisible = true;
  f.nameCentered = false;
  return f;
}

HVXNodeIconKind hvx_node_icon_kind(long node_type) {
  switch (node_type) {
    case 1:
      return HVXNodeIconKind::kGroup;
    case 2:
    case 4:
      return HVXNodeIconKind::kServiceType;
    case 5:
      return HVXNodeIconKind::kBookmarkAdd;
    case 6:
      return HVXNodeIconKind::kGoBack;
    default:
      return HVXNodeIconKind::kDefault;
  }
}

const QImage& hvx_node_ensure_icon(std::optional<QImage>& node_image, long node_type,
                                   const std::optional<std::vector<long>>& child_types,
                                   long data_type) {
  // An image already on the node is returned untouched, so the icon is only built while the node
  // has none.
  if (node_image) return *node_image;
  switch (hvx_node_icon_kind(node_type)) {
    case HVXNodeIconKind::kGroup:
      node_image = HVXViewKit::iconOfGroup(child_types);
      break;
    case HVXNodeIconKind::kServiceType:
      node_image = HVXViewKit::iconOfServiceType(data_type);
      break;
    case HVXNodeIconKind::kBookmarkAdd:
      node_image = Named("ic_bookmark_add");
      break;
    case HVXNodeIconKind::kGoBack:
      node_image = Named("ic_svc_goback");
      break;
    case HVXNodeIconKind::kDefault:
      node_image = Named("ic_svc_default");
      break;
  }
  // The reference points into node_image, so it is valid only while that optional lives and is not
  // reset.
  return *node_image;
}
