#pragma once
// The connectors: connect the remote side of a context (to the gateway or another host) over
// plain TCP, over TLS with server name indication, two-way (TCP, the marker byte 0xFE, then TLS
// with the client certificate over it), or in the national-cipher TLS kind; and, rarely, a new
// local side. Names resolve through a literal, a fresh cache entry, or the resolver thread;
// nothing here blocks. Core thread.

#include <sys/socket.h>

#include <cstdint>

struct bufferevent;
struct HV_TAP_CTX;

// Sides, as passed to the resolver.
enum : int {
  HV_TAP_SIDE_APP = 1,
  HV_TAP_SIDE_VPN = 2,
};

// The marker byte that announces two-way TLS.
constexpr uint8_t HV_TAP_TWOWAY_MARKER = 0xFE;

// Connects the remote side to host:port (replacing vpn_host, vpn_sni and vpn_port); arms the
// connect time-out. Two-way or a TCP bypass connect TCP first (stage 3); otherwise TLS
// directly (stage 4). False when nothing could be started.
bool hv_tap_connect_vpn(HV_TAP_CTX* ctx, const char* host, uint16_t port, const char* sni);
// Starts TLS to the remote side (stage 4): over the existing TCP side for two-way TLS (after
// the marker byte), else on a new socket. The server name is sni, else host, and is sent only
// when it is not an address literal.
bool hv_tap_ssl_connect(HV_TAP_CTX* ctx, const char* host, uint16_t port, const char* sni);
// A new socket buffered event on the dock's base, connecting to host:port; null on failure.
bufferevent* hv_tap_tcp_connect(HV_TAP_CTX* ctx, bool keep_alive, int side, const char* host,
                                uint16_t port);
// Connects bev to host:port: a literal or a fresh cache entry at once, else through the
// resolver (the answer continues in HVEventHandler::OnConnect_ResolvedCB). Without a dock the
// name is resolved here, blocking.
bool hv_tap_connect_host(HV_TAP_CTX* ctx, bool keep_alive, int side, bufferevent* bev,
                         const char* host, uint16_t port);
// Gives bev a non-blocking socket of the address's family when it has none and connects it.
bool hv_tap_connect_ip(HV_TAP_CTX* ctx, bool keep_alive, bufferevent* bev, const sockaddr* addr,
                       int addr_len);
// Connects a new local side to host:port (keep-alive on), replacing the old one.
bool hv_tap_connect_app(HV_TAP_CTX* ctx, const char* host, uint16_t port);
