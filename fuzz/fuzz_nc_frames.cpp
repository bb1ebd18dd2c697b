// fuzz-link: hv_core_engine
// The full tunnel's stream readers on arbitrary bytes: the helper's request and up frames, the
// gateway's handshake answer and down frames, in pieces whose sizes come from the input. Both
// sides are buffered-event pairs that nothing reads; their output is discarded after each run.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/session/hv_session.h"
#include "core/engine/tunnel/hv_tap_tunnel_nc.h"

namespace {

struct World {
  event_base* base = event_base_new();
  bufferevent* app[2] = {};
  bufferevent* vpn[2] = {};
  HVSession session;
  HVTapTunnelNC nc;
  World() {
    bufferevent_pair_new(base, 0, app);
    g_hv_session = &session;
    session.SetUid(1);
    auto filter = std::make_shared<HV_SESSION_TABLES>();
    filter->v4.AddRangeText("10.0.0.0", "10.255.255.255");
    session.NC().SetFilter(filter);
    session.PolicyHosts().Edit([](HVPolicyHostList& d) {
      d.active = 1;
      d.AddInternalHost("a.test", "10.0.0.1");
    });
  }
};

void Discard(bufferevent* bev) {
  if (bev == nullptr) return;
  evbuffer* out = bufferevent_get_output(bev);
  evbuffer_drain(out, evbuffer_get_length(out));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  if (size < 2) return 0;
  const uint8_t selector = data[0];
  const size_t piece = size_t(data[1] % 64) + 1;
  data += 2;
  size -= 2;
  HV_TAP_CTX* ctx = static_cast<HV_TAP_CTX*>(std::calloc(1, sizeof(HV_TAP_CTX)));
  ctx->mode = HV_TAP_MODE_NC;
  ctx->owner = &w->nc;
  ctx->app_bev = w->app[0];
  bufferevent_pair_new(w->base, 0, w->vpn);
  ctx->vpn_bev = w->vpn[0];
  ctx->msgtag = 0x01000002;
  const bool down = (selector & 1) != 0;
  ctx->stage = down ? ((selector & 2) ? 5 : 6) : ((selector & 2) ? 0 : 6);
  if (selector & 4) ctx->proto = HV_TAP_PROTO_RELAYED_NC;
  // The request starts a gateway connection: without a session it fails at once, locally.
  if (!down && ctx->stage == 0) g_hv_session = nullptr;
  evbuffer* input = evbuffer_new();
  for (size_t at = 0; at < size && ctx->mode == HV_TAP_MODE_NC; at += piece) {
    evbuffer_add(input, data + at, size - at < piece ? size - at : piece);
    if (down) {
      w->nc.OnTapVpnRead(ctx, input, evbuffer_get_length(input));
    } else if (ctx->stage == 0 || ctx->stage == 6) {
      w->nc.OnTapAppRead(ctx, input, evbuffer_get_length(input));
    }
    if (ctx->stage == 0 || ctx->vpn_bev == nullptr) break;
  }
  evbuffer_free(input);
  g_hv_session = &w->session;
  Discard(w->app[0]);
  // The handler may have freed the gateway side; whatever is left goes now.
  if (ctx->vpn_bev != nullptr) bufferevent_free(ctx->vpn_bev);
  bufferevent_free(w->vpn[1]);
  if (ctx->timer != nullptr) event_free(ctx->timer);
  std::free(ctx->upload);
  std::free(ctx->text);
  std::free(ctx->vpn_host);
  std::free(ctx->vpn_sni);
  std::free(ctx);
  return 0;
}
