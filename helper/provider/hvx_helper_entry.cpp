#include "helper/provider/hvx_helper_entry.h"

#include <event2/event.h>
#include <event2/thread.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include "client/kits/hv_dictionary_kit.h"
#include "helper/netconfig/hvx_keeper.h"
#include "helper/netconfig/hvx_linux_store.h"
#include "helper/netconfig/hvx_syslog.h"
#include "helper/netconfig/hvx_utun_shell.h"
#include "helper/provider/hvx_caller.h"
#include "helper/provider/hvx_core_port.h"
#include "helper/provider/hvx_tunnel_slot.h"
#include "helper/provider/hvx_utun_provider.h"
#include "platform/dispatch/hv_dispatch.h"
#include "platform/dispatch/hv_event_main_queue.h"
#include "platform/process/hv_process.h"

namespace {

// Tunnel mode runs while it is set; SIGTERM and the quit routine clear it.
std::atomic<bool> g_run{false};
// Tunnel mode's loop and keeper, for the quit routine.
HVEventMainQueue* g_queue = nullptr;
HVXKeeper* g_keeper = nullptr;

void PrintLine(const char* line) {
  fputs(line, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

// A child of a root caller gets a fixed, minimal environment rather than the caller's.
const std::vector<std::string> kSudoEnvironment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

int RunSudo(const std::vector<std::string>& words) {
  // Installed set-user-ID root, this mode would run anything as root for anyone: only a caller
  // that is root already may use it.
  if (getuid() != 0) {
    fprintf(stderr, "[utun]sudo refused: the caller is not root\n");
    return 1;
  }
  if (setreuid(0, 0) != 0) {
    // Failure changes nothing: the caller is root.
  }
  HVProcessOptions options;
  options.environment = kSudoEnvironment;
  const HVProcessResult result =
      HVProcess::run("/bin/sh", {"-c", hvx_sudo_command_line(words)}, options);
  fwrite(result.output.data(), 1, result.output.size(), stdout);
  fflush(stdout);
  return 0;
}

void InstallLinuxStore(const std::shared_ptr<HVEventMainQueue>& queue) {
  HVDispatch::setMain(queue);
  HVXStoreBackend::setShared(std::make_shared<HVXLinuxStore>());
}

void Uninstall() {
  HVXStoreBackend::setShared(nullptr);
  HVDispatch::setMain(nullptr);
}

// Refused (logged and told on stderr) unless why is empty.
bool Refused(const std::string& why) {
  if (why.empty()) return false;
  fprintf(stderr, "[utun]halvlink refused: %s\n", why.c_str());
  hvx_syslog("[info ][utun]halvlink refused: %s", why.c_str());
  return true;
}

int RunRestore() {
  // It changes the machine's routes and DNS: only for a caller the helper serves.
  if (Refused(hvx_current_caller_refusal())) return 1;
  auto queue = std::make_shared<HVEventMainQueue>();
  InstallLinuxStore(queue);
  HVXUTUNShell::restoreGlobalDNS();
  Uninstall();
  return 0;
}

void OnSigterm(evutil_socket_t, short, void*) {
  PrintLine(HVX_SIGTERM_LINE);
  g_run = false;
  if (g_queue != nullptr) g_queue->stop();
}

int RunTunnel(int64_t core_port, int64_t peer_port) {
  if (core_port < 1 || peer_port < 1) {
    PrintLine(HVX_USAGE_LINE);
    return 0;
  }
  if (Refused(hvx_current_caller_refusal())) return 1;
  if (!hvx_core_port_trusted(core_port, getuid())) {
    hvx_syslog("[info ][utun]the core port %lld is not the caller's own: not joined",
               static_cast<long long>(core_port));
    return 0;
  }
  HVXTunnelSlot slot(HVXLinuxStoreOptions{}.folder);
  if (Refused(slot.take(getuid()))) return 1;
  // The keeper is a fork of this process: it must come before any thread. It holds the slot
  // until its sweep is over, so that a new start of this account never meets that sweep.
  HVXKeeper keeper;
  if (!keeper.start([] { HVXLinuxStore::sweepSystem(HVXLinuxStoreOptions{}); }, slot.fd())) {
    hvx_syslog("[info ][utun]the keeper could not be started; no clean-up after a crash");
  }
  g_keeper = &keeper;
  auto queue = std::make_shared<HVEventMainQueue>();
  g_queue = queue.get();
  g_run = true;
  // The signal reaches the loop as an event: the handler runs there, not inside a signal.
  event* sigterm = evsignal_new(queue->base(), SIGTERM, OnSigterm, nullptr);
  if (sigterm != nullptr) event_add(sigterm, nullptr);
  InstallLinuxStore(queue);
  {
    std::shared_ptr<HVXUTUNProvider> provider = HVXUTUNProvider::create(hvx_utun_quit);
    provider->connectProxyPortPeerPort(core_port, peer_port);
    while (g_run) queue->run();
  }
  // After SIGTERM nothing is torn down here: the keeper takes back what the tunnel left.
  if (sigterm != nullptr) event_free(sigterm);
  Uninstall();
  g_queue = nullptr;
  g_keeper = nullptr;
  return 0;
}

}  // namespace

HVXHelperArgs hvx_helper_args(int argc, const char* const* argv) {
  HVXHelperArgs args;
  if (argc == 2) {
    if (strcmp(argv[1], "restoresysdns") == 0) args.mode = HVXHelperMode::kRestore;
    if (strcmp(argv[1], "setncdns") == 0) args.mode = HVXHelperMode::kSetNCDNS;
    return args;
  }
  if (argc < 3) return args;
  if (strcasecmp(argv[1], "sudo") == 0) {
    args.mode = HVXHelperMode::kSudo;
    args.words.assign(argv + 2, argv + argc);
    return args;
  }
  args.mode = HVXHelperMode::kTunnel;
  args.core_port = HVDictionaryKit::integerValueOfString(argv[1]);
  args.peer_port = HVDictionaryKit::integerValueOfString(argv[2]);
  return args;
}

std::string hvx_sudo_command_line(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    const bool quote =
        word.find(' ') != std::string::npos && !word.empty() && word[0] != '\'' && word[0] != '"';
    line += quote ? "'" + word + "' " : word + " ";
    if (line.size() >= HVX_SUDO_MAX_LINE) break;
  }
  if (line.size() > HVX_SUDO_MAX_LINE) line.resize(HVX_SUDO_MAX_LINE);
  return line;
}

void hvx_utun_quit(const std::string& reason) {
  hvx_syslog("[info ][utun]halvlink quit: %s", reason.c_str());
  g_run = false;
  if (g_queue != nullptr) g_queue->stop();
  usleep(50 * 1000);
  if (g_keeper != nullptr) g_keeper->done();
  fflush(stdout);
  _exit(0);
}

int hvx_helper_main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  evthread_use_pthreads();
  const HVXHelperArgs args = hvx_helper_args(argc, argv);
  switch (args.mode) {
    case HVXHelperMode::kTunnel:
      return RunTunnel(args.core_port, args.peer_port);
    case HVXHelperMode::kRestore:
      return RunRestore();
    case HVXHelperMode::kSetNCDNS:
      HVXUTUNShell::setNCDNS();
      return 0;
    case HVXHelperMode::kSudo:
      return RunSudo(args.words);
    case HVXHelperMode::kUsage:
      break;
  }
  PrintLine(HVX_USAGE_LINE);
  return 0;
}
