#pragma once
// The tunnel controller's test bed: the real core, a launcher that starts the python3 stand-in
// helper with the ports it is given, a clock of the test's own for restarts, the crash record in
// a scratch folder, and the session's user data passed in.

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/control/tunnel/hvx_utun_controller.h"
#include "client/kits/hv_notification_center.h"
#include "client/models/hv_user_data.h"
#include "platform/dbus/hv_logind.h"
#include "tests/support/hv_client_core.h"
#include "tests/support/hv_test_process.h"

namespace hvtest {

class FakeLauncher : public HVXHelperLauncher {
 public:
  struct Call {
    std::string op;  // "ensure" or "hatch"
    bool privileges = false;
    bool lay = false;
    std::vector<std::string> args;
    bool wait = false;
  };

  explicit FakeLauncher(std::string folder) : folder_(std::move(folder)) {}
  ~FakeLauncher() override {
    for (pid_t pid : pids_) Stop(pid);
  }

  bool ensureInstalled(bool privileges, bool lay) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({"ensure", privileges, lay, {}, false});
    return installed_;
  }
  bool hatch(bool privileges, const std::vector<std::string>& args, bool wait) override {
    std::function<void()> on_restore;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back({"hatch", privileges, false, args, wait});
      if (args.size() == 1) {
        on_restore = on_restore_;
      } else if (args.size() != 2 || !start_helpers_) {
        return false;
      }
    }
    if (args.size() == 1) {
      if (on_restore) on_restore();
      return true;
    }
    size_t index = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      index = pids_.size();
      pids_.push_back(-1);
    }
    const pid_t pid =
        Spawn({"python3", std::string(HV_SOURCE_DIR) + "/tests/app_control_tunnel/fake_helper.py",
               args[0], args[1], LogPath(index), folder_ + "/script.json"});
    std::lock_guard<std::mutex> lock(mu_);
    pids_[index] = pid;
    return pid > 0;
  }

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Helpers started so far.
  size_t HelperCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return pids_.size();
  }
  pid_t Pid(size_t index) {
    std::lock_guard<std::mutex> lock(mu_);
    return index < pids_.size() ? pids_[index] : -1;
  }
  std::string LogPath(size_t index) const {
    return folder_ + "/helper-" + std::to_string(index) + ".log";
  }
  // What the index-th helper has logged: the messages it got and its link events.
  std::vector<HVJSON> Log(size_t index) const {
    std::vector<HVJSON> lines;
    std::istringstream in(ReadFile(LogPath(index)));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) lines.push_back(HVJSON::parse(line, nullptr, false));
    }
    return lines;
  }
  // The commands the index-th helper has received, in order.
  std::vector<std::string> Commands(size_t index) const {
    std::vector<std::string> commands;
    for (const HVJSON& line : Log(index)) {
      const std::string cmd = hv_json_get_str(line, "utun_cmd");
      if (!cmd.empty()) commands.push_back(cmd);
    }
    return commands;
  }
  bool Closed(size_t index) const {
    for (const HVJSON& line : Log(index)) {
      if (hv_json_get_str(line, "event") == "closed") return true;
    }
    return false;
  }
  // The next helpers' answers, command -> actions (see fake_helper.py).
  void SetScript(const HVJSON& script) { WriteFile(folder_ + "/script.json", script.dump()); }
  void SetInstalled(bool installed) {
    std::lock_guard<std::mutex> lock(mu_);
    installed_ = installed;
  }
  void SetStartHelpers(bool start) {
    std::lock_guard<std::mutex> lock(mu_);
    start_helpers_ = start;
  }
  // Runs on the pool thread during each "restoresysdns" run.
  void OnRestore(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    on_restore_ = std::move(fn);
  }

 private:
  std::string folder_;
  std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<pid_t> pids_;
  bool installed_ = true;
  bool start_helpers_ = true;
  std::function<void()> on_restore_;
};

template <class Base = ClientCoreTest>
class TunnelTestOn : public Base {
 protected:
  struct Scheduled {
    std::chrono::milliseconds delay;
    HVTask task;
  };

