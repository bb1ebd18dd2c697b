/*
 * HVTapCtxManager owns an array of pointers to context records that it allocates and reuses: a
 * FREE slot is reclaimed before the array grows by half. GetTap and AcceptTap find or claim
 * records under mutex_. DropTap marks a record DROPPING, tells its owner, books its flows and
 * frees its timer, sides and texts. DropTapGraceful first lets pending output drain, and records
 * themselves are freed only by Clear.
 */
#include "core/engine/ctx/hv_tap_ctx_manager.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>

#include "core/engine/ctx/hv_event_handler.h"
#include "core/engine/ctx/hv_tap_ctx_ops.h"
#include "core/engine/ctx/hv_tap_delegate.h"
#include "core/engine/ctx/hv_tap_port_guard.h"
#include "core/engine/ctx/hv_tap_splice.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/session/hv_session.h"
#include "core/runtime/hv_log.h"

HVTapCtxManager::HVTapCtxManager() : capacity_(kInitialCapacity) {
  items_ = static_cast<HV_TAP_CTX**>(std::calloc(capacity_, sizeof(HV_TAP_CTX*)));
}

HVTapCtxManager::~HVTapCtxManager() {
  Destroy();
}

// A non-zero port returns the first live, non-dropping record with that port, whatever its ipv4.
// The scan also notes the first FREE slot for reuse: with [live 80, FREE, live 81], GetTap(x, 90,
// true) reuses slot 1. Port 0 skips the lookup entirely.
HV_TAP_CTX* HVTapCtxManager::GetTap(uint32_t ipv4, uint16_t port, bool create) {
  HVAutoLock lock(&mutex_);
  size_t start = count_;
  if (port != 0) {
    for (size_t i = 0; i < count_; ++i) {
      HV_TAP_CTX* ctx = items_[i];
      if (ctx->mode == HV_TAP_MODE_FREE) {
        if (start == count_) start = i;
        continue;
      }
      if (ctx->mode != HV_TAP_MODE_DROPPING && ctx->port == port) return ctx;
    }
  } else {
    start = 0;
  }
  // Without create, a port with no record, or port 0, gives null.
  if (!create) return nullptr;
  HV_TAP_CTX* ctx = nullptr;
  for (size_t i = start; i < count_; ++i) {
    if (items_[i]->mode == HV_TAP_MODE_FREE) {
      ctx = items_[i];
      break;
    }
  }
  if (ctx == nullptr) {
    // The array grows by half: a capacity of 16 becomes 24. A failed allocation returns null and
    // leaves the table unchanged.
    if (count_ >= capacity_) {
      const size_t grown = capacity_ + capacity_ / 2;
      auto** bigger = static_cast<HV_TAP_CTX**>(std::calloc(grown, sizeof(HV_TAP_CTX*)));
      if (bigger == nullptr) return nullptr;
      std::memcpy(bigger, items_, count_ * sizeof(HV_TAP_CTX*));
      std::free(items_);
      items_ = bigger;
      capacity_ = grown;
    }
    ctx = static_cast<HV_TAP_CTX*>(std::calloc(1, sizeof(HV_TAP_CTX)));
    if (ctx == nullptr) return nullptr;
    items_[count_++] = ctx;
  }
  // Only these fields are set; every other field relies on a dropped record having been zeroed.
  ctx->mode = HV_TAP_MODE_NEW;
  ctx->stage = HV_TAP_STAGE_NEW;
  ctx->port = port;
  ctx->ipv4 = ipv4;
  ctx->no_proxy_auth = 0;
  // The time-outs are a snapshot of the process-wide defaults taken at creation; later changes do
  // not reach existing records.
  ctx->timeout_conn = g_hv_tap_conn_timeout.load();
  ctx->timeout_data = g_hv_tap_data_timeout.load();
  return ctx;
}

// GetTap takes mutex_ again while it is already held here, so this relies on the lock being
// re-entrant.
HV_TAP_CTX* HVTapCtxManager::AcceptTap(uint32_t ipv4, uint16_t port) {
  HVAutoLock lock(&mutex_);
  HV_TAP_CTX* ctx = GetTap(ipv4, port, false);
  // Only a context prepared for this very peer (and not yet connected) is adopted; any other
  // live context that happens to share the source port belongs to another connection.
  if (ctx != nullptr && ctx->mode == HV_TAP_MODE_NEW && ctx->app_bev == nullptr &&
      ctx->ipv4 == ipv4) {
    return ctx;
  }
  // Port 0 forces a new record even when a live one holds this port, so two records can then share
  // a port, and a lookup by port returns the first of them.
  ctx = GetTap(ipv4, 0, true);
  if (ctx != nullptr) ctx->port = port;
  return ctx;
}

