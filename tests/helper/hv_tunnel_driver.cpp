// The tunnel controller's part, for tests and benchmarks: the real core in this process with a
// session on the given gateway, the first end of the control link, halvlink started on it as
// the client starts it, and the "utun_" commands on request.
//
// Usage: hv_tunnel_driver --halvlink <path> --vpn-host <host> --vpn-port <port>
//                         --private-dir <folder> [--no-verify] [--userdata <json>]
// --userdata: members added to the session's user data (a service list, say).
// Its first line is "ACCEPT 127.0.0.1:<core port>"; then one JSON line per event:
//   {"event": "paired", "port": p}        the first end waits in the core; halvlink is started
//   {"event": "helper", "pid": n}         halvlink's process
//   {"event": "message", "message": m}    a message of halvlink on the control link
//   {"event": "closed"}                   the control link closed
//   {"event": "helper_exit", "status": s} halvlink ended (status -1: by a signal)
// Commands, one per line on standard input:
//   start [json]   "utun_start" with the controller's options (json's members replace them)
//   send <json>    that message
//   kill | term    SIGKILL or SIGTERM to halvlink
//   quit           ends (so does the end of standard input)
#include <event2/thread.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/broker/hv_pair_peer.h"
#include "client/facade/hv_lib_halvar.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/hv_core_entry.h"
#include "core/runtime/hv_settings.h"
#include "core/security/hv_ssl_context.h"
#include "platform/dispatch/hv_dispatch.h"
#include "platform/dispatch/hv_event_main_queue.h"
#include "tests/helper/hv_driver_kit.h"

extern char** environ;

namespace {

using hvdriver::OpenCore;
using hvdriver::RunOnMainQueue;
using hvdriver::Say;
using hvdriver::StdinLines;

struct Options {
  std::string halvlink;
  std::string vpn_host;
  std::string vpn_port = "443";
  std::string private_dir;
  bool verify = true;
  HVJSON userdata = HVJSON::object();
};

class Driver : public HVPairPeerDelegate, public std::enable_shared_from_this<Driver> {
 public:
  Driver(Options options, std::shared_ptr<HVEventMainQueue> queue)
      : options_(std::move(options)), queue_(std::move(queue)) {}

  bool Start() {
    if (!OpenCore()) return false;
    core_port_ = HVLibHalvar::getPort();
    const HVJSON vpn = {{"vpn_host", options_.vpn_host},
                        {"vpn_port", options_.vpn_port},
                        {"vpn_sni", options_.vpn_host},
                        {"vpn_ip_fixed", "0"}};
    HVLibHalvar::executeEnhancedCmdParam("session_set_vpn", vpn);
    // The gateway of tests and benchmarks takes any ticket.
    HVJSON user = {{"uid", "1"},
                   {"eid", "1"},
                   {"username", "alice"},
                   {"ticket", "0123456789abcdef0123456789abcdef"},
                   {"auth_type", "1"},
                   {"vpn_host", options_.vpn_host},
                   {"vpn_port", options_.vpn_port}};
    for (const auto& [key, value] : options_.userdata.items()) user[key] = value;
    HVLibHalvar::executeEnhancedCmdParam("session_set_userdata", user);
    printf("ACCEPT 127.0.0.1:%lld\n", static_cast<long long>(core_port_));
    fflush(stdout);
    peer_ = HVPairPeer::create();
    peer_->setDelegate(shared_from_this());
    peer_->joinPeerName(core_port_, 0, std::string("utun_control"));
    input_.Watch([this](const std::string& line) { Command(line); }, [this] { queue_->stop(); });
    reaper_ = HVDispatch::main()->addTimer(std::chrono::milliseconds(20), true, [this] { Reap(); });
    return true;
  }

  void pairpeerHandleOpened(HVPairPeer&, int64_t port) override {
    if (port < 1) {
      Say({{"event", "closed"}});
      return;
    }
    Say({{"event", "paired"}, {"port", port}});
    SpawnHelper(port);
  }
  void pairpeerHandleRequest(HVPairPeer&, const HVJSON& message) override {
    Say({{"event", "message"}, {"message", message}});
  }

  void Stop() {
    input_.Close();
    reaper_.reset();
    if (helper_ > 0) {
      kill(helper_, SIGTERM);
      waitpid(helper_, nullptr, 0);
      helper_ = -1;
    }
    if (peer_ != nullptr) peer_->abolish();
  }

