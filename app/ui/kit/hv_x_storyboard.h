#pragma once
// Windows made by identifier: each window library registers its factories, and callers ask
// for "window_login_main", "window_waiting_sheet" and kin without linking that library.

#include <QString>
#include <QWidget>

#include <functional>

class HVXStoryboard {
 public:
  using Factory = std::function<QWidget*(QWidget* parent)>;
  // A later registration of the same identifier replaces the earlier one.
  static void registerController(const QString& identifier, Factory factory);
  // A new window or controller, or none for an unknown identifier. GUI thread.
  static QWidget* instantiateController(const QString& identifier, QWidget* parent = nullptr);
};
