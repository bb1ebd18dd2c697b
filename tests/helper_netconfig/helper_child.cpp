// When started with HVX_NETCONFIG_CHILD set, this test binary is a publishing helper instead:
// before main and before any thread exists it starts a keeper, publishes the tunnel through the
// Linux store, prints "published <keeper pid>" and waits. A line "done" makes it tell the
// keeper it is done (without a teardown) and exit; otherwise it waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "helper/netconfig/hvx_keeper.h"
#include "helper/netconfig/hvx_linux_store.h"
#include "tests/helper_netconfig/root_fixture.h"

namespace {

int RunHelperChild() {
  const char* folder = getenv(hvtest::kHelperChildVariable);
  if (folder == nullptr) return 0;
  HVXLinuxStoreOptions options;
  options.folder = folder;
  options.dns_mode = HVXLinuxStoreOptions::DNSMode::kResolvConf;
  HVXKeeper keeper;
  if (!keeper.start([options] { HVXLinuxStore::sweepSystem(options); })) _exit(2);
  HVXStoreBackend::setShared(std::make_shared<HVXLinuxStore>(options));
  hvtest::PublishTunnel();
  printf("published %d\n", static_cast<int>(keeper.pid()));
  fflush(stdout);
  char line[64] = {};
  if (fgets(line, sizeof(line), stdin) != nullptr && strncmp(line, "done", 4) == 0) {
    keeper.done();
    _exit(0);
  }
  pause();
  _exit(0);
}

const int kHelperChild = RunHelperChild();

}  // namespace
