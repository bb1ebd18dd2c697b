/*
 * Looks up display strings in two JSON tables read lazily from Qt resources under one mutex, the
 * main table picked by the environment's locale. A key's main-table text becomes the default for
 * the velmora table, so velmora wins where it has the key. Overrides replace a table whole; reload
 * makes the next lookup read the resources again.
 */
#include "app/ui/kit/hv_x_text.h"

#include <stdlib.h>

#include <QCoreApplication>
#include <QFile>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <cctype>
#include <mutex>

namespace {

struct Tables {
  std::mutex mu;
  bool loaded = false;
  HVJSON main;
  HVJSON velmora;
  std::optional<HVJSON> main_override;
  std::optional<HVJSON> velmora_override;
};

Tables& tables() {
  static Tables* t = new Tables();  // used until exit, from any thread
  return *t;
}

// A file that cannot be opened, does not parse or is not an object yields an empty object, so
// lookups fall back to their defaults.
HVJSON LoadResource(const QString& path) {
  QFile file(path);
  HVJSON out = HVJSONObject();
  if (!file.open(QIODevice::ReadOnly)) return out;
  const QByteArray bytes = file.readAll();
  std::string error;
  HVJSON parsed;
  if (hv_json_parse_text(parsed, std::string_view(bytes.constData(), bytes.size()), error) &&
      parsed.is_object()) {
    out = std::move(parsed);
  }
  return out;
}

// Marked loaded even when a resource failed, so it is not read again until reload.
void EnsureLoaded(Tables& t) {
  if (t.loaded) return;
  t.main = LoadResource(HVXText::englishLocale() ? ":/hv/text/main_string.en.json"
                                                 : ":/hv/text/main_string.zh.json");
  t.velmora = LoadResource(":/hv/text/velmora_string.json");
  t.loaded = true;
}

// One table's answer: a text, or for a key with two defaults the text of this default.
std::string LookUp(const HVJSON& table, const char* key, const std::string& def) {
  if (!table.is_object()) return def;
  auto it = table.find(key);
  if (it == table.end()) return def;
  if (it->is_string()) return it->get_ref<const std::string&>();
  // An object entry is queried with the default text as both its key and its fallback.
  if (it->is_object()) return hv_json_get_str(*it, def.c_str(), def);
  return def;
}

std::string FirstLocale() {
  // The first non-empty variable wins; LANGUAGE may list several, so only its first item counts.
  // None set gives an empty string, which englishLocale treats as not English.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = getenv(name);
    if (v == nullptr || *v == '\0') continue;
    std::string s(v);
    if (std::string(name) == "LANGUAGE") s = s.substr(0, s.find(':'));
    if (s.empty()) continue;
    return s;
  }
  return "";
}

}  // namespace

bool HVXText::englishLocale() {
  std::string s = FirstLocale();
  // Strips codeset and modifier, lowers case and turns _ into -: "en_US.UTF-8" becomes "en-us" and
  // counts as English; "zh_CN" does not.
  s = s.substr(0, s.find_first_of(".@"));
  for (char& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '_') c = '-';
  }
  return s == "en" || s.rfind("en-", 0) == 0;
}

std::string HVXText::textUtf8(const char* key, const std::string& default_text) {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mu);
  EnsureLoaded(t);
  const std::string first = LookUp(t.main_override ? *t.main_override : t.main, key, default_text);
  return LookUp(t.velmora_override ? *t.velmora_override : t.velmora, key, first);
}

QString HVXText::text(const char* key, const QString& default_text) {
  return QString::fromStdString(textUtf8(key, default_text.toStdString()));
}

QString HVXText::appNameOrv() { return text("APP_NAME_ORVKEY", QStringLiteral("MarevoID")); }

void HVXText::setMainTable(std::optional<HVJSON> table) {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mu);
  t.main_override = std::move(table);
}

void HVXText::setVelmoraTable(std::optional<HVJSON> table) {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mu);
  t.velmora_override = std::move(table);
}

void HVXText::reload() {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mu);
  t.loaded = false;
}

bool HVXText::installQtTranslation() {
  // Any earlier translator is removed first, so a switch to English leaves none installed; false
  // only when Qt's Chinese translations fail to load.
  static QTranslator* translator = nullptr;  // lives as long as the application
  if (translator != nullptr) {
    QCoreApplication::removeTranslator(translator);
    delete translator;
    translator = nullptr;
  }
  if (englishLocale()) return true;
  auto* loaded = new QTranslator();
  if (!loaded->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                    QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete loaded;
    return false;
  }
  translator = loaded;
  QCoreApplication::installTranslator(translator);
  return true;
}
