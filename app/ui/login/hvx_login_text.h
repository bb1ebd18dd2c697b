#pragma once
// Texts of the login window by key and Chinese default; "%@" in the App forms is the phone
// application's name.

#include <QLabel>
#include <QLineEdit>
#include <QString>

#include "app/ui/kit/hv_x_text.h"

inline QString hvx_login_text(const char* key, const char* default_text) {
  return HVXText::text(key, QString::fromUtf8(default_text));
}

inline QString hvx_login_text_app(const char* key, const char* default_text) {
  return hvx_login_text(key, default_text).replace(QStringLiteral("%@"), HVXText::appNameOrv());
}

// Gateway texts and user input are shown as they are, never read as markup.
inline QLabel* hvx_plain_label(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  return label;
}

// Secret fields: an input method neither learns nor offers what is typed.
inline void hvx_secret_field(QLineEdit* field, bool obscured) {
  field->setEchoMode(obscured ? QLineEdit::Password : QLineEdit::Normal);
  field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
}
