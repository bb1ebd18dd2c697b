// The application's session and tunnel without its windows, for the root end-to-end tests: the
// real core, the session model with the headless shell, and the tunnel controller over the
// installed halvlink copy (the installer's folders and an administrator runner given here).
//
// Usage: hvx_session_driver --vpn-host <host> --vpn-port <port> --home <folder>
//                           --egg-res <folder> --egg-dir <folder> --installer <path>
//                           --runner <path> [--no-verify] [--system-bus <address>]
// --home: HOME and the XDG folders go under it (the crash record lands there).
// --system-bus: where logind is asked about sleep (a stand-in's bus).
// The application's log goes to <home>/driver.log. Its first line is
// "ACCEPT 127.0.0.1:<core port>"; then one JSON line per event:
//   {"event": "note", "name": n, "object": o}   a tunnel or session notice
//   {"event": "status", "status": s, "ifname": i, "ip": a}   the controller's view, on request
//   {"event": "login", "errcode": e}      the login window's result
//   {"event": "logged_out"}               the logout's completion ran
// Commands, one per line on standard input: "login <json>" (the local VPN service's login
// block with those parameters), "status", "logout", "quit" (so does the end of standard input).
#include <event2/thread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app/control/session/model/hvx_session_model.h"
#include "app/control/tunnel/hvx_egg_launcher.h"
#include "app/control/tunnel/hvx_res_egg.h"
#include "app/control/tunnel/hvx_vpn_tun_controller.h"
#include "client/facade/hv_lib_halvar.h"
#include "client/kits/app/hv_misc_kit_app.h"
#include "client/kits/hv_app_log.h"
#include "client/kits/hv_notification_center.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/hv_core_entry.h"
#include "core/runtime/hv_settings.h"
#include "core/security/hv_ssl_context.h"
#include "platform/dbus/hv_logind.h"
#include "platform/dispatch/hv_dispatch.h"
#include "platform/dispatch/hv_event_main_queue.h"
#include "platform/keychain/hv_keychain.h"
#include "tests/app_control_session/hvx_session_shell.h"
#include "tests/helper/hv_driver_kit.h"