  void SetUp() override {
    Base::SetUp();
    data_home_ = this->scratch_ + "/data";
    std::filesystem::create_directories(data_home_);
    setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
    launcher_ = std::make_shared<FakeLauncher>(this->scratch_);
    HVXVPNTunController::setLauncher(launcher_);
    userdata_ = MakeUserData({1});
    HVXVPNTunController::setUserDataSource([this] {
      std::lock_guard<std::mutex> lock(user_mu_);
      return userdata_;
    });
    HVXUTUNController::setScheduler([this](std::chrono::milliseconds delay, HVTask task) {
      scheduled_.push_back({delay, std::move(task)});
    });
    if (HVLogindSleep::systemBusAddress().empty()) {
      // No test hears the machine's own logind.
      HVLogindSleep::setSystemBusAddress("unix:path=/nonexistent/hv-no-bus");
    }
    token_ = HVNotificationCenter::defaultCenter().addObserver("", [this](const HVNotification& n) {
      if (n.name != "HVXNotifyTopicTunnel" && n.name != "HVXNotifyTopicSession") return;
      std::lock_guard<std::mutex> lock(user_mu_);
      notes_.push_back(n);
    });
  }
  void TearDown() override {
    HVNotificationCenter::defaultCenter().removeObserver(token_);
    controller_.reset();
    HVXUTUNController::setScheduler(nullptr);
    HVXVPNTunController::setUserDataSource(nullptr);
    HVXVPNTunController::setLauncher(nullptr);
    HVLogindSleep::setSystemBusAddress("");
    scheduled_.clear();
    launcher_.reset();
    unsetenv("XDG_DATA_HOME");
    Base::TearDown();
  }

  // User data for the gateway 127.0.0.1 with one service of each access given.
  static std::shared_ptr<HVUserData> MakeUserData(const std::vector<int64_t>& accesses) {
    auto userdata = std::make_shared<HVUserData>();
    userdata->vpn_host = "127.0.0.1";
    userdata->vpn_port = 8443;
    userdata->username = "alice";
    for (int64_t access : accesses) {
      auto service = std::make_shared<HVServiceInfo>();
      service->access = access;
      userdata->services.push_back(service);
    }
    return userdata;
  }

  // Starts the tunnel on a new controller and waits until the helper-th helper brought it up.
  void StartConnected(size_t helper = 0) {
    if (controller_ == nullptr) controller_ = HVXUTUNController::create();
    controller_->startTunnelWithTitle("");
    ASSERT_TRUE(this->RunUntil([&] { return controller_->connected(); }, 20000))
        << "status " << controller_->tunStatus();
    ASSERT_EQ(launcher_->HelperCount(), helper + 1);
  }
  // Runs the oldest scheduled restart after checking its delay.
  void FireScheduled(int64_t delay_ms) {
    ASSERT_FALSE(scheduled_.empty());
    EXPECT_EQ(scheduled_.front().delay, std::chrono::milliseconds(delay_ms));
    HVTask task = std::move(scheduled_.front().task);
    scheduled_.erase(scheduled_.begin());
    task();
  }
  std::vector<int64_t> Delays() const {
    std::vector<int64_t> delays;
    for (const Scheduled& s : scheduled_) delays.push_back(s.delay.count());
    return delays;
  }
  std::vector<HVNotification> Notes() {
    std::lock_guard<std::mutex> lock(user_mu_);
    return notes_;
  }
  bool RecordExists() const {
    struct stat st {};
    return lstat(HVXVPNTunController::crashRecordPath().c_str(), &st) == 0;
  }

  std::string data_home_;
  std::shared_ptr<FakeLauncher> launcher_;
  std::mutex user_mu_;
  std::shared_ptr<HVUserData> userdata_;  // guarded by user_mu_
  std::vector<HVNotification> notes_;     // guarded by user_mu_
  std::vector<Scheduled> scheduled_;      // main thread
  uint64_t token_ = 0;
  std::shared_ptr<HVXUTUNController> controller_;
};

}  // namespace hvtest
