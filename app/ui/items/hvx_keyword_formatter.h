#pragma once
// Marks the first occurrence of the filter keyword in a shown name in red. The keyword is
// searched in the shown text itself, ignoring case, so that the mark always lies on the shown
// characters even where lower-casing changes a text's length.

#include <QString>
#include <QTextCharFormat>
#include <QVariant>

#include <optional>

#include "app/ui/kit/hv_x_view_kit.h"

class HVXKeywordFormatter {
 public:
  // The one lower-casing that filter and tree keywords go through.
  static QString lowercaseKeyword(const QString& text);

  const std::optional<QString>& keyword() const { return keyword_; }
  void setKeyword(std::optional<QString> keyword) { keyword_ = std::move(keyword); }

  // The value when it is a text, else none.
  static std::optional<QString> stringForObjectValue(const QVariant& value);
  // The text itself is the value; always true.
  static bool getObjectValueForString(QVariant* value, const QString& text, QString* error);
  // The text in the default format, the keyword's first occurrence (case ignored) in red.
  HVXAttributedText attributedStringForObjectValue(const QVariant& value,
                                                   const QTextCharFormat& defaults) const;

 private:
  std::optional<QString> keyword_;
};