// Runs without mutex_ and returns the first match in table order.
HV_TAP_CTX* HVTapCtxManager::FindByMode(uint8_t mode) {
  for (size_t i = 0; i < count_; ++i) {
    if (items_[i]->mode == mode) return items_[i];
  }
  return nullptr;
}

size_t HVTapCtxManager::LiveCount() {
  size_t live = 0;
  ForEach([&live](HV_TAP_CTX*) { ++live; });
  return live;
}

// HV_TAP_MODE_NEW here means every live record, not only new ones.
void HVTapCtxManager::DropByMode(uint8_t mode) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "Tap context drops for mode %02X", mode);
  // A drop may create contexts (count_ grows); they are looked at as well.
  for (size_t i = 0; i < count_; ++i) {
    HV_TAP_CTX* ctx = items_[i];
    const bool live = ctx->mode != HV_TAP_MODE_FREE && ctx->mode != HV_TAP_MODE_DROPPING;
    if (mode == HV_TAP_MODE_NEW ? live : ctx->mode == mode) DropTap(ctx, "by mode");
  }
}

// DropTap takes the lock itself, so the drops run unlocked; afterwards every record is freed and
// every pointer to one is invalid.
void HVTapCtxManager::Clear() {
  HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "Tap context clear");
  for (size_t i = 0; i < count_; ++i) DropTap(items_[i], "by clear");
  HVAutoLock lock(&mutex_);
  for (size_t i = 0; i < count_; ++i) {
    std::free(items_[i]);
    items_[i] = nullptr;
  }
  count_ = 0;
}

void HVTapCtxManager::Destroy() {
  if (items_ == nullptr) return;
  if (count_ > 0) Clear();
  HVAutoLock lock(&mutex_);
  std::free(items_);
  items_ = nullptr;
  capacity_ = 0;
}

// The mode is checked and set to DROPPING under the lock, so a second drop of the same record,
// from a callback for instance, returns at once. The saved mode is what the owner and the session
// receive.
void HVTapCtxManager::DropTap(HV_TAP_CTX* ctx, const char* reason) {
  if (ctx == nullptr) return;
  uint8_t mode;
  {
    HVAutoLock lock(&mutex_);
    mode = ctx->mode;
    if (mode == HV_TAP_MODE_FREE || mode == HV_TAP_MODE_DROPPING) return;
    ctx->mode = HV_TAP_MODE_DROPPING;
  }
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[%p] Dropping tap: flows=[UL:%llu/DL:%llu], svcid=%u, reason=%s",
             static_cast<void*>(ctx), static_cast<unsigned long long>(ctx->ul_bytes),
             static_cast<unsigned long long>(ctx->dl_bytes), ctx->svcid,
             reason != nullptr ? reason : "");
  if (ctx->owner != nullptr) ctx->owner->OnTapDropped(ctx, mode);
  HVSession* session = g_hv_session;
  // Flows are booked only for records that are not bypassed.
  if (session != nullptr && hv_tap_ctx_bypass(ctx) == HV_TAP_BYPASS_NONE) {
    session->AddFlows(ctx->dl_bytes, ctx->ul_bytes, mode, ctx->svcid);
  }
  hv_tap_ctx_cancel_resolve(ctx);
  if (ctx->timer != nullptr) {
    event_free(ctx->timer);
    ctx->timer = nullptr;
  }
  hv_tap_ctx_free_app_side(ctx);
  hv_tap_ctx_free_vpn_side(ctx);
  hv_tap_ctx_release_hold(ctx);
  HVAutoLock lock(&mutex_);
  // The last step is taken under mutex_, which GetTap's scan also holds.
  hv_tap_ctx_release_texts(ctx);
}

namespace {

// Stops reading `bev` and lets it finish writing: the write callback drops the context once
// the output has drained; the timer drops it after 30 s otherwise.
void DrainSide(HV_TAP_CTX* ctx, bufferevent* bev, bufferevent_event_cb event_cb) {
  bufferevent_disable(bev, EV_READ);
  // A TLS layer whose own output is empty never calls back while the layer below it sends
  // what it holds: the wait is on the lowest layer that still holds bytes (its callbacks were
  // the TLS layer's, which has nothing more to do).
  bufferevent* waiter = bev;
  // For example, when a TLS filter's output is empty but the TCP layer below it holds 100 bytes,
  // the wait moves to the TCP layer, and that layer's event callback is cleared.
  while (evbuffer_get_length(bufferevent_get_output(waiter)) == 0 &&
         bufferevent_get_underlying(waiter) != nullptr) {
    waiter = bufferevent_get_underlying(waiter);
  }
  bufferevent_setcb(waiter, nullptr, HVEventHandler::OnClose_WriteCB,
                    waiter == bev ? event_cb : nullptr, ctx);
  // A low write watermark of 0 fires the write callback only once the output is fully empty.
  bufferevent_setwatermark(waiter, EV_WRITE, 0, 0);
  bufferevent_enable(waiter, EV_WRITE);
  hv_tap_ctx_set_timer(ctx, HV_TAP_GRACEFUL_SECONDS, 0);
}

}  // namespace

