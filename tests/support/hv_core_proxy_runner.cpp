// The core alone in a process, started as the program starts (the soft descriptor limit raised
// to the hard one), for tests that load its local proxies from another process under chosen
// limits and as another account. The name "peer.proxy.test" is in its DNS cache as 127.0.0.1.
// Prints "ACCEPT 127.0.0.1:<core port> nofile=<soft>/<hard>" and runs until a signal ends it.
//
// Usage: hv_core_proxy_runner <private folder>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>

#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/hv_core_entry.h"
#include "core/engine/session/hv_session_nc.h"
#include "core/net/hv_net_dns.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_settings.h"
#include "core/runtime/hv_system.h"
#include "core/security/hv_ssl_context.h"
#include "tests/support/hv_dock_open.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hv_core_proxy_runner <private folder>\n");
    return 2;
  }
  uint64_t soft = 0;
  uint64_t hard = 0;
  if (!HVSystem::RaiseDescriptorLimit(&soft, &hard)) {
    std::fprintf(stderr,
                 "hv_core_proxy_runner: descriptor limit not raised: soft=%llu, hard=%llu\n",
                 static_cast<unsigned long long>(soft), static_cast<unsigned long long>(hard));
  }
  g_hv_log_level.store(HV_LOG_OFF);
  HVSettings::SetString(kHVSettingPrivateDir, argv[1]);
  // No public resolver is ever asked.
  HVSettings::SetString(kHVSettingDockFallbackResolvers, "127.0.0.71");
  HVSettings::SetString(kHVSettingPublicResolver, "127.0.0.72");
  HVTapDock::SetSystemResolversForTesting([] { return std::string(); });
  if (HVExeCmd("core_resume", nullptr, nullptr, 0) != 0 || !hvtest::WaitDockOpened()) {
    std::fprintf(stderr, "hv_core_proxy_runner: the core did not open\n");
    return 1;
  }
  const int port = HVGetPort(nullptr, 0);
  if (port == 0) {
    std::fprintf(stderr, "hv_core_proxy_runner: no core port\n");
    return 1;
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  HVNetDNS::PutCache("peer.proxy.test", reinterpret_cast<sockaddr*>(&peer));
  HVNetDNS::UpdateCacheTTL("peer.proxy.test", 0);
  std::printf("ACCEPT 127.0.0.1:%d nofile=%llu/%llu\n", port, static_cast<unsigned long long>(soft),
              static_cast<unsigned long long>(hard));
  std::fflush(stdout);
  // The test ends the process with SIGTERM; nothing of the core needs an orderly end here.
  for (;;) pause();
}
