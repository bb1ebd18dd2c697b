#pragma once
// One tunnel per account. Installed set-user-ID root, the helper would otherwise let one account
// fill the machine with tunnel devices, or replace the tunnel another account runs. The tunnel
// service, the appended DNS servers and the record of pruned routes are the machine's one set,
// so one account's tunnel runs at a time: a start by the same account ends that account's
// running helper (SIGTERM; its keeper then takes back its entries) and takes its place, and a
// start while another account's tunnel runs is refused.
//
// In the store's folder, tunnel.<uid>.lock is held (flock) by the account's running helper and
// by its keeper until the keeper's sweep is over, and holds the helper's pid; slots.lock orders
// the starts.

#include <sys/types.h>

#include <string>

// Time given to an earlier helper of the same account and its keeper to end.
inline constexpr int HVX_SLOT_WAIT_SECONDS = 10;

class HVXTunnelSlot {
 public:
  explicit HVXTunnelSlot(std::string folder) : folder_(std::move(folder)) {}
  // Gives the slot up (a keeper that holds it too keeps it until it ends).
  ~HVXTunnelSlot();
  HVXTunnelSlot(const HVXTunnelSlot&) = delete;
  HVXTunnelSlot& operator=(const HVXTunnelSlot&) = delete;

  // Takes uid's slot for this process; "" when taken, else why not.
  std::string take(uid_t uid);
  // The descriptor that holds the slot; -1 before take.
  int fd() const { return fd_; }

 private:
  std::string folder_;
  int fd_ = -1;
};
