// Who halvlink serves: root, a member of the helper's group, or a user at the machine (a local,
// active login session); everyone else is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/provider/hvx_caller.h"

namespace {

// Gives the same session state for any pid and remembers the pid last asked about; asked_ stays 0
// when the rule never looks up a session.
class FakeSessions : public HVXSessionSource {
 public:
  explicit FakeSessions(HVXSessionState state) : state_(state) {}
  HVXSessionState sessionOf(pid_t pid) override {
    asked_ = pid;
    return state_;
  }
  pid_t asked_ = 0;

 private:
  HVXSessionState state_;
};

TEST(CallerRuleTest, ServedOnlyForRootTheGroupOrALocalActiveSession) {
  // The helper group's gid in these cases; callers counted as members carry 108 in their groups.
  constexpr long kGroup = 108;
  const HVXSessionState none{};
  // Read in the order the case names show: found, active, remote.
  const HVXSessionState local_active{true, true, false};
  struct Case {
    const char* what;
    uid_t uid;
    std::vector<gid_t> groups;
    long group_gid;
    HVXSessionState session;
    bool served;
  };
  // The last case holds 108 yet is refused, because the group gid passed in is -1, as when the
  // system has no such group.
  const std::vector<Case> cases = {
      {"root", 0, {0}, kGroup, none, true},
      {"member of the group", 1000, {1000, 108}, kGroup, none, true},
      {"group as the real gid", 1000, {108}, kGroup, none, true},
      {"local active session", 1000, {1000}, kGroup, local_active, true},
      {"no group, no session", 1000, {1000, 27}, kGroup, none, false},
      {"remote active session", 1000, {1000}, kGroup, {true, true, true}, false},
      {"local inactive session", 1000, {1000}, kGroup, {true, false, false}, false},
      {"a session that is not found", 1000, {1000}, kGroup, {false, true, false}, false},
      {"the system has no such group", 1000, {1000, 108}, -1, none, false},
  };
  for (const Case& c : cases) {
    FakeSessions sessions(c.session);
    HVXCaller caller;
    caller.uid = c.uid;
    caller.pid = 4242;
    caller.groups = c.groups;
    // An empty string means served; a refusal must name the helper group and the caller's uid.
    const std::string why = hvx_caller_refusal(caller, c.group_gid, sessions);
    EXPECT_EQ(why.empty(), c.served) << c.what << ": " << why;
    if (!c.served) {
      EXPECT_NE(why.find(HVX_HELPER_GROUP), std::string::npos) << c.what;
      EXPECT_NE(why.find("uid 1000"), std::string::npos) << c.what;
    }
    // The session asked about is the helper's own process, which carries the caller's.
    if (c.uid != 0 && sessions.asked_ != 0) EXPECT_EQ(sessions.asked_, 4242) << c.what;
  }
}

TEST(CallerRuleTest, TheCurrentCallerIsTheRealUserWithItsGroups) {
  const HVXCaller caller = hvx_current_caller();
  EXPECT_EQ(caller.uid, getuid());
  EXPECT_EQ(caller.pid, getpid());
  ASSERT_FALSE(caller.groups.empty());
  // The first group is the real gid, which lets a caller whose real gid is the helper group's
  // count as a member.
  EXPECT_EQ(caller.groups[0], getgid());
}

}  // namespace
