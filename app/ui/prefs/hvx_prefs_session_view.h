#pragma once
// What the preferences window reads of the online session: a snapshot of the values it shows,
// or none while no session is online. The default view reads the session model, the user data
// and the tunnel controller; tests install a fake.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/control/login/hvx_auth_track_item.h"
#include "app/ui/sheets/hvx_password_vc.h"

struct HVXPrefsSessionSnapshot {
  int64_t uid = 0;
  std::string vpn_host;
  int64_t vpn_port = 443;
  // The user data's user name and login time.
  std::string username;
  std::optional<std::chrono::system_clock::time_point> ctime;
  // The user data's "auth_tracks".
  std::vector<std::shared_ptr<HVXAuthTrackItem>> authTracks;
  // The tunnel's address; empty without a tunnel.
  std::string ipAddress;
  int64_t upBytes = 0;
  int64_t downBytes = 0;
};

class HVXPrefsSessionView {
 public:
  virtual ~HVXPrefsSessionView() = default;
  // The session's values; none (or a uid below 1) while offline. Called on the global pool.
  virtual std::optional<HVXPrefsSessionSnapshot> snapshot() = 0;
  // The options the password sheet opens with. Main thread.
  virtual HVXPasswordSheetOptions passwordOptions() = 0;

  // The installed view; by default a view over the process's session model. Any thread.
  static std::shared_ptr<HVXPrefsSessionView> shared();
  static void setShared(std::shared_ptr<HVXPrefsSessionView> view);
};
