#pragma once
// The core alone in a helper process of a test (the runners under tests/support/): started with
// its files in a private folder and no resolver of the machine's, and its dock opened. Header
// only.

#include <cstdio>
#include <string>

#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/hv_core_entry.h"
#include "core/runtime/hv_settings.h"
#include "tests/support/hv_dock_open.h"

namespace hvtest {

// The core's port once it runs, or 0 (said on standard error under the runner's name).
inline int StartLoneCore(const char* runner, const char* private_folder) {
  HVSettings::SetString(kHVSettingPrivateDir, private_folder);
  // No public resolver is ever asked.
  HVSettings::SetString(kHVSettingDockFallbackResolvers, "127.0.0.71");
  HVSettings::SetString(kHVSettingPublicResolver, "127.0.0.72");
  HVTapDock::SetSystemResolversForTesting([] { return std::string(); });
  if (HVExeCmd("core_resume", nullptr, nullptr, 0) != 0 || !WaitDockOpened()) {
    std::fprintf(stderr, "%s: the core did not open\n", runner);
    return 0;
  }
  const int port = HVGetPort(nullptr, 0);
  if (port == 0) std::fprintf(stderr, "%s: no core port\n", runner);
  return port;
}

}  // namespace hvtest
