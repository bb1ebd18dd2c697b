/*
 * Decides whether this process's caller may use the helper. hvx_current_caller gathers the real
 * uid, pid and groups, and hvx_current_caller_refusal adds the helper group's gid and a logind
 * session source. hvx_caller_refusal accepts root, then a group member, then a caller in a found,
 * active, local session, and otherwise returns the refusal text.
 */
#include "helper/provider/hvx_caller.h"

#include <grp.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>

namespace {

class LogindSessions : public HVXSessionSource {
 public:
  HVXSessionState sessionOf(pid_t pid) override {
    HVXSessionState state;
    char* session = nullptr;
    // A process outside any session leaves found false, which fails the session test.
    if (sd_pid_get_session(pid, &session) < 0 || session == nullptr) return state;
    state.found = true;
    state.active = sd_session_is_active(session) > 0;
    // An unknown answer counts as remote: only a session known to be local is trusted.
    state.remote = sd_session_is_remote(session) != 0;
    free(session);
    return state;
  }
};

}  // namespace

std::unique_ptr<HVXSessionSource> hvx_session_source_logind() {
  return std::make_unique<LogindSessions>();
}

HVXCaller hvx_current_caller() {
  HVXCaller caller;
  caller.uid = getuid();
  caller.pid = getpid();
  // The real gid is added by hand, since getgroups need not include it.
  caller.groups.push_back(getgid());
  // Called with size 0, getgroups returns only the count; the second call may return fewer, so
  // only the first got entries are kept.
  const int n = getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> more(static_cast<size_t>(n));
    const int got = getgroups(n, more.data());
    if (got > 0) caller.groups.insert(caller.groups.end(), more.begin(), more.begin() + got);
  }
  return caller;
}

std::string hvx_caller_refusal(const HVXCaller& caller, long group_gid,
                               HVXSessionSource& sessions) {
  if (caller.uid == 0) return "";
  for (gid_t g : caller.groups) {
    // A gid of -1, meaning no such group, matches no group.
    if (group_gid >= 0 && g == static_cast<gid_t>(group_gid)) return "";
  }
  const HVXSessionState session = sessions.sessionOf(caller.pid);
  // The session is looked up only when neither the uid nor the groups have already decided.
  if (session.found && session.active && !session.remote) return "";
  return "uid " + std::to_string(caller.uid) + " is not root, not in the group " +
         HVX_HELPER_GROUP + " and has no local active login session";
}

std::string hvx_current_caller_refusal() {
  // getgrnam reads the system's group database; set-uid root, nothing of it comes from the
  // caller's environment.
  const group* g = getgrnam(HVX_HELPER_GROUP);
  const long gid = g != nullptr ? static_cast<long>(g->gr_gid) : -1;
  auto sessions = hvx_session_source_logind();
  return hvx_caller_refusal(hvx_current_caller(), gid, *sessions);
}
