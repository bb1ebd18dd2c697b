#pragma once
// Waits for the core's dock to open after "core_resume". Header only.

#include <chrono>

#include "core/engine/dock/hv_tap_dock.h"

namespace hvtest {

// IsOpened(true) gives up after about a second, which a loaded machine can exceed: ask again
// until a bound far above any real opening. Not on the core thread.
inline bool WaitDockOpened(std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool opened = HVTapDock::IsOpened(true);
  while (!opened && std::chrono::steady_clock::now() < deadline) opened = HVTapDock::IsOpened(true);
  return opened;
}

}  // namespace hvtest