// The drops mask frees the chosen sides at once. Of the sides that remain, the local side is
// drained first if it has pending output, and only one side is ever drained; with nothing pending,
// the record is dropped immediately.
void HVTapCtxManager::DropTapGraceful(HV_TAP_CTX* ctx, uint8_t drops) {
  if (ctx == nullptr || ctx->mode == HV_TAP_MODE_FREE || ctx->mode == HV_TAP_MODE_DROPPING) {
    return;
  }
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[%p] Dropping tap graceful: drops=%02x(01APP|02VPN)",
             static_cast<void*>(ctx), drops);
  hv_tap_ctx_cancel_resolve(ctx);
  if ((drops & HV_TAP_DROP_APP) != 0) hv_tap_ctx_free_app_side(ctx);
  if ((drops & HV_TAP_DROP_VPN) != 0) hv_tap_ctx_free_vpn_side(ctx);
  if (ctx->app_bev != nullptr && hv_tap_bev_pending_output(ctx->app_bev) > 0) {
    DrainSide(ctx, ctx->app_bev, HVEventHandler::OnApp_EventCB);
  } else if (ctx->vpn_bev != nullptr && hv_tap_bev_pending_output(ctx->vpn_bev) > 0) {
    DrainSide(ctx, ctx->vpn_bev, HVEventHandler::OnVpn_EventCB);
  } else {
    DropTap(ctx, "graceful");
  }
}

size_t hv_tap_bev_pending_output(bufferevent* bev) {
  size_t total = 0;
  // Sums the output of every layer of the chain; a null bev gives 0.
  for (bufferevent* b = bev; b != nullptr; b = bufferevent_get_underlying(b)) {
    total += evbuffer_get_length(bufferevent_get_output(b));
  }
  return total;
}

namespace {

// Sends a close notification on every TLS layer that is still sound, then frees the chain
// (which closes the socket).
void FreeSide(bufferevent*& slot) {
  bufferevent* bev = slot;
  if (bev == nullptr) return;
  // The slot is cleared before the chain is freed, so nothing can reach the freed chain through
  // the context.
  slot = nullptr;
  for (bufferevent* b = bev; b != nullptr; b = bufferevent_get_underlying(b)) {
    SSL* ssl = bufferevent_openssl_get_ssl(b);
    if (ssl == nullptr) continue;
    // Only layers whose handshake finished without error are shut down. With SSL_RECEIVED_SHUTDOWN
    // set, SSL_shutdown sends its close notification without waiting for the peer's.
    if (bufferevent_get_openssl_error(b) == 0 && SSL_is_init_finished(ssl)) {
      SSL_set_shutdown(ssl, SSL_RECEIVED_SHUTDOWN);
      const int rc = SSL_shutdown(ssl);
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[SSL_set_shutdown] shutdownResult = [%d]", rc);
    }
    // Errors are cleared for every layer, including those that were skipped.
    ERR_clear_error();
  }
  bufferevent_free(bev);
}

}  // namespace

void hv_tap_ctx_free_app_side(HV_TAP_CTX* ctx) {
  if (ctx == nullptr) return;
  // Pipe relaying stops before the buffered event it depends on is freed.
  hv_tap_splice_stop(ctx);
  FreeSide(ctx->app_bev);
}

void hv_tap_ctx_free_vpn_side(HV_TAP_CTX* ctx) {
  if (ctx == nullptr) return;
  hv_tap_ctx_cancel_resolve(ctx);
  hv_tap_splice_stop(ctx);
  FreeSide(ctx->vpn_bev);
}

void hv_tap_ctx_cancel_resolve(HV_TAP_CTX* ctx) {
  if (ctx == nullptr || ctx->ns_request == nullptr) return;
  HV_NS_ASYNC_REQUEST* request = ctx->ns_request;
  // The field is cleared before Cancel, so the context never points at a cancelled request; a
  // request without a resolver is simply forgotten.
  ctx->ns_request = nullptr;
  if (request->resolver != nullptr) request->resolver->Cancel(request);
}
