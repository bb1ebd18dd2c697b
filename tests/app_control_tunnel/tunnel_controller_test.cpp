// The tunnel controller against a python3 stand-in helper joined through the real core's splice.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/facade/hv_lib_halvar.h"
#include "platform/plist/hv_plist.h"
#include "tests/app_control_tunnel/tunnel_fixture.h"

extern "C" void hv_test_main_setup() {
  HVLibHalvar::Install();
}

namespace {

using Commands = std::vector<std::string>;

class TunnelControllerIntegration : public hvtest::TunnelTestOn<> {
 protected:
  // The command's message as the index-th helper got it (the last one of that name).
  HVJSON Received(size_t index, const std::string& cmd) {
    HVJSON found;
    for (const HVJSON& line : launcher_->Log(index)) {
      if (hv_json_get_str(line, "utun_cmd") == cmd) found = line;
    }
    return found;
  }
};

TEST_F(TunnelControllerIntegration, StartsTheHelperFollowsItUpAndStopsItAtLogout) {
  // Messages that are not objects come first and change nothing.
  launcher_->SetScript(HVJSON::parse(R"({"utun_ping": [{"raw": "[1, 2]"}, {"raw": "\"text\""},
      {"raw": "not json"}, {"utun_cmd": "utun_ping", "utun_errcode": 0}]})"));
  controller_ = HVXUTUNController::create();
  controller_->stopTunnel();  // never started: nothing to send
  EXPECT_EQ(controller_->tunStatus(), HVXUTUNController::kStopped);
  EXPECT_EQ(controller_->peer(), nullptr);
  StartConnected();

  // The helper got the two ports: the core's and the link's.
  std::vector<hvtest::FakeLauncher::Call> hatches;
  for (const auto& call : launcher_->Calls()) {
    if (call.op == "hatch") hatches.push_back(call);
  }
  ASSERT_EQ(hatches.size(), 1u);
  EXPECT_TRUE(hatches[0].privileges);
  EXPECT_FALSE(hatches[0].wait);
  ASSERT_EQ(hatches[0].args.size(), 2u);
  EXPECT_EQ(hatches[0].args[0], std::to_string(port_));
  EXPECT_NE(hatches[0].args[1], "0");
  EXPECT_EQ(launcher_->Commands(0), (Commands{"utun_ping", "utun_start"}));
  const HVJSON start = Received(0, "utun_start");
  EXPECT_EQ(hv_json_get_str(start, "vpn_ip"), "127.0.0.1");
  EXPECT_EQ(hv_json_get_str(start, "vpn_username"), "alice");
  EXPECT_EQ(hv_json_get_str(start, "vpn_port"), "8443");

  EXPECT_EQ(controller_->ipAddress(), "10.0.0.2");
  EXPECT_EQ(controller_->ifName(), "utun1");
  ASSERT_FALSE(Notes().empty());
  EXPECT_EQ(Notes().back().name, "HVXNotifyTopicTunnel");
  EXPECT_EQ(Notes().back().object, HVJSON(true));

  // The crash record is the reply, 0600, readable by another plist reader.
  struct stat st {};
  ASSERT_EQ(lstat(HVXVPNTunController::crashRecordPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string read = hvtest::RunOutput(
      {"python3", "-c",
       "import json, plistlib, sys; print(json.dumps(plistlib.load(open(sys.argv[1], 'rb')), "
       "sort_keys=True))",
       HVXVPNTunController::crashRecordPath()});
  EXPECT_EQ(HVJSON::parse(read, nullptr, false),
            HVJSON::parse(R"({"utun_cmd": "utun_start", "utun_errcode": 0, "ifname": "utun1",
                "utun_ipv4": "10.0.0.2", "utun_ipv6": "", "dns": {"dns_global_appends":
                {"serviceid": "s1", "servers": ["10.0.0.53"]}}})"))
      << read;

  // A second start while connected only sets started: no new helper, nothing sent.
  controller_->startTunnelWithTitle("");
  EXPECT_EQ(controller_->tunStatus(), HVXUTUNController::kConnected);
  EXPECT_EQ(launcher_->HelperCount(), 1u);

  // Logout: "utun_stop", its reply removes the record, the link closes, nothing restarts.
  controller_->stopTunnel();
  EXPECT_FALSE(controller_->started());
  ASSERT_TRUE(RunUntil([&] { return !RecordExists() && launcher_->Closed(0); }));
  ASSERT_TRUE(RunUntil([&] { return !controller_->peer()->connected(); }));
  EXPECT_EQ(controller_->tunStatus(), HVXUTUNController::kStopped);
  EXPECT_EQ(launcher_->Commands(0), (Commands{"utun_ping", "utun_start", "utun_stop"}));
  EXPECT_TRUE(scheduled_.empty());
  EXPECT_EQ(launcher_->HelperCount(), 1u);
}

TEST_F(TunnelControllerIntegration, AddressesOfTheStartReply) {
  struct Case {
    const char* ipv4;
    const char* ipv6;
    const char* expected;
  } cases[] = {
      {"10.0.0.2", "", "10.0.0.2"},
      {"10.0.0.2", "fd00::2", "10.0.0.2,fd00::2"},
      {"", "fd00::2", "fd00::2"},
  };
  size_t helper = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    HVJSON reply = HVJSON::parse(R"({"utun_cmd": "utun_start", "utun_errcode": 0,
                                     "ifname": "utun4"})");
    reply["utun_ipv4"] = c.ipv4;
    reply["utun_ipv6"] = c.ipv6;
    launcher_->SetScript(HVJSON(HVJSONObject{{"utun_start", HVJSONArray{reply}}}));
    StartConnected(helper);
    EXPECT_EQ(controller_->ipAddress(), c.expected);
    controller_->stopTunnel();
    ASSERT_TRUE(RunUntil([&] { return launcher_->Closed(helper); }));
    ASSERT_TRUE(RunUntil([&] { return !controller_->peer()->connected(); }));
    ++helper;
  }
}

