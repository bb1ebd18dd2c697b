#pragma once
// The GUI tests' kit: a recording presenter, a text collector, a marker table proving that
// each text is looked up by its key, and widget grabs for the screenshot run.

#include <stdlib.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QWidget>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/ui/kit/hv_x_presenter.h"
#include "app/ui/kit/hv_x_text.h"
#include "core/runtime/hv_json.h"

namespace hvtest {

// Records alerts and toasts; an alert's response is given by the test with answer().
class RecordingPresenter : public HVXPresenter {
 public:
  struct Alert {
    HVXAlertRequest request;
    Response done;
  };
  struct Toast {
    QWidget* window;
    QString text;
    bool alert;
  };
  void alert(const HVXAlertRequest& request, Response done) override {
    std::lock_guard<std::mutex> lock(mu);
    alerts.push_back({request, std::move(done)});
  }
  void toast(QPointer<QWidget> window, const QString& text, bool alert) override {
    std::lock_guard<std::mutex> lock(mu);
    toasts.push_back({window.data(), text, alert});
  }
  void answer(size_t index, int response) {
    Response done;
    {
      std::lock_guard<std::mutex> lock(mu);
      done = alerts.at(index).done;
    }
    if (done) done(response);
  }
  size_t alertCount() {
    std::lock_guard<std::mutex> lock(mu);
    return alerts.size();
  }
  size_t toastCount() {
    std::lock_guard<std::mutex> lock(mu);
    return toasts.size();
  }

  std::mutex mu;
  std::vector<Alert> alerts;
  std::vector<Toast> toasts;
};

// Installs a recording presenter for a scope.
struct ScopedRecordingPresenter {
  ScopedRecordingPresenter() : presenter(std::make_shared<RecordingPresenter>()) {
    HVXPresenter::setShared(presenter);
  }
  ~ScopedRecordingPresenter() { HVXPresenter::setShared(nullptr); }
  std::shared_ptr<RecordingPresenter> presenter;
};

// Every text a widget tree shows: labels, buttons, placeholders, tooltips, window titles,
// menus and boxes (group titles, message and informative texts).
inline QStringList CollectTexts(const QWidget* root) {
  QStringList out;
  auto add = [&](const QString& s) {
    if (!s.isEmpty()) out << s;
  };
  std::vector<const QWidget*> all{root};
  for (const QWidget* w : root->findChildren<QWidget*>()) all.push_back(w);
  for (const QWidget* w : all) {
    add(w->toolTip());
    if (w->isWindow()) add(w->windowTitle());
    if (auto* l = qobject_cast<const QLabel*>(w)) add(l->text());
    if (auto* b = qobject_cast<const QAbstractButton*>(w)) add(b->text());
    if (auto* e = qobject_cast<const QLineEdit*>(w)) add(e->placeholderText());
    if (auto* g = qobject_cast<const QGroupBox*>(w)) add(g->title());
    if (auto* m = qobject_cast<const QMessageBox*>(w)) {
      add(m->text());
      add(m->informativeText());
    }
    if (auto* menu = qobject_cast<const QMenu*>(w)) {
      add(menu->title());
      for (const QAction* a : menu->actions()) add(a->text());
    }
  }
  return out;
}

// The message box on screen, or null.
inline QMessageBox* OpenBox() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) return box;
  }
  return nullptr;
}

inline QString Marker(const char* key) { return QStringLiteral("<<%1>>").arg(key); }

// velmora_string with each given key -> its marker: a text shown as its marker was looked up
// by that key.
struct ScopedMarkerTable {
  explicit ScopedMarkerTable(const std::vector<const char*>& keys) {
    HVJSONObject table;
    for (const char* key : keys) table[key] = Marker(key).toStdString();
    HVXText::setVelmoraTable(HVJSON(table));
  }
  ~ScopedMarkerTable() { HVXText::setVelmoraTable(std::nullopt); }
};

// Locale variables for a scope; the tables are read again on entry and on exit.
struct ScopedLanguage {
  explicit ScopedLanguage(const char* language) {
    for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* old = getenv(v);
      saved.emplace_back(v, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(v);
    }
    if (language != nullptr) setenv("LANGUAGE", language, 1);
    HVXText::reload();
  }
  ~ScopedLanguage() {
    for (auto& [name, value] : saved) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    HVXText::reload();
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// Saves a grab of widget as <name>.png when the screenshot run asks for it (HV_SCREENSHOT_DIR).
inline void SaveShot(QWidget* widget, const QString& name) {
  const char* dir = getenv("HV_SCREENSHOT_DIR");
  if (dir == nullptr || widget == nullptr) return;
  QDir().mkpath(QString::fromLocal8Bit(dir));
  QApplication::processEvents();
  widget->grab().save(QString::fromLocal8Bit(dir) + "/" + name + ".png");
}

}  // namespace hvtest
