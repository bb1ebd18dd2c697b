#include "app/ui/prefs/hvx_prefs_session_view.h"

#include <mutex>
#include <utility>

namespace {

class OfflineView : public HVXPrefsSessionView {
 public:
  std::optional<HVXPrefsSessionSnapshot> snapshot() override { return std::nullopt; }
  HVXPasswordOptions passwordOptions() override { return {}; }
};

std::mutex g_mu;
std::shared_ptr<HVXPrefsSessionView>& Slot() {
  static auto* slot = new std::shared_ptr<HVXPrefsSessionView>();
  return *slot;
}

}  // namespace

std::shared_ptr<HVXPrefsSessionView> HVXPrefsSessionView::shared() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!Slot()) Slot() = std::make_shared<OfflineView>();
  return Slot();
}

void HVXPrefsSessionView::setShared(std::shared_ptr<HVXPrefsSessionView> view) {
  std::lock_guard<std::mutex> lock(g_mu);
  Slot() = std::move(view);
}