 private:
  void SpawnHelper(int64_t pair_port) {
    const std::string core = std::to_string(core_port_);
    const std::string pair = std::to_string(pair_port);
    std::vector<char*> argv = {const_cast<char*>(options_.halvlink.c_str()),
                               const_cast<char*>(core.c_str()), const_cast<char*>(pair.c_str()),
                               nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Its own lines (usage, SIGTERM) go to our standard error: our output is the event stream.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) helper_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    Say({{"event", "helper"}, {"pid", static_cast<int64_t>(helper_)}});
  }

  void Reap() {
    if (helper_ <= 0) return;
    int status = 0;
    if (waitpid(helper_, &status, WNOHANG) != helper_) return;
    helper_ = -1;
    Say({{"event", "helper_exit"}, {"status", WIFEXITED(status) ? WEXITSTATUS(status) : -1}});
  }

  HVJSON StartOptions(const std::string& overrides) const {
    HVJSON options = {{"utun_cmd", "utun_start"},
                      {"vpn_ip", "0.0.0.0"},
                      {"vpn_host", options_.vpn_host},
                      {"vpn_port", options_.vpn_port},
                      {"vpn_username", "alice"},
                      {"matchDomains", HVJSON::array({""})},
                      {"matchDomainsNoSearch", "0"},
                      {"proxy_enabled", "NO"},
                      {"system_dns", HVJSON::array()},
                      {"dns_global_enable", "1"},
                      {"oem_name", "velmora"},
                      {"route_includes", HVJSON::array()},
                      {"route_excludes", HVJSON::array()}};
    HVJSON extra;
    std::string error;
    if (!overrides.empty() && hv_json_parse_text(extra, overrides, error) && extra.is_object()) {
      for (const auto& [key, value] : extra.items()) options[key] = value;
    }
    return options;
  }

  void Command(const std::string& line) {
    const size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "start") {
      peer_->writeRequest(StartOptions(rest));
    } else if (verb == "send") {
      HVJSON message;
      std::string error;
      if (hv_json_parse_text(message, rest, error)) peer_->writeRequest(message);
    } else if ((verb == "kill" || verb == "term") && helper_ > 0) {
      kill(helper_, verb == "kill" ? SIGKILL : SIGTERM);
    } else if (verb == "quit") {
      queue_->stop();
    }
  }

  Options options_;
  std::shared_ptr<HVEventMainQueue> queue_;
  int64_t core_port_ = 0;
  std::shared_ptr<HVPairPeer> peer_;
  pid_t helper_ = -1;
  StdinLines input_;
  std::unique_ptr<HVQueueHandle> reaper_;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--halvlink" && has_value) {
      options->halvlink = argv[++i];
    } else if (arg == "--vpn-host" && has_value) {
      options->vpn_host = argv[++i];
    } else if (arg == "--vpn-port" && has_value) {
      options->vpn_port = argv[++i];
    } else if (arg == "--private-dir" && has_value) {
      options->private_dir = argv[++i];
    } else if (arg == "--userdata" && has_value) {
      std::string error;
      if (!hv_json_parse_text(options->userdata, argv[++i], error) ||
          !options->userdata.is_object()) {
        return false;
      }
    } else if (arg == "--no-verify") {
      options->verify = false;
    } else {
      return false;
    }
  }
  return !options->halvlink.empty() && !options->vpn_host.empty() && !options->private_dir.empty();
}

}  // namespace

int main(int argc, char** argv) {
  evthread_use_pthreads();
  signal(SIGPIPE, SIG_IGN);
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fprintf(stderr,
            "usage: hv_tunnel_driver --halvlink <path> --vpn-host <host> --vpn-port <port> "
            "--private-dir <folder> [--no-verify] [--userdata <json>]\n");
    return 2;
  }
  HVLibHalvar::Install();
  HVSettings::SetString(kHVSettingPrivateDir, options.private_dir);
  if (!options.verify) HVSettings::SetBool(kHVSettingSSLVerifyPeer, false);
  return RunOnMainQueue("hv_tunnel_driver", [&](std::shared_ptr<HVEventMainQueue> queue) {
    return std::make_shared<Driver>(options, std::move(queue));
  });
}