namespace {

using hvdriver::OpenCore;
using hvdriver::RunOnMainQueue;
using hvdriver::Say;
using hvdriver::StdinLines;

FILE* g_log = nullptr;

struct Options {
  std::string vpn_host;
  std::string vpn_port;
  std::string home;
  std::string egg_res;
  std::string egg_dir;
  std::string installer;
  std::string runner;
  std::string system_bus;
  bool verify = true;
};

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    std::string* target = nullptr;
    if (arg == "--vpn-host") target = &o->vpn_host;
    if (arg == "--vpn-port") target = &o->vpn_port;
    if (arg == "--home") target = &o->home;
    if (arg == "--egg-res") target = &o->egg_res;
    if (arg == "--egg-dir") target = &o->egg_dir;
    if (arg == "--installer") target = &o->installer;
    if (arg == "--runner") target = &o->runner;
    if (arg == "--system-bus") target = &o->system_bus;
    if (target != nullptr && has_value) {
      *target = argv[++i];
    } else if (arg == "--no-verify") {
      o->verify = false;
    } else {
      return false;
    }
  }
  return !o->vpn_host.empty() && !o->vpn_port.empty() && !o->home.empty() && !o->egg_res.empty() &&
         !o->egg_dir.empty() && !o->installer.empty() && !o->runner.empty();
}

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  Driver(Options options, std::shared_ptr<HVEventMainQueue> queue)
      : options_(std::move(options)), queue_(std::move(queue)) {}
  ~Driver() {
    for (uint64_t token : tokens_) HVNotificationCenter::defaultCenter().removeObserver(token);
  }

  bool Start() {
    if (!OpenCore()) return false;

    HVXResEgg::setFolders(HVXEggFolders{options_.egg_res, options_.egg_dir, options_.installer});
    HVMiscKitApp::setAdministratorRunnerPath(options_.runner);
    HVXVPNTunController::setLauncher(std::make_shared<HVXEggLauncher>());
    for (const char* name : {"HVXNotifyTopicTunnel", "HVXNotifyTopicSession"}) {
      tokens_.push_back(
          HVNotificationCenter::defaultCenter().addObserver(name, [](const HVNotification& n) {
            Say({{"event", "note"}, {"name", n.name}, {"object", n.object}});
          }));
    }
    tokens_.push_back(HVNotificationCenter::defaultCenter().addObserver(
        hvtest::kLoginResultNotify, [](const HVNotification& n) {
          Say({{"event", "login"}, {"errcode", n.object.value("errcode", -1)}});
        }));
    session_ = HVXSessionModel::sharedSession();
    shell_ = std::make_shared<hvtest::HeadlessShell>(session_);
    shell_->Attach();

    printf("ACCEPT 127.0.0.1:%lld\n", static_cast<long long>(HVLibHalvar::getPort()));
    fflush(stdout);
    input_.Watch([this](const std::string& line) { Command(line); }, [this] { queue_->stop(); });
    return true;
  }

  void Stop() {
    input_.Close();
    if (shell_ != nullptr) shell_->Detach();
    if (session_ != nullptr) session_->authModel()->cleanup();
  }

 private:
  void Command(const std::string& line) {
    const size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "login") {
      HVJSON params;
      std::string error;
      if (hv_json_parse_text(params, rest, error)) shell_->LoginBlock(params);
    } else if (verb == "status") {
      auto tunnel = HVXVPNTunController::sharedController();
      Say({{"event", "status"},
           {"status", tunnel->tunStatus()},
           {"ifname", tunnel->ifName()},
           {"ip", tunnel->ipAddress()}});
    } else if (verb == "logout") {
      const int before = shell_->logouts_done.load();
      shell_->LogoutBlock();
      WaitLoggedOut(before);
    } else if (verb == "quit") {
      queue_->stop();
    }
  }

  // The logout's completion hops to the main queue; it is told once it ran.
  void WaitLoggedOut(int before) {
    if (shell_->logouts_done.load() > before) {
      Say({{"event", "logged_out"}});
      return;
    }
    HVDispatch::main()->postAfter(
        std::chrono::milliseconds(20),
        [self = shared_from_this(), before] { self->WaitLoggedOut(before); });
  }

  Options options_;
  std::shared_ptr<HVEventMainQueue> queue_;
  std::shared_ptr<HVXSessionModel> session_;
  std::shared_ptr<hvtest::HeadlessShell> shell_;
  std::vector<uint64_t> tokens_;
  StdinLines input_;
};

}  // namespace

int main(int argc, char** argv) {
  evthread_use_pthreads();
  signal(SIGPIPE, SIG_IGN);
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fprintf(stderr,
            "usage: hvx_session_driver --vpn-host <host> --vpn-port <port> --home <folder> "
            "--egg-res <folder> --egg-dir <folder> --installer <path> --runner <path> "
            "[--no-verify] [--system-bus <address>]\n");
    return 2;
  }
  const std::filesystem::path home = options.home;
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  std::filesystem::create_directories(home / "private");
  if (!options.system_bus.empty()) HVLogindSleep::setSystemBusAddress(options.system_bus);
  HVLibHalvar::Install();
  // The application's log goes to a file in the home: the test shows it when it fails.
  g_log = fopen((home / "driver.log").c_str(), "ae");
  if (g_log != nullptr) {
    setvbuf(g_log, nullptr, _IOLBF, 0);
    HVLogSetSink([](const char* line, size_t length) {
      fwrite(line, 1, length, g_log);
      fputc('\n', g_log);
    });
  }
  HVSettings::SetString(kHVSettingPrivateDir, (home / "private").string());
  if (!options.verify) HVSettings::SetBool(kHVSettingSSLVerifyPeer, false);
  HVKeychain::setShared(std::make_shared<HVMemoryKeychain>());
  HVXUIPort::setShared(std::make_shared<hvtest::ShellUIPort>());
  return RunOnMainQueue("hvx_session_driver", [&](std::shared_ptr<HVEventMainQueue> queue) {
    return std::make_shared<Driver>(options, std::move(queue));
  });
}
