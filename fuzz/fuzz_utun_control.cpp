// fuzz-link: hv_helper_provider
// The tunnel provider's control handler and handshake reply on a recording device and the
// memory store: whatever the client and the core send, nothing reaches past the device's own
// records, and the provider never crashes. Input: records of a kind byte, a 2-byte length and
// that many bytes: kind 0 a control message, kind 1 a handshake reply.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "helper/netconfig/hvx_memory_store.h"
#include "helper/netconfig/hvx_route_config.h"
#include "helper/netconfig/hvx_syslog.h"
#include "helper/provider/hvx_utun_provider.h"
#include "platform/dispatch/hv_dispatch.h"
#include "platform/dispatch/hv_event_main_queue.h"
#include "tests/helper_provider/fake_tun_system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  static const bool quiet = [] {
    hvx_syslog_set_sink([](const std::string&) {});
    return true;
  }();
  (void)quiet;
  auto queue = std::make_shared<HVEventMainQueue>();
  HVDispatch::setMain(queue);
  auto store = std::make_shared<HVXMemoryStore>();
  HVXStoreBackend::setShared(store);
  HVXRouteConfig::getInstance().reset();
  store->seed("State:/Network/Global/IPv4",
              {{"PrimaryInterface", "en0"}, {"PrimaryService", "en0"}, {"Router", "192.0.2.1"}});
  store->seed("State:/Network/Service/en0/DNS", {{"ServerAddresses", {"192.0.2.53"}}});
  auto system = std::make_shared<hvtest::FakeTunSystem>(store);
  system->tun_links = {"utun7"};
  {
    // Port 0: nothing is ever reached on the network.
    auto provider = HVXUTUNProvider::create([](const std::string&) {}, system);
    size_t at = 0;
    while (at + 3 <= size) {
      const uint8_t kind = data[at];
      const size_t n = std::min<size_t>((size_t{data[at + 1]} << 8) | data[at + 2], size - at - 3);
      const std::string bytes(reinterpret_cast<const char*>(data + at + 3), n);
      at += 3 + n;
      if (kind % 2 == 0) {
        HVJSON message;
        std::string error;
        if (!hv_json_parse_text(message, bytes, error)) message = nullptr;
        provider->pairpeerHandleRequest(*provider->peer(), message);
      } else {
        provider->utunEstablishByData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      }
    }
    for (const std::string& op : system->ops) {
      // Deletions only ever name the devices this run made or the one TUN device there is.
      if (op.rfind("del ", 0) == 0 && op.rfind("del utun", 0) != 0) __builtin_trap();
    }
  }
  HVXStoreBackend::setShared(nullptr);
  HVDispatch::setMain(nullptr);
  return 0;
}
