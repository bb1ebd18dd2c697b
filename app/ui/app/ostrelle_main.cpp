// The ostrelle program: the core, the session and the tray application on one Qt main thread.
#include <QApplication>
#include <QSocketNotifier>

#include <event2/thread.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/control/login/hvx_auth_record.h"
#include "app/control/service/hvx_vpn_service.h"
#include "app/control/session/hvx_halvar.h"
#include "app/control/session/model/hvx_session_model.h"
#include "app/control/tunnel/hvx_egg_launcher.h"
#include "app/control/tunnel/hvx_vpn_tun_controller.h"
#include "app/ui/app/ostrelle_windows.h"
#include "app/ui/kit/hv_x_text.h"
#include "app/ui/shell/hvx_app_delegate.h"
#include "app/ui/shell/hvx_single_instance.h"
#include "app/ui/tools/hvx_tools_main_vc.h"
#include "client/facade/hv_lib_halvar.h"
#include "client/kits/hv_app_log.h"
#include "core/runtime/hv_settings.h"
#include "core/runtime/hv_system.h"
#include "platform/dispatch/hv_dispatch.h"
#include "platform/dispatch/qt/hv_qt_main_queue.h"
#include "platform/keychain/hv_keychain.h"

namespace {

int g_signal_pipe[2] = {-1, -1};

void OnQuitSignal(int) {
  const char byte = 1;
  // Only async-signal-safe work here: the main loop reads the pipe.
  (void)!write(g_signal_pipe[1], &byte, 1);
}

// "host:port=SHA-1" entries; the core keeps them once it is up.
void PinGatewayFingerprints() {
  const std::string list = HVSettings::GetString("gateway_pinned_fingerprints", "");
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string entry = list.substr(start, end - start);
    start = end + 1;
    const size_t eq = entry.find('=');
    const size_t colon = eq == std::string::npos ? std::string::npos : entry.rfind(':', eq);
    if (eq == std::string::npos || colon == std::string::npos || colon == 0) {
      HVLog(1, "[error][vpncli] gateway_pinned_fingerprints: an entry is not host:port=SHA-1");
      continue;
    }
    const std::string host = entry.substr(0, colon);
    const long port = strtol(entry.substr(colon + 1, eq - colon - 1).c_str(), nullptr, 10);
    if (port < 1 || port > 65535) continue;
    HVLibHalvar::putSSLFingerprintHostPort(entry.substr(eq + 1), host, port);
  }
}

void PinWhenCoreReady(int tries) {
  if (HVXHalvar::sharedHalvar().ready()) {
    PinGatewayFingerprints();
    return;
  }
  if (tries <= 0) return;
  HVDispatch::main()->postAfter(std::chrono::milliseconds(50),
                                [tries] { PinWhenCoreReady(tries - 1); });
}

// A start that ends before it runs says why on its standard error too: its log may not be kept.
void EndingStart(const char* why) {
  HVLog(1, "[error][vpncli] %s: this start ends", why);
  fprintf(stderr, "ostrelle: %s: this start ends\n", why);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTRAP, SIG_IGN);
  evthread_use_pthreads();
  HVLibHalvar::Install();
  HVSettings::LoadUserFile();
  // Each proxied connection holds descriptors: the whole hard limit serves the most of them.
  uint64_t soft_fds = 0;
  uint64_t hard_fds = 0;
  if (!HVSystem::RaiseDescriptorLimit(&soft_fds, &hard_fds)) {
    HVLog(1, "[error][vpncli] descriptor limit not raised: soft=%llu, hard=%llu",
          static_cast<unsigned long long>(soft_fds), static_cast<unsigned long long>(hard_fds));
  }

  // A launch URL is the first argument that is not an option.
  std::string url;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') {
      url = argv[i];
      break;
    }
  }

  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  if (!HVXText::installQtTranslation()) {
    HVLog(2,
          "[info][vpncli] Qt's own texts stay English: its Chinese translation is not installed");
  }
  HVDispatch::setMain(std::make_shared<HVQtMainQueue>());

  HVXSingleInstance instance;
  const QString message =
      url.empty() ? QStringLiteral("reopen") : QStringLiteral("url ") + QString::fromStdString(url);
  switch (instance.begin(message)) {
    case HVXSingleInstance::Start::kRun:
      break;
    case HVXSingleInstance::Start::kHandedOver:
      return 0;
    case HVXSingleInstance::Start::kNotReached:
      // The launch URL (or the reopen) went nowhere: a failed start, as its status says.
      EndingStart("another start of this account runs and could not be reached");
      return 1;
    case HVXSingleInstance::Start::kRefused:
      // Without the lock two starts could run side by side: none runs unguarded.
      EndingStart("no single-instance lock in a folder of this account's own");
      return 1;
  }
  // The keyring may wait on a prompt: its calls end at a bound and are logged.
  const double keychain_bound =
      HVSettings::GetNumber("keychain_timeout_seconds",
                            std::chrono::duration<double>(HVSecretKeychain::kDefaultBound).count());
  HVKeychain::setShared(std::make_shared<HVSecretKeychain>(
      std::chrono::milliseconds(
          static_cast<int64_t>(std::clamp(keychain_bound, 0.1, 600.0) * 1000)),
      [](const std::string& line) { HVLog(1, "[error][vpncli] keychain: %s", line.c_str()); }));

  hvx_register_app_windows();
  HVXVPNTunController::setLauncher(std::make_shared<HVXEggLauncher>());
  HVXVPNService::setTrustedHostsProvider([] {
    auto model = HVXSessionModel::sharedSession()->authModel();
    auto record = model ? model->record() : nullptr;
    return record ? hvx_vpnservice_history_hosts(*record) : std::vector<std::string>();
  });

  auto* delegate = new HVXAppDelegate();
  if (!url.empty()) delegate->handleGetURLEvent(url);
  if (!instance.listen([delegate](const QString& message) {
        if (message == QStringLiteral("reopen")) {
          delegate->applicationShouldHandleReopen();
        } else if (message.startsWith(QStringLiteral("url "))) {
          delegate->handleGetURLEvent(message.mid(4).toStdString());
        }
      })) {
    HVLog(1, "[error][vpncli] no instance socket: a second start will not find this one");
  }

  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [delegate] {
      char bytes[16];
      while (read(g_signal_pipe[0], bytes, sizeof(bytes)) > 0) {
      }
      if (delegate->applicationShouldTerminate() == HVXAppDelegate::kTerminateNow) {
        QCoreApplication::exit(0);
      }
    });
    struct sigaction sa {};
    sa.sa_handler = OnQuitSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
  }

  delegate->applicationDidFinishLaunching();
  PinWhenCoreReady(200);
  const int status = QApplication::exec();
  // Nothing past the loop acts on a later start's message: it finds no socket, and runs once
  // this instance is gone or ends as not reached.
  instance.stopListening();

  HVXToolsMainVC::releaseSharedWindow();
  delete delegate;
  HVXVPNTunController::cleanup();
  // A record write the keyring still holds gets a moment, then is cancelled.
  HVXAuthRecord::finishStorage(std::chrono::seconds(2));
  (void)HVXHalvar::flushLogging();
  fflush(nullptr);
  // The core's threads still run: leave without static destructors under them.
  _exit(status);
}
