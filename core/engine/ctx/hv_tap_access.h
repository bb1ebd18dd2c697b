#pragma once
// The core port's access rule. The core port is for the user's own programs: every connection
// to it and to the core's other listeners (listener mappings), whatever it sends first -
// privileged channels, the local proxies, the PAC script, the inner HTTP paths - is served only
// when the peer's socket belongs to the application's own user or to root. Another account's
// browser or program has a client of its own. The owner is asked of the kernel once per
// accepted connection and kept in the context.
//
// The core never connects to itself, since a connection it opens belongs to the user and would
// pass that rule on behalf of whoever asked for it: a connection whose peer is a local endpoint
// of a connection the core itself opened is refused, and no connector goes to a loopback,
// unspecified or local-interface address at one of the core's listening ports.

#include <sys/socket.h>

#include <cstdint>

struct HV_TAP_CTX;

// True when the context's local peer may use the core: a socket of our own user or of root.
// A refusal is logged with `what` (the channel) and the peer's user; the caller drops the
// connection. Core thread.
bool hv_tap_ctx_peer_allowed(HV_TAP_CTX* ctx, const char* what);
// The check of a freshly accepted connection on one of the core's listeners: not a loopback of
// the core's own, and a peer allowed by the rule above. Logs a refusal. Core thread.
bool hv_tap_accept_allowed(HV_TAP_CTX* ctx, const sockaddr* peer, const char* what);

// Notes the local endpoint of a socket that the core has just connected (any thread).
void hv_tap_note_own_connection(int fd);
// True when peer is the local endpoint of a live connection that the core opened, whatever the
// spelling of its address (an IPv4-mapped IPv6 address is its IPv4 address), and, given the
// accepted socket, when that connection goes to the accepted socket's own endpoint: the kernel
// may give another program's connection the same local port towards another destination. Any
// thread.
bool hv_tap_is_own_connection(const sockaddr* peer, int accepted_fd = -1);
// Notes that one of the core's TCP listeners opened (open) or closed on port. Any thread.
void hv_tap_note_listen_port(uint16_t port, bool open);
// True when addr is a loopback, unspecified or local-interface address at a port that one of
// the core's listeners holds. Any thread.
bool hv_tap_is_core_listener(const sockaddr* addr);
