#pragma once
// What login and session control ask of the user interface, which implements this port and
// installs it at start-up (control never links the interface). Until one is installed a plain
// port answers: every text its Chinese default, an empty error-message table, the bundle's name.

#include <memory>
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
