#pragma once
// Who halvlink serves. Installed set-user-ID root, it would otherwise let any local account
// point the machine's routes and DNS at a core of its own. It serves a caller whose real uid is
// 0, who belongs to the group HVX_HELPER_GROUP (Debian's group for users allowed to configure
// networking), or whose login session is local and active (a user at the machine); anyone else
// is refused before anything is created. Each account holds at most one tunnel (see
// hvx_tunnel_slot.h).

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#ifndef HVX_HELPER_GROUP_NAME
#define HVX_HELPER_GROUP_NAME "netdev"
#endif
// Compiled in, never read from the environment or a file the caller controls.
inline constexpr const char* HVX_HELPER_GROUP = HVX_HELPER_GROUP_NAME;

// The login session of a process, as the login manager knows it.
struct HVXSessionState {
  bool found = false;   // the process belongs to a login session
  bool active = false;  // that session is the active one of its seat
  bool remote = true;   // that session came over the network
};

// Where session answers come from: sd-login in the program, a fake in tests.
class HVXSessionSource {
 public:
  virtual ~HVXSessionSource() = default;
  virtual HVXSessionState sessionOf(pid_t pid) = 0;
};

// sd-login through libsystemd (sd_pid_get_session, sd_session_is_active, sd_session_is_remote).
std::unique_ptr<HVXSessionSource> hvx_session_source_logind();

// The credentials the kernel gave the caller.
struct HVXCaller {
  uid_t uid = 0;              // real uid
  pid_t pid = 0;              // the helper's own process: it inherits the caller's session
  std::vector<gid_t> groups;  // real gid and supplementary groups
};

// This process's caller.
HVXCaller hvx_current_caller();

// Why the caller is not served; "" when it is. group_gid: the group's ID, or -1 when the
// system has no such group.
std::string hvx_caller_refusal(const HVXCaller& caller, long group_gid, HVXSessionSource& sessions);

// The check of the program: the current caller against HVX_HELPER_GROUP and sd-login.
std::string hvx_current_caller_refusal();
