// fuzz-link: hv_app_control_tunnel hv_client_facade
// The tunnel controller takes whatever the helper writes on its control link. Input: records of
// a kind byte, a 2-byte length and that many bytes: kind 0 a message (JSON text, or anything),
// kind 1 the link's open or close report (the first byte a port below 4), kind 2 fires the
// restarts waiting on the clock, kind 3 a periodic check. The state stays one of the four, and
// nothing reaches a network: the core port is 0.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/control/tunnel/hvx_utun_controller.h"
#include "platform/dbus/hv_logind.h"
#include "platform/dispatch/hv_dispatch.h"
#include "platform/dispatch/hv_event_main_queue.h"

namespace {

std::vector<HVTask>& Restarts() {
  static std::vector<HVTask> tasks;
  return tasks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  static const bool once = [] {
    // The crash record is written to a scratch folder, removed at exit.
    static char folder[] = "/tmp/hv_fuzz_tunnel_XXXXXX";
    if (mkdtemp(folder) != nullptr) {
      setenv("XDG_DATA_HOME", folder, 1);
      std::atexit([] { std::filesystem::remove_all(folder); });
    }
    HVLogindSleep::setSystemBusAddress("unix:path=/nonexistent/hv-no-bus");
    HVXUTUNController::setCorePortSource([] { return int64_t{0}; });
    HVXUTUNController::setScheduler(
        [](std::chrono::milliseconds, HVTask task) { Restarts().push_back(std::move(task)); });
    return true;
  }();
  (void)once;
  auto queue = std::make_shared<HVEventMainQueue>();
  HVDispatch::setMain(queue);
  {
    auto controller = HVXUTUNController::create();
    controller->startTunnelWithTitle("");
    size_t at = 0;
    while (at + 3 <= size) {
      const uint8_t kind = data[at] % 4;
      const size_t n = std::min<size_t>((size_t{data[at + 1]} << 8) | data[at + 2], size - at - 3);
      const std::string bytes(reinterpret_cast<const char*>(data + at + 3), n);
      at += 3 + n;
      std::shared_ptr<HVPairPeer> peer = controller->peer();
      if (kind == 0 && peer != nullptr) {
        HVJSON message;
        std::string error;
        if (!hv_json_parse_text(message, bytes, error)) message = nullptr;
        controller->pairpeerHandleRequest(*peer, message);
      } else if (kind == 1 && peer != nullptr) {
        controller->pairpeerHandleOpened(*peer, bytes.empty() ? 0 : bytes[0] % 4);
      } else if (kind == 2) {
        std::vector<HVTask> tasks = std::move(Restarts());
        Restarts().clear();
        for (HVTask& task : tasks) task();
      } else if (kind == 3) {
        controller->timingCheckAndConnect();
      }
      const int64_t status = controller->tunStatus();
      if (status < HVXUTUNController::kInitial || status > HVXUTUNController::kConnected) {
        __builtin_trap();
      }
    }
    Restarts().clear();
  }
  queue->runFor(std::chrono::milliseconds(0));
  HVDispatch::setMain(nullptr);
  return 0;
}
