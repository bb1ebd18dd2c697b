#pragma once
// The application's tunnel controller. This base gives the shared instance, the clean-up after
// a helper that died, and the "utun_start" options; HVXUTUNController drives the helper, and
// the base's own instance operations only log.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/hv_json.h"

class HVUserData;

// What the controller needs of the installed helper program. The installer implements it;
// tests fake it. Both operations may block (an administrator prompt, a waited-for run) and are
// called on the pool only.
class HVXHelperLauncher {
 public:
  virtual ~HVXHelperLauncher() = default;
  // Whether the installed copy is valid (with privileges: also root-owned and set-user-ID);
  // when not and lay is set, installs it and answers whether that made it valid.
  virtual bool ensureInstalled(bool privileges, bool lay) = 0;
  // Starts the installed copy (installing it first when needed) with args and, when wait is
  // set, waits for its end. False when it was not started.
  virtual bool hatch(bool privileges, const std::vector<std::string>& args, bool wait) = 0;
};

class HVXVPNTunController {
 public:
  using OptionsCompletion = std::function<void(std::optional<HVJSON>)>;
  using CommandCompletion = std::function<void(const HVJSON&)>;
  // The online session's user data; null while there is none.
  using UserDataSource = std::function<std::shared_ptr<const HVUserData>()>;

  virtual ~HVXVPNTunController() = default;

  // The process's controller, an HVXUTUNController made on first use. Any thread.
  static std::shared_ptr<HVXVPNTunController> sharedController();
  // Removes what a helper of an earlier run left behind: restores the system's DNS, and when a
  // crash record is there, starts a clean-up helper with it. Returns at once; the work runs on
  // the pool. Any thread.
  static void cleanup();
  // Runs the installed helper with "restoresysdns" and waits for it, when the installed copy
  // matches the shipped one. Blocks: pool only.
  static void checkSysDNSChangedByNCAndRestore();

  // Wiring, done once at start (tests per test).
  static void setLauncher(std::shared_ptr<HVXHelperLauncher> launcher);
  static std::shared_ptr<HVXHelperLauncher> launcher();
  static void setUserDataSource(UserDataSource source);
  static std::shared_ptr<const HVUserData> currentUserData();

  // The options of "utun_start" for the session's user data: completion gets them on the pool,
  // or none at once when the session has no service of access 1.
  static void makeTunnelOptions(const OptionsCompletion& completion);
  // The options for this user data, or none without a service of access 1. Blocks while a
  // gateway name resolves.
  static std::optional<HVJSON> tunnelOptionsForUserData(const HVUserData& userdata);

  // The crash record: the helper's last "utun_start" reply, kept in the private folder.
  static std::string crashRecordPath();

  virtual std::string ipAddress() const;
  virtual std::string ifName() const;
  virtual int64_t tunStatus() const;
  virtual bool connected() const;
  virtual void startTunnelWithTitle(const std::string& title);
  virtual void stopTunnel();
  virtual void timingCheckAndConnect();
  virtual void controlCommand(const std::string& command, const HVJSON& param,
                              CommandCompletion completion);
};
