#pragma once
// Every user-visible text is named by a key and a Chinese default: looked up in "main_string"
// with that default, and the result looked up again under the key in the customer table
// "velmora_string". main_string is the English or the Chinese table, chosen from the locale
// variables as the core's error catalogue chooses its language.

#include <QString>

#include <optional>
#include <string>

#include "core/runtime/hv_json.h"

class HVXText {
 public:
  // The text of key; default_text is the Chinese default.
  static QString text(const char* key, const QString& default_text);
  static std::string textUtf8(const char* key, const std::string& default_text);
  // The phone application's name that texts with "%@" carry: "APP_NAME_ORVKEY".
  static QString appNameOrv();

  // Whether the first set one of LANGUAGE (its first entry), LC_ALL, LC_MESSAGES, LANG names
  // English ("en", "en-*"; ".codeset" and "@modifier" cut, "_" read as "-").
  static bool englishLocale();

  // Tables other than the shipped ones (a test's marker table, say); none puts back the
  // shipped table. Each is a JSON object key -> text, or key -> {default -> text}.
  static void setMainTable(std::optional<HVJSON> table);
  static void setVelmoraTable(std::optional<HVJSON> table);
  // Reads the locale variables and the shipped tables again.
  static void reload();

  // Qt's own texts (standard buttons, "bytes") in the text language: Qt's Chinese translation
  // when the texts are Chinese, none (Qt's English) otherwise. Needs the application object;
  // false when the translation is not installed on the system.
  static bool installQtTranslation();
};

// The text of key, its Chinese default given as UTF-8 (as the sources write it).
inline QString HVXTr(const char* key, const char* zh) {
  return HVXText::text(key, QString::fromUtf8(zh));
}
