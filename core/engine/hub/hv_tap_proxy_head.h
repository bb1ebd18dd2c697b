#pragma once
// Readers and writers of what a local proxy client sends first, apart from any connection so
// that each can be tested and fuzzed on its own: the SOCKS5 user name and password and the
// SOCKS5 connect request, the reverse-proxy request's hex JSON, and the rewrite of a proxied
// HTTP request head. Nothing here reads past the bytes given.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/runtime/hv_json.h"

struct evbuffer;
struct HV_HTTP_REQUEST;
class HVHttpHeaders;

// The RFC 1929 user name and password message (version, user, password), and the optional
// source-address text that may follow it.
struct HV_SOCKS5_AUTH {
  std::string user;
  std::string pass;
  std::string srcaddr;
};
enum class HVSocksAuthParse : uint8_t { kNeedMore, kComplete };
HVSocksAuthParse hv_tap_socks5_auth_parse(const uint8_t* data, size_t len, HV_SOCKS5_AUTH* out);

// The SOCKS5 request after the greeting.
struct HV_SOCKS5_REQUEST {
  uint8_t command;
  uint8_t atyp;
  char host[128];  // dotted IPv4 (also for an IPv4-mapped or -compatible IPv6), IPv6 text, name
  uint16_t port;   // host order
  size_t length;   // bytes of the request; what follows is the client's data
};
enum class HVSocks5Parse : uint8_t {
  kNeedMore,    // shorter than its address type needs
  kBadCommand,  // not CONNECT
  kBadAddress,  // an IPv6 request that is not exactly 22 bytes, or a name of 128 bytes or more
  kComplete,    // an unknown address type completes with an empty host and port 0
};
HVSocks5Parse hv_tap_socks5_request_parse(const uint8_t* data, size_t len, HV_SOCKS5_REQUEST* out);

// The reverse proxy's request: the hex digits after "/_proxy/" decoded and parsed as JSON. False
// when the text is no JSON object.
bool hv_tap_reverse_proxy_json(const char* hex, HVJSON* out);
// Members of the reverse proxy's JSON that configure the core and never become headers ("host"
// names the destination's Host value).
bool hv_tap_reverse_proxy_own_member(const std::string& name);
// Headers that a reverse-proxy member never sets, whatever its case: those that tell the
// destination who is asking (Host, Origin, Sec-Fetch-*), the body's framing (Content-Length,
// Transfer-Encoding) and the connection's own (Connection, Upgrade, Proxy-*). A web page can
// build the request, so none of them may come from it.
bool hv_tap_reverse_proxy_refused_header(const std::string& name);
// A URL as a trace line shows it: no user information, the query's names without their values,
// no fragment.
std::string hv_tap_url_for_log(const std::string& url);

// What the head rewrite decided.
enum class HVHeadRewrite : uint8_t {
  kDone,
  // "Transfer-Encoding" and "Content-Length" together: the body's end is ambiguous, so the
  // request is refused rather than passed on (no smuggling through the proxy).
  kAmbiguousLength,
};
// The head rewrite itself is HVTapHubProxy::RewriteRequestHead (hv_tap_hub_proxy.h).
