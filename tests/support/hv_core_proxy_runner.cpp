// The core alone in a process, started as the program starts (the soft descriptor limit raised
// to the hard one), for tests that load its local proxies from another process under chosen
// limits and as another account. The name "peer.proxy.test" is in its DNS cache as 127.0.0.1.
// Prints "ACCEPT 127.0.0.1:<core port> nofile=<soft>/<hard>" and runs until a signal ends it.
//
// Usage: hv_core_proxy_runner <private folder>
#include <unistd.h>

#include <cstdio>

#include "core/engine/session/hv_session_nc.h"
#include "core/net/hv_net_dns.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_system.h"
#include "core/security/hv_ssl_context.h"
#include "tests/support/hv_lone_core.h"
#include "tests/support/hv_test_loopback.h"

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
  const int port = hvtest::StartLoneCore("hv_core_proxy_runner", argv[1]);
  if (port == 0) return 1;
  sockaddr_storage peer;
  hvtest::LoopbackAddress(false, 0, &peer);
  HVNetDNS::PutCache("peer.proxy.test", reinterpret_cast<sockaddr*>(&peer));
  HVNetDNS::UpdateCacheTTL("peer.proxy.test", 0);
  std::printf("ACCEPT 127.0.0.1:%d nofile=%llu/%llu\n", port, static_cast<unsigned long long>(soft),
              static_cast<unsigned long long>(hard));
  std::fflush(stdout);
  // The test ends the process with SIGTERM; nothing of the core needs an orderly end here.
  for (;;) pause();
}
