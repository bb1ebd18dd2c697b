#include "core/engine/tap/hv_tap_dock.h"

// Which handler each slot of a new dock gets. A slot without a factory stays empty: the dock
// skips it when opening and closing, and the actions addressed to it do nothing.
void hv_tap_dock_default_factories(std::array<HVTapDock::HandlerFactory, kHVDockSlotCount>& out) {
  out.fill(nullptr);
}
