// The core alone in a process, for root tests that run it as another account: the session is
// online with one proxy service (svc.corp.test on 10.20.0.0/24) whose gateway is 127.0.0.1 at the
// given port, and a listener mapping to that service is open. Prints
// "ACCEPT 127.0.0.1:<core port> <mapping port>" and runs until a signal ends it.
//
// Usage: hv_core_port_runner <private folder> <gateway port>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/session/hv_session.h"
#include "core/engine/session/hv_session_nc.h"
#include "core/runtime/hv_json.h"
#include "core/security/hv_ssl_context.h"
#include "tests/support/hv_lone_core.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: hv_core_port_runner <private folder> <gateway port>\n");
    return 2;
  }
  // Log lines reach the test as they are written: it waits for some of them.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int port = hvtest::StartLoneCore("hv_core_port_runner", argv[1]);
  if (port == 0) return 1;
  HVSession* session = g_hv_session;
  if (session == nullptr) {
    std::fprintf(stderr, "hv_core_port_runner: no session\n");
    return 1;
  }
  session->SetVpnServer("127.0.0.1", static_cast<uint16_t>(std::atoi(argv[2])), "gateway.test");
  session->SetOnlineUserInfo(7, 5, "", "tester",
                             "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", 1,
                             "");
  HVJSONObject service;
  service["id"] = 7;
  service["type"] = 1;
  service["flag"] = 2;
  service["orig_servername"] = "svc.corp.test";
  service["orig_serverip"] = "10.20.0.0-10.20.0.255";
  service["orig_typeport"] = "1-65535";
  session->SetServiceList(HVJSONArray{HVJSON(service)}, 5);
  const uint16_t mapping = HVTapDock::GetLocalPort("svc.corp.test", 993, 0);
  std::printf("ACCEPT 127.0.0.1:%d %u\n", port, unsigned(mapping));
  std::fflush(stdout);
  // The test ends the process with SIGTERM; nothing of the core needs an orderly end here.
  for (;;) pause();
}
