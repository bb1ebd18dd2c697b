#pragma once
// Finds out whether the gateway the user is connected to offers a newer build: the gateway
// publishes a small JSON manifest over HTTPS on its own address; a manifest for this
// application with a higher version turns the update menu item into a download item and, when
// the user asked, an alert offers the download in the browser. Nothing is downloaded here.
//
// Main thread. A checker serves one check and lives until its result has been shown.

#include <QAction>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime/hv_json.h"

// Settings (HVSettings): the gateway's paths of the manifest and of the download it names.
inline constexpr const char* kHVXSettingUpdateManifestPath = "update_manifest_path";
inline constexpr const char* kHVXSettingUpdateDownloadPath = "update_download_path";
inline constexpr const char* kHVXUpdateManifestPathDefault =
    "/download/mobile/software/macos-version.json";
inline constexpr const char* kHVXUpdateDownloadPathDefault =
    "/download/mobile/software/macos_inhouse.dmg";

class HVXUpgrader : public std::enable_shared_from_this<HVXUpgrader> {
 public:
  using Info = std::optional<HVJSON>;

  // A checker that is not busy.
  static std::shared_ptr<HVXUpgrader> create();

  // The whole check with its display: the menu item's title and state, the busy overlay and
  // the alert or toast of an interactive check.
  void checkAndUpdate(bool interactive, QWidget* mainWin, QAction* menuItem);
  // block gets (false, none) once the check starts, then (true, the update information or
  // none). Nothing while busy.
  void checkVersion(std::function<void(bool done, Info info)> block);
  // Fetches and reads the gateway's manifest; block gets the update information or none.
  void checkInHouseVpn(std::function<void(Info info)> block);
  // The update alert, 360 wide, as a sheet of window; suppression changes nothing.
  void showVersion(const HVJSON& info, QWidget* window, bool suppression);
  // Opens the address in the user's browser.
  static void openTrackViewURL(const QString& url);

  // Checks nothing in the application starts: an update pushed by the gateway, shown as a sheet
  // of the application's main window whatever mainWin is ("client_upgrade" 2: mandatory, no
  // "later" button) ...
  void checkFromGatewayWithUpdateInfo(const HVJSON& info, QWidget* mainWin);
  // ... and the application-store lookup service ("app_store_lookup_host"; empty: none).
  void checkInHouseEnt(std::function<void(Info info)> block);

  bool busy() const { return busy_; }
  std::string vpnHost;
  int64_t vpnPort = 0;
  // The version the manifest's is compared with: the bundle's unless a test sets one.
  std::string appVersion;

 private:
  HVXUpgrader();
  bool busy_ = false;
};
