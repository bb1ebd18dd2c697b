#pragma once
// Client side of a connection through an upstream proxy (HTTP CONNECT, SOCKS4/4a, SOCKS5).
// The functions write each stage's request into an evbuffer and read the proxy's reply from
// one; the caller moves the bytes.

#include <cstddef>
#include <cstdint>

struct evbuffer;

enum : uint16_t {
  HV_PROXY_NONE = 0,
  HV_PROXY_HTTP = 1,  // HTTP CONNECT
  HV_PROXY_SOCKS4 = 4,
  HV_PROXY_SOCKS5 = 5,
};

// Stages (what was just sent) and reply results.
enum : int {
  HV_PROXY_MORE = 0,           // result: reply incomplete, call again when more bytes arrive
  HV_PROXY_SOCKS5_GREET = 2,   // stage: greeting sent
  HV_PROXY_SOCKS5_AUTH = 4,    // stage / result: username/password request (next)
  HV_PROXY_SOCKS5_CONNECT = 8, // stage / result: CONNECT request (next)
  HV_PROXY_DONE = 15,          // result: tunnel established, reply consumed
  HV_PROXY_FAILED = 16,        // result: failed
};

struct HV_HTTP_PROXY {
  uint16_t type;
  uint16_t port;
  char host[128];
  char user[32];
  char password[32];
};

// Fills the record from "http://", "https://" or "socks*://" URLs; other schemes give type 0.
void hv_http_proxy_parse(HV_HTTP_PROXY* proxy, const char* url);

// Writes the request of one stage for the target. False when nothing could be written (no such
// stage, or a target name too long for the protocol).
bool hv_http_proxy_send(evbuffer* out, const HV_HTTP_PROXY* proxy, int stage, const char* host,
                        uint16_t port);
bool hv_http_proxy_send_connect(evbuffer* out, const HV_HTTP_PROXY* proxy, const char* host,
                                uint16_t port);
bool hv_socks4_send_connect(evbuffer* out, const char* host, uint16_t port);
// Offers no authentication, and username/password too when the record has a user.
bool hv_socks5_send_greeting(evbuffer* out, const HV_HTTP_PROXY* proxy);
bool hv_socks5_send_auth(evbuffer* out, const HV_HTTP_PROXY* proxy);
bool hv_socks5_send_connect(evbuffer* out, const char* host, uint16_t port);

// Reads the reply to a stage from `available` buffered bytes; one of the results above.
int hv_http_proxy_recv(evbuffer* in, size_t available, const HV_HTTP_PROXY* proxy, int stage);
int hv_http_proxy_recv_connect(evbuffer* in, size_t available);
int hv_socks4_recv_reply(evbuffer* in, size_t available);
int hv_socks5_recv_method(evbuffer* in, size_t available, const HV_HTTP_PROXY* proxy);
int hv_socks5_recv_auth(evbuffer* in, size_t available);
int hv_socks5_recv_connect(evbuffer* in, size_t available);
