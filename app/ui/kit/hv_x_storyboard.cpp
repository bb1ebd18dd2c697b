/*
 * Keeps one process-wide map from identifier to factory under one mutex, seeded with the waiting
 * sheet. instantiateController copies the factory under the lock and calls it outside, so a
 * factory may itself register or instantiate without deadlock.
 */
#include "app/ui/kit/hv_x_storyboard.h"

#include <map>
#include <mutex>

#include "app/ui/kit/hv_x_dialogs.h"

namespace {

std::mutex g_factories_mu;

std::map<QString, HVXStoryboard::Factory>& factories() {
  // The kit's own scenes are there from the start.
  static auto* map = new std::map<QString, HVXStoryboard::Factory>{
      {QStringLiteral("window_waiting_sheet"),
       [](QWidget* parent) -> QWidget* { return new HVXWaitingSheetVC(parent); }}};
  return *map;
}

}  // namespace

void HVXStoryboard::registerController(const QString& identifier, Factory factory) {
  std::lock_guard<std::mutex> lock(g_factories_mu);
  factories()[identifier] = std::move(factory);
}

QWidget* HVXStoryboard::instantiateController(const QString& identifier, QWidget* parent) {
  Factory factory;
  {
    std::lock_guard<std::mutex> lock(g_factories_mu);
    auto it = factories().find(identifier);
    if (it == factories().end()) return nullptr;
    factory = it->second;
  }
  // A registered but empty factory also yields null.
  return factory ? factory(parent) : nullptr;
}
