/*
 * Supplies the default HVXPrefsSessionView and the process-wide slot that holds the installed
 * view. SessionModelView reads the shared session model afresh on every call and copies what the
 * preferences window shows into a new snapshot, or into the password sheet's options. The slot is
 * filled lazily under a mutex: shared() installs the default view on first use, and again after
 * setShared(nullptr), while setShared replaces whatever is there.
 */
#include "app/ui/prefs/hvx_prefs_session_view.h"

#include <mutex>
#include <utility>

#include "app/control/session/model/hvx_session_model.h"
#include "app/control/tunnel/hvx_vpn_tun_controller.h"
#include "client/models/hv_user_data.h"

namespace {

// The process's session model, its user data and the tunnel controller's address.
class SessionModelView : public HVXPrefsSessionView {
 public:
  std::optional<HVXPrefsSessionSnapshot> snapshot() override {
    const auto session = HVXSessionModel::sharedSession();
    // With the lowest state bit clear there is no snapshot, whatever the user data holds.
    if ((session->state() & 1) == 0) return std::nullopt;
    const std::shared_ptr<HVUserData> data = session->userdata();
    if (data == nullptr || data->uid < 1) return std::nullopt;
    HVXPrefsSessionSnapshot snap;
    snap.uid = data->uid;
    snap.vpn_host = session->vpn_host();
    snap.vpn_port = session->vpn_port();
    // The user and login time the gateway's user data names, not what was typed.
    snap.username = data->username;
    snap.ctime = data->ctime;
    // Tracks are copied only when the user data holds "auth_tracks" as a TrackList; otherwise the
    // snapshot's list stays empty.
    if (const auto* tracks = data->extraValueForKey<HVXAuthRecord::TrackList>("auth_tracks")) {
      snap.authTracks = *tracks;
    }
    snap.ipAddress = HVXVPNTunController::sharedController()->ipAddress();
    snap.upBytes = static_cast<int64_t>(session->upBytes());
    snap.downBytes = static_cast<int64_t>(session->downBytes());
    return snap;
  }

  HVXPasswordSheetOptions passwordOptions() override {
    const HVXPasswordOptions from = HVXSessionModel::sharedSession()->passwordOptions();
    HVXPasswordSheetOptions options;
    options.vpn_host = from.vpn_host;
    options.vpn_port = from.vpn_port;
    options.policy = from.policy;
    // An empty track list leaves the sheet option at its default.
    if (!from.auth_tracks.empty()) options.auth_tracks = from.auth_tracks;
    options.initialization = from.initialization;
    return options;
  }
};

std::mutex g_mu;
std::shared_ptr<HVXPrefsSessionView>& Slot() {
  // Allocated once and never freed, so the slot outlives static destruction and callers late in
  // the process's end still find it.
  static auto* slot = new std::shared_ptr<HVXPrefsSessionView>();
  return *slot;
}

}  // namespace

std::shared_ptr<HVXPrefsSessionView> HVXPrefsSessionView::shared() {
  std::lock_guard<std::mutex> lock(g_mu);
  // Fills an empty slot, including one emptied by setShared(nullptr), with the default view.
  if (!Slot()) Slot() = std::make_shared<SessionModelView>();
  return Slot();
}

void HVXPrefsSessionView::setShared(std::shared_ptr<HVXPrefsSessionView> view) {
  std::lock_guard<std::mutex> lock(g_mu);
  Slot() = std::move(view);
}
