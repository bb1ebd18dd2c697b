#pragma once
// The connection context: one plain, zeroed record per connection that the core handles, owned
// by the engine's context table and dropped (every owned pointer freed, the record zeroed) only
// there. The gateway codec reads and writes some of its fields, so it is declared apart from the
// engine's implementation; what is defined here is header-only for that reason.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

struct event;
struct bufferevent;
struct HV_NS_ASYNC_REQUEST;
struct HV_HTTP_REQUEST;
class HVTapDelegate;
class HVTapMsgHandler;
struct HVTapSplice;

// Either kind of socket address, 28 bytes; family 0 until an address is stored.
union HV_TAP_SOCKADDR {
  sockaddr sa;
  sockaddr_in v4;
  sockaddr_in6 v6;
};

// Connection flags (`flags`).
enum : uint16_t {
  HV_TAP_FLAG_TWOWAY = 0x0001,     // TCP first, marker byte 0xFE, then TLS with a client cert
  HV_TAP_FLAG_KEEPALIVE = 0x0002,  // keep-alive options on the remote socket
  HV_TAP_FLAG_BYPASS_MASK = 0x000C,
  HV_TAP_FLAG_SSL_KIND_MASK = 0x00F0,  // TLS kind << 4; kind 4 is the national-cipher mode
  HV_TAP_FLAG_SSL = 0x0200,
  HV_TAP_FLAG_RETRY_MASK = 0x3C00,
};

// TLS kind value (in bits 4-7 of `flags`) of the national-cipher mode.
constexpr uint16_t HV_TAP_SSL_KIND_SMX = 4;

struct HV_TAP_CTX {
  uint8_t mode;   // 0 free, 0x7F new, 0x7E being dropped, else the connection kind
  uint8_t stage;  // progress; meaning per handler
  uint16_t port;  // local peer's port (host order); the table's lookup key
  uint32_t ipv4;  // local peer's IPv4 address (host order); 0 for in-process requests
  uint8_t no_proxy_auth;
  uint32_t msgtag;  // gateway message tag of the request in progress
  uint32_t svcid;
  event* timer;
  bufferevent* app_bev;
  bufferevent* vpn_bev;  // remote side; null until that connection exists
  HV_NS_ASYNC_REQUEST* ns_request;
  uint16_t resolve_port;
  uint16_t proto;
  uint16_t flags;         // HV_TAP_FLAG_*
  uint16_t timeout_conn;  // seconds; 0 = none
  uint16_t timeout_data;  // seconds; 0 = no data time-out
  uint16_t vpn_port;
  char* vpn_host;            // owned copy
  char* vpn_sni;             // owned copy or null (then vpn_host serves)
  HV_TAP_SOCKADDR vpn_peer;  // the remote address as connected
  HV_HTTP_REQUEST* http_request;
  uint8_t* upload;  // owned, zero-terminated; bytes to send once the remote side is connected
  uint32_t upload_len;
  uint32_t upload_pos;
  char* note;
  char* request_json;
  uint64_t dl_bytes;
  uint64_t ul_bytes;
  HVTapDelegate* owner;      // not owned
  HVTapMsgHandler* handler;  // not owned
  uint32_t back_event_id;
  uint32_t back_data_len;
  uint8_t* back_data;
  char* text;  // owned, zero-terminated text a handler keeps with the context
  int32_t text_len;
  uint8_t peer_check;  // HV_TAP_PEER_*: whether the local peer may use privileged channels
  uint64_t deadline_ms;  // monotonic time by which an accepted connection must be classified
  uint32_t held;         // bytes of an incomplete request counted against the port's total
  HVTapSplice* splice;   // owned; set while the two sides relay through pipes (hv_tap_splice.h)
};

// Result of the core port's access rule for a context, looked up once per connection.
enum : uint8_t {
  HV_TAP_PEER_UNCHECKED = 0,
  HV_TAP_PEER_ALLOWED = 1,  // owned by the application's own user or by root
  HV_TAP_PEER_REFUSED = 2,
};

// Process-wide defaults of the connect and data time-outs (seconds); "sys_set_ssl_timeout"
// changes them from a command thread while the core thread reads them.
inline std::atomic<uint16_t> g_hv_tap_conn_timeout{20};
inline std::atomic<uint16_t> g_hv_tap_data_timeout{30};

// OEM switch "ssl_smx_global": every gateway connection built by the message codec uses the
// national-cipher TLS kind while it is on.
inline std::atomic<bool> g_hv_ssl_smx_global{false};

// Replaces an owned byte field by a zero-terminated copy of len bytes (data null: zeroed
// bytes); len 0 only frees it.
inline void hv_tap_ctx_replace_bytes(uint8_t** slot, uint32_t* slot_len, size_t len,
                                     const void* data) {
  std::free(*slot);
  *slot = nullptr;
  *slot_len = 0;
  if (len == 0) return;
  *slot = static_cast<uint8_t*>(std::calloc(len + 1, 1));
  if (*slot == nullptr) return;
  *slot_len = static_cast<uint32_t>(len);
  if (data != nullptr) std::memcpy(*slot, data, len);
}

// Replaces the upload buffer (see hv_tap_ctx_replace_bytes).
inline void hv_tap_ctx_set_upload(HV_TAP_CTX* ctx, size_t len, const void* data) {
  hv_tap_ctx_replace_bytes(&ctx->upload, &ctx->upload_len, len, data);
}

// Replaces `text` by a zero-terminated copy of len bytes; len 0 only frees it.
inline void hv_tap_ctx_set_text(HV_TAP_CTX* ctx, size_t len, const void* data) {
  std::free(ctx->text);
  ctx->text = nullptr;
  ctx->text_len = 0;
  if (len == 0) return;
  ctx->text = static_cast<char*>(std::calloc(len + 1, 1));
  if (ctx->text == nullptr) return;
  ctx->text_len = static_cast<int32_t>(len);
  if (data != nullptr) std::memcpy(ctx->text, data, len);
}
