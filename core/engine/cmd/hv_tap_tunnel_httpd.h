#pragma once
// The local HTTP handler: answers the plain HTTP requests that local programs send to the core
// port itself - "/_inner/control/<command>" (a core command), "/_inner/cache/" (a small text
// store), "/_inner/message/<message>" (a gateway request answered later), the proxy
// auto-configuration scripts "/get_pac", "/pac" and "/get_trust_pac", "/_tool/nslookup", and a
// 404 page elsewhere. One request per connection; every reply closes it.
//
// The hub hands each request over with its request line consumed and parsed into the
// context's request record. The inner paths ("/_inner/", "/_tool/") drive the core, so they
// serve only this user's programs, never a web page (see hv_httpd_head.h), and answer no
// cross-origin headers; the script paths stay open to every local client.
//
// Core thread only, like every handler.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>

#include "core/engine/cmd/hv_httpd_head.h"
#include "core/engine/ctx/hv_tap_delegate.h"
#include "core/engine/tunnel/hv_tap_msg_handler.h"

struct HV_HTTP_REQUEST;
struct HV_HTTP_QUERY;

// A request as the route table's handlers see it; a handler that answers now prepares the
// reply's body and content type here.
struct HV_HTTPD_REQUEST {
  HV_TAP_CTX* ctx;
  const HV_HTTP_REQUEST* line;
  const HV_HTTP_QUERY* query;
  std::string body;
  std::string content_type;
};

// The process-wide route table for paths the handler does not know itself. Nothing in the
// system fills it, so such paths answer 404.
class HVHttpdRouter {
 public:
  // 0 not handled, 206 answered later, any other value the status of a prepared reply.
  using Handler = std::function<int(HV_HTTPD_REQUEST* request)>;
  // Replaces the entry of that name (any case); a null handler only removes it.
  static void Register(const char* name, Handler handler, const char* description);
  // The first non-zero status of the entries in order, or 0.
  static int Dispatch(HV_HTTPD_REQUEST* request);
  // Dispatch with 404 in place of 0.
  static int DispatchOr404(HV_HTTPD_REQUEST* request);
};

class HVTapTunnelHTTPD : public HVTapTunnelBase {
 public:
  // Status of a reply written later (a gateway message, a name lookup).
  static constexpr int kLater = 206;
  // Bytes the cache keeps at most, all values together.
  static constexpr size_t kCacheBytesMax = 16 * 1024 * 1024;

  HVTapTunnelHTTPD();

  // The hub's hand-over: the context becomes this handler's; its head lines and body are
  // still in input.
  void AcceptRequest(HV_TAP_CTX* ctx, evbuffer* input);
  // Reads the head, then the body; handles the request once the body is whole.
  bool OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  // The answer of a "/_tool/nslookup" that missed the caches.
  void OnTapDnsResolved(HV_TAP_CTX* ctx, const sockaddr* addr, int addr_len, const char* ip,
                        const char* host) override;

  // Runs the request whose body is complete; returns its status (206: written later).
  int HandleRequest(HV_TAP_CTX* ctx);
  // One HTTP/1.1 reply to the local side (nothing without one). Cross-origin reading is
  // allowed only when `cors` is set.
  static void WriteResponse(HV_TAP_CTX* ctx, int status, const char* content_type, const void* body,
                            size_t length, const std::map<std::string, std::string>& extra,
                            bool cors);
  // The gateway's reply of "/_inner/message/" (the message tunnel's functor).
  void OnMessageReply(HV_TAP_CTX* ctx, int code, const char* json);

  // The cache (tests).
  size_t CacheCount() const { return cache_.size(); }

 private:
  // Reads the head once it is all there; false when the context was dropped or must wait.
  bool ReadHead(HV_TAP_CTX* ctx, evbuffer* input, bool* explicit_length);
  // Answers status to a request whose declared body is refused and closes the connection.
  void Refuse(HV_TAP_CTX* ctx, evbuffer* input, int status, uint64_t length);
  int Control(HV_TAP_CTX* ctx, std::string& body);
  int Cache(HV_TAP_CTX* ctx, const HV_HTTP_QUERY& query, std::string& body);
  int Message(HV_TAP_CTX* ctx);
  int NsLookup(HV_TAP_CTX* ctx, std::string& body, const char** type);
  int TrustPac(const HV_HTTP_QUERY& query, std::string& body);

  HVTapMsgFunctor<HVTapTunnelHTTPD> functor_;
  // Keyed by the key text itself, so that two keys never share a value.
  std::unordered_map<std::string, std::string> cache_;
  size_t cache_bytes_ = 0;
};
