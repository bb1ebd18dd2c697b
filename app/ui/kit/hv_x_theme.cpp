/*
 * Supplies the brand-dependent values. The title comes from the build's display name, with a fixed
 * fallback. Three fixed colours are looked up by key. There is one shared clear image, resource
 * images looked up by name, and an error-message table built fresh on each call.
 */
#include "app/ui/kit/hv_x_theme.h"

#include "client/kits/hv_bundle_info.h"
#include "client/kits/ui/hv_ui_kit.h"

QString HVXTheme::appTitle() {
  const QString name = QStringLiteral(HV_BUNDLE_DISPLAY_NAME);
  // An empty display name falls back to the fixed title, so the title is never empty.
  return name.isEmpty() ? QStringLiteral("MarevoVPN") : name;
}

QColor HVXTheme::colorForKey(const QString& key) {
  if (key == QLatin1String("color_link")) return HVUIKit::colorWithRGB(0x40C0F0);
  if (key == QLatin1String("color_label")) return HVUIKit::colorWithRGB(0xEEEEEE);
  if (key == QLatin1String("color_hint")) return HVUIKit::colorWithRGB(0xFF7400);
  return QColor(Qt::transparent);
}

const QImage& HVXTheme::clearImage() {
  // Built on the first call and kept for the process; every caller gets a reference to this same
  // image.
  static const QImage image = HVUIKit::imageWithColorSize(QColor(Qt::transparent), 1, 1);
  return image;
}

std::optional<QImage> HVXTheme::imageNamed(const QString& name) {
  QImage image(QStringLiteral(":/hv/images/%1.png").arg(name));
  if (image.isNull()) return std::nullopt;
  return image;
}

// Each call builds a new array, so a caller may change its copy without affecting later calls.
HVJSONArray HVXTheme::errorMessages() {
  HVJSONArray table;
  table.push_back(HVJSONObject{
      {"errcode", "0x0CC00101"},
      {"cn", "您手机号码为空，请联系信息公司IT服务热线进行处理，联系电话000-00000000"},
      {"en", "Your mobile number does not exist, please contact the administrator."}});
  table.push_back(HVJSONObject{
      {"errcode", "0x0CC00102"},
      {"cn", "您手机号码不合规，请联系信息公司IT服务热线进行处理，联系电话000-00000000"},
      {"en", "Your mobile number is invalid, please contact the administrator."}});
  return table;
}
