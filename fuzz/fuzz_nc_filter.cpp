// fuzz-link: hv_core_engine
// The full tunnel's packet inspection on arbitrary packets: up (with split DNS, control datagrams
// and resets) and down (the authoritative mark). Each packet is a heap copy of exactly the input,
// so any read or write past it is caught; locally built answers go to a pair nothing reads.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/session/hv_session.h"
#include "core/engine/tunnel/hv_tap_tunnel_nc.h"

namespace {

struct World {
  event_base* base = event_base_new();
  bufferevent* app[2] = {};
  HVSession session;
  HVTapTunnelNC nc;
  HV_TAP_CTX ctx{};
  World() {
    bufferevent_pair_new(base, 0, app);
    g_hv_session = &session;
    session.SetUid(1);
    session.SetVpnServer("10.0.0.9", 443, "");
    auto filter = std::make_shared<HV_SESSION_TABLES>();
    filter->v4.AddRangeText("10.0.0.0", "10.255.255.255");
    filter->v6.AddRangeText("fd00::", "fd00::ffff");
    session.NC().SetFilter(filter);
    session.NC().SetUtunAddress("10.200.0.7", "fd00::7");
    session.PolicyHosts().Edit([](HVPolicyHostList& d) {
      d.AddInternalHost("a.test", "10.0.0.1,fd00::1");
      d.AddInternalHost("*.b.test", nullptr);
      d.AddExternalHost("c.test");
      d.Sort();
    });
    ctx.mode = HV_TAP_MODE_NC;
    ctx.owner = &nc;
    ctx.app_bev = app[0];
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  w->session.PolicyHosts().Edit([&](HVPolicyHostList& d) { d.active = (selector & 1) ? 1 : 0; });
  if (selector & 2) {
    w->session.SetFlags(HV_SESSION_FLAG_NO_TUN_FILTER);
  } else {
    w->session.ClearFlags(HV_SESSION_FLAG_NO_TUN_FILTER);
  }
  w->ctx.proto = (selector & 4) ? HV_TAP_PROTO_RELAYED_NC : 0;
  std::vector<uint8_t> packet(data + 1, data + size);
  w->nc.InspectAppPacket(&w->ctx, packet.data(), packet.size());
  std::vector<uint8_t> answer(data + 1, data + size);
  w->nc.InspectVpnPacket(answer.data(), answer.size());
  evbuffer* out = bufferevent_get_output(w->app[0]);
  evbuffer_drain(out, evbuffer_get_length(out));
  return 0;
}