TEST_F(TunnelControllerIntegration, ALostLinkRestartsAfterTwoSecondsAndADownLinkCheckOnce) {
  StartConnected();
  // No installed helper: the clean-up after the lost link stops at once (it has its own test).
  launcher_->SetInstalled(false);
  // The helper dies: the link closes while started.
  hvtest::Stop(launcher_->Pid(0));
  ASSERT_TRUE(RunUntil([&] { return !scheduled_.empty(); }));
  EXPECT_EQ(Delays(), (std::vector<int64_t>{HVXUTUNController::kLinkClosedDelayMs}));
  EXPECT_TRUE(controller_->pending());
  EXPECT_FALSE(controller_->started());
  ASSERT_FALSE(Notes().empty());
  EXPECT_EQ(Notes().back().object, HVJSON(false));

  // The restart's new link is not up yet: the check's "utun_alive" cannot go out, so a restart
  // follows 1000 ms later, and only one while it is pending.
  FireScheduled(HVXUTUNController::kLinkClosedDelayMs);
  EXPECT_TRUE(controller_->started());
  EXPECT_FALSE(controller_->pending());
  EXPECT_EQ(controller_->tunStatus(), HVXUTUNController::kStarting);
  controller_->timingCheckAndConnect();
  controller_->timingCheckAndConnect();
  EXPECT_EQ(Delays(), (std::vector<int64_t>{HVXUTUNController::kRetryDelayMs}));
  EXPECT_EQ(controller_->tunStatus(), HVXUTUNController::kStopped);

  FireScheduled(HVXUTUNController::kRetryDelayMs);
  ASSERT_TRUE(RunUntil([&] { return controller_->connected(); }, 20000));
  EXPECT_EQ(launcher_->HelperCount(), 2u);
  EXPECT_TRUE(scheduled_.empty());
  // Connected and checked: "utun_alive" goes to the helper, which answers 0.
  controller_->timingCheckAndConnect();
  ASSERT_TRUE(RunUntil([&] { return Received(1, "utun_alive").is_object(); }));
  EXPECT_TRUE(scheduled_.empty());
}

