#pragma once
// What login and session control ask of the user interface, which implements this port and
// installs it at start-up (control never links the interface). Until one is installed a plain
// port answers: every text its Chinese default, an empty error-message table, the bundle's name.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime/hv_json.h"

class HVXUIPort {
 public:
  virtual ~HVXUIPort() = default;

  // The shown text of key: the interface's tables looked up with chinese_default as the text
  // when they hold none. Any thread.
  virtual std::string textForKey(const std::string& key, const std::string& chinese_default) = 0;
  // A new copy of the OEM error-message table: an array of {"errcode", "cn", "en"} texts.
  virtual HVJSON errorMessages() = 0;
  // The application's title.
  virtual std::string appTitle() = 0;

  // The installed port, else the plain one. Any thread.
  static std::shared_ptr<HVXUIPort> shared();
  // Installs the port (null puts the plain one back).
  static void setShared(std::shared_ptr<HVXUIPort> port);

  // ---- alerts, the busy overlay, URLs, the tunnel's title, menu tracking ----
  // A window of the interface, passed through control untouched; null: no window.
  using Window = void*;
  // An alert with its informative text. Any thread.
  virtual void alertMessageInformative(const std::string& message, const std::string& informative);
  // A toast in the key window while one is visible, else an alert. Any thread.
  virtual void kindlyAlertMessage(const std::string& text);
  // The busy overlay anchored to window (no abort button) showing text, and its closing. Main
  // thread.
  virtual void showHUDInWindow(Window window, const std::string& text);
  virtual void hideHUDInWindow(Window window);
  // Opens url (one argument to the opener, never a shell line); a given scheme replaces the
  // URL's. Any thread.
  virtual void openURLScheme(const std::string& url, const std::optional<std::string>& scheme);
  // The title the tunnel's window and notices carry.
  virtual std::string tunnelTitle();
  // Whether a menu (or a mouse drag) is being tracked now. Any thread.
  virtual bool isMenuTracked();

  // ---- update checker ----
  // A new update checker offers an update that the gateway announced: info holds
  // "client_upgrade" (2: mandatory), "client_version", "upgrade_message" and "client_download".
  // No window. The plain port shows nothing. Main thread.
  virtual void checkFromGatewayWithUpdateInfo(const HVJSON& /*info*/) {}
  // A new update checker for host (an IPv6 address in brackets) and port reads the gateway's
  // update manifest. block gets (false, null) when the check starts and (true, the update
  // information or null) when it ends, on the main thread. The plain port answers at once:
  // done, no update.
  using CheckVersionBlock = std::function<void(bool done, const HVJSON& info)>;
  virtual void checkVersion(const std::string& /*host*/, int64_t /*port*/,
                            CheckVersionBlock block) {
    if (block) block(true, HVJSON());
  }
};

// The shown text of a control text by its key and Chinese default.
std::string HVXText(const std::string& key, const std::string& chinese_default);
