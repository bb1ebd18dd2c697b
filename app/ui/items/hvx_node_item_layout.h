#pragma once
// A main-page item's geometry in its two styles (an icon grid cell, a list row) and the
// choice of a node's icon, as pure functions. Frames are in widget coordinates (y downwards).

#include <QImage>
#include <QRectF>
#include <QSizeF>

#include <optional>
#include <vector>

struct HVXNodeItemFrames {
  QRectF iconImage;
  QRectF nameText;
  QRectF bookmarkButton;
  QRectF urlText;
  QRectF rowLine;
  bool urlVisible = false;
  bool rowLineVisible = false;
  // The name is centred in the grid, left-aligned in the list.
  bool nameCentered = true;
};

// Frames of an item of size, in the grid (icon_style) or list style. row_line_height is the
// separator's height (0 without one); has_icon says whether there is an icon view, which
// places the text column; bookmark_node gives a bookmark's taller name.
HVXNodeItemFrames hvx_node_item_frames(QSizeF size, bool icon_style, double row_line_height,
                                       bool has_icon, bool bookmark_node);

// Node types of the service tree: folder 1, service 2, bookmark 4, add-bookmark 5, go-back 6.
enum class HVXNodeIconKind { kGroup, kServiceType, kBookmarkAdd, kGoBack, kDefault };
HVXNodeIconKind hvx_node_icon_kind(long node_type);

// The node's image, made only when the node has none yet (it then stays on the node): the
// group icon of the child types, the service type's icon (the data's type, 0 without data),
// "ic_bookmark_add", "ic_svc_goback" or "ic_svc_default".
const QImage& hvx_node_ensure_icon(std::optional<QImage>& node_image, long node_type,
                                   const std::optional<std::vector<long>>& child_types,
                                   long data_type);
