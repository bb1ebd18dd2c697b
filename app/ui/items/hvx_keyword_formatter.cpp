/*
 * Formats a node's name for a filtered view. A value is shown only when it is a string, and an
 * edit takes the typed text as it is. The attributed form lays the default format over the whole
 * text, then a red range over the keyword's first case-insensitive match.
 */
#include "app/ui/items/hvx_keyword_formatter.h"

#include <QColor>

#include "client/kits/app/hv_misc_kit_app.h"

QString HVXKeywordFormatter::lowercaseKeyword(const QString& text) {
  // The tree's keywords are lower-cased by this same function.
  return QString::fromStdString(HVMiscKitApp::lowercaseString(text.toStdString()));
}

std::optional<QString> HVXKeywordFormatter::stringForObjectValue(const QVariant& value) {
  // Only a QString variant counts. A number or any other type gives none, and the attributed text
  // is then empty.
  if (value.typeId() != QMetaType::QString) return std::nullopt;
  return value.toString();
}

bool HVXKeywordFormatter::getObjectValueForString(QVariant* value, const QString& text,
                                                  QString* error) {
  // Either out pointer may be null, and the call never reports a failure.
  if (value != nullptr) *value = text;
  if (error != nullptr) error->clear();
  return true;
}

HVXAttributedText HVXKeywordFormatter::attributedStringForObjectValue(
    const QVariant& value, const QTextCharFormat& defaults) const {
  HVXAttributedText out;
  out.text = stringForObjectValue(value).value_or(QString());
  QTextLayout::FormatRange whole;
  whole.start = 0;
  whole.length = static_cast<int>(out.text.size());
  whole.format = defaults;
  out.formats.append(whole);
  // No keyword, or an empty one, leaves just the whole-text range.
  if (!keyword_ || keyword_->isEmpty()) return out;
  const qsizetype at = out.text.indexOf(*keyword_, 0, Qt::CaseInsensitive);
  if (at < 0) return out;
  QTextLayout::FormatRange mark;
  mark.start = static_cast<int>(at);
  // Clamped to the shown text, whatever the keyword's length.
  mark.length = static_cast<int>(std::min(keyword_->size(), out.text.size() - at));
  mark.format = defaults;
  mark.format.setForeground(QColor(Qt::red));
  out.formats.append(mark);
  return out;
}