TEST_F(TunnelControllerIntegration, HelperErrorCodes) {
  constexpr int64_t kMissing = HVXUTUNController::kSessionMissing;
  struct Case {
    const char* name;
    const char* command;  // answered with the code
    int64_t code;
    bool offline;
    bool restart;
  } cases[] = {
      {"alive, session missing", "utun_alive", kMissing, true, false},
      {"alive, another error", "utun_alive", 5, false, true},
      {"auth, session missing", "utun_auth", kMissing, true, false},
      {"auth, another error", "utun_auth", 5, false, false},
  };
  size_t helper = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HVJSON answer = HVJSON(HVJSONObject{{"utun_cmd", c.command}, {"utun_errcode", c.code}});
    HVJSON start = HVJSON::parse(R"({"utun_cmd": "utun_start", "utun_errcode": 0,
                                     "utun_ipv4": "10.0.0.2"})");
    // "utun_auth" comes unasked after the start reply; "utun_alive" answers the check.
    HVJSONObject script;
    if (std::string(c.command) == "utun_auth") {
      script["utun_start"] = HVJSONArray{start, answer};
    } else {
      script["utun_start"] = HVJSONArray{start};
      script["utun_alive"] = HVJSONArray{answer};
    }
    launcher_->SetScript(HVJSON(script));
    if (controller_ == nullptr) controller_ = HVXUTUNController::create();
    const size_t notes = Notes().size();
    if (c.offline && std::string(c.command) == "utun_auth") {
      // Up and down again within one read: wait for the helper's end instead.
      controller_->startTunnelWithTitle("");
      ASSERT_TRUE(RunUntil([&] { return launcher_->Closed(helper); }, 20000));
      EXPECT_EQ(controller_->ipAddress(), "10.0.0.2");
    } else {
      StartConnected(helper);
    }
    if (std::string(c.command) == "utun_alive") controller_->timingCheckAndConnect();
    if (c.offline) {
      // The tunnel is stopped and the helper told so.
      ASSERT_TRUE(RunUntil([&] { return launcher_->Closed(helper); }));
      EXPECT_EQ(launcher_->Commands(helper).back(), "utun_stop");
      EXPECT_FALSE(controller_->started());
    } else if (c.restart) {
      ASSERT_TRUE(RunUntil([&] { return !scheduled_.empty(); }));
      EXPECT_EQ(controller_->tunStatus(), HVXUTUNController::kStopped);
    } else {
      // Nothing changes: one more round trip shows the code was read.
      controller_->controlCommand("get_status", HVJSON(HVJSONObject{{"k", "v"}}), nullptr);
      ASSERT_TRUE(RunUntil([&] { return Received(helper, "utun_status").is_object(); }));
      EXPECT_EQ(hv_json_get_str(Received(helper, "utun_status"), "k"), "v");
      EXPECT_TRUE(controller_->connected());
    }
    bool offline = false;
    const auto all = Notes();
    for (size_t i = notes; i < all.size(); ++i) {
      if (all[i].name == "HVXNotifyTopicSession" &&
          all[i].object == HVJSON("HVXNotifySessionObjectOffline")) {
        offline = true;
      }
    }
    EXPECT_EQ(offline, c.offline);
    EXPECT_EQ(Delays(), c.restart ? std::vector<int64_t>{HVXUTUNController::kRetryDelayMs}
                                  : std::vector<int64_t>{});
    if (c.restart) {
      // The restart drops the old link and starts a new helper.
      FireScheduled(HVXUTUNController::kRetryDelayMs);
      ASSERT_TRUE(RunUntil([&] { return launcher_->Closed(helper); }));
      ++helper;
      ASSERT_TRUE(RunUntil([&] { return controller_->connected(); }, 20000));
      EXPECT_EQ(launcher_->HelperCount(), helper + 1);
    }
    // Each case ends with a stopped tunnel and a closed link.
    controller_->stopTunnel();
    ASSERT_TRUE(RunUntil([&] { return launcher_->Closed(helper); }));
    ASSERT_TRUE(RunUntil([&] { return !controller_->peer()->connected(); }));
    ++helper;
  }
}

TEST_F(TunnelControllerIntegration, CommandsWithoutALinkAnswerMinusOne) {
  controller_ = HVXUTUNController::create();
  std::vector<HVJSON> answers;
  controller_->controlCommand("get_status", HVJSON(),
                              [&](const HVJSON& a) { answers.push_back(a); });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], HVJSON::parse(R"({"utun_errcode": -1})"));
}

TEST_F(TunnelControllerIntegration, CleanUpHelperGetsTheCrashRecord) {
  const HVJSON record = HVJSON::parse(R"({"utun_cmd": "utun_start", "utun_errcode": 0,
      "ifname": "utun7", "utun_ipv4": "10.0.0.9",
      "dns": {"dns_global_appends": {"serviceid": "s9", "servers": ["10.0.0.53"]}}})");
  struct Case {
    const char* name;
    bool plist;
    HVJSON sent;
  } cases[] = {
      {"a record", true, record},
      {"an unreadable record", false, HVJSON(HVJSONObject())},
  };
  size_t helper = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = HVXVPNTunController::crashRecordPath();
    if (c.plist) {
      ASSERT_TRUE(hv_plist_write_file(path, hv_plist_from_json(record)));
    } else {
      ASSERT_TRUE(hvtest::WriteFile(path, "not a plist"));
    }
    HVXVPNTunController::cleanup();
    ASSERT_TRUE(RunUntil([&] { return launcher_->Closed(helper); }, 20000));
    EXPECT_EQ(launcher_->Commands(helper), (Commands{"utun_ping", "utun_clean"}));
    // The record goes as it was read, under the command's own name.
    HVJSON expected = c.sent;
    expected["utun_cmd"] = "utun_clean";
    EXPECT_EQ(Received(helper, "utun_clean"), expected);
    EXPECT_FALSE(RecordExists());
    // The clean-up controller lives until its link closed, then goes.
    ASSERT_TRUE(RunUntil([] { return HVXUTUNController::cleanerCount() == 0; }));
    ++helper;
  }
  // The DNS restore ran first each time, with the unprivileged copy that is not laid.
  const auto calls = launcher_->Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].op, "ensure");
  EXPECT_FALSE(calls[0].privileges);
  EXPECT_FALSE(calls[0].lay);
  EXPECT_EQ(calls[1].args, std::vector<std::string>{"restoresysdns"});
  EXPECT_TRUE(calls[1].wait);
  EXPECT_EQ(calls[2].op, "ensure");
  EXPECT_TRUE(calls[2].privileges);
  EXPECT_FALSE(calls[2].lay);
}

}  // namespace
