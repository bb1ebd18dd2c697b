/*
 * Keeps one process-wide port behind a mutex. shared() builds a plain port on first use when none
 * is installed: it answers each text with its Chinese default, gives an empty JSON array of error
 * messages, and uses the bundle name as the title. setShared replaces the port, and a null
 * argument makes the next shared() build a fresh plain one. HVXText sends every lookup through
 * whatever port is current; the base alert and URL methods only log, and the overlay methods do
 * nothing.
 */
#include "app/control/hvx_ui_port.h"

#include <mutex>

#include "client/kits/hv_app_log.h"
#include "client/kits/hv_bundle_info.h"

namespace {

class PlainPort : public HVXUIPort {
 public:
  std::string textForKey(const std::string&, const std::string& chinese_default) override {
    return chinese_default;
  }
  HVJSON errorMessages() override { return HVJSONArray(); }
  std::string appTitle() override { return HV_BUNDLE_NAME; }
};

std::mutex g_mu;
std::shared_ptr<HVXUIPort> g_port;

}  // namespace

std::shared_ptr<HVXUIPort> HVXUIPort::shared() {
  std::lock_guard<std::mutex> lock(g_mu);
  // Covers both first use and a setShared(nullptr), so callers never get null.
  if (g_port == nullptr) g_port = std::make_shared<PlainPort>();
  // A copy of the shared_ptr is returned, so a caller keeps its port alive even if setShared swaps
  // it out meanwhile.
  return g_port;
}

void HVXUIPort::setShared(std::shared_ptr<HVXUIPort> port) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_port = std::move(port);
}

std::string HVXText(const std::string& key, const std::string& chinese_default) {
  // Each call takes the mutex once through shared().
  return HVXUIPort::shared()->textForKey(key, chinese_default);
}

// Without an interface there is nobody to show anything to: alerts go to the log, and nothing
// is opened.
void HVXUIPort::alertMessageInformative(const std::string& message, const std::string&) {
  HVLog(2, "[info][vpncli][HVXUIPort alertMessage] %s", message.c_str());
}

void HVXUIPort::kindlyAlertMessage(const std::string& text) {
  HVLog(2, "[info][vpncli][HVXUIPort kindlyAlertMessage] %s", text.c_str());
}

void HVXUIPort::showHUDInWindow(Window, const std::string&) {}

void HVXUIPort::hideHUDInWindow(Window) {}

void HVXUIPort::openURLScheme(const std::string&, const std::optional<std::string>&) {
  HVLog(2, "[info][vpncli][HVXUIPort openURL] no interface to open it");
}

std::string HVXUIPort::tunnelTitle() {
  // By default the tunnel carries the same title as the application.
  return appTitle();
}

bool HVXUIPort::isMenuTracked() {
  return false;
}
