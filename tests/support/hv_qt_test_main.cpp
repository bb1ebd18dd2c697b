// The GUI tests' start: one QApplication for the whole binary (offscreen unless the caller chose
// a platform, as the screenshot run does), with the application's main queue on its thread.
#include <stdlib.h>

#include <QApplication>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/dispatch/hv_dispatch.h"
#include "platform/dispatch/qt/hv_qt_main_queue.h"

extern "C" void hv_test_main_setup() {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static int argc = 1;
  static char name[] = "hv_gui_tests";
  static char* argv[] = {name, nullptr};
  // Kept for the whole run: widgets and queues of finished tests are torn down before exit.
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
  HVDispatch::setMain(std::make_shared<HVQtMainQueue>());
}

// Leak checks skip what Qt, fontconfig and the platform plug-ins keep for the process.
extern "C" const char* __lsan_default_suppressions() {
  static const std::string text = [] {
    std::ifstream in(std::string(HV_SOURCE_DIR) + "/tests/support/lsan_qt.supp");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }();
  return text.c_str();
}

// Qt is not built with the thread sanitizer and hands posted events between threads under its
// own futex-based lock, which the sanitizer cannot see; what Qt's library does itself is left out,
// while every access of ours is still checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so\n";
}
