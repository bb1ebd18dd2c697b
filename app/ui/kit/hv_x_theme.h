#pragma once
// The brand-dependent values: the application's title, the interface's colours, images of the
// resources, and the OEM message table handed to the core at start-up.

#include <QColor>
#include <QImage>
#include <QString>

#include <optional>

#include "core/runtime/hv_json.h"

class HVXTheme {
 public:
  // HV_BUNDLE_DISPLAY_NAME of the build, or "MarevoVPN" when it is empty.
  static QString appTitle();
  static QString tunnelTitle() { return appTitle(); }
  // "color_link", "color_label", "color_hint"; the clear colour for any other key.
  static QColor colorForKey(const QString& key);
  // A 1 x 1 clear image, made once.
  static const QImage& clearImage();
  // The named image of the resources (":/hv/images/<name>.png"), or none.
  static std::optional<QImage> imageNamed(const QString& name);
  // A new copy of the OEM error-message table: [{"errcode", "cn", "en"}, ...].
  static HVJSONArray errorMessages();
};
