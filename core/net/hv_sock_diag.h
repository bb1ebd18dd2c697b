#pragma once
// Who is on the other end of a loopback TCP connection: the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag) name the owner of any TCP socket of this network namespace,
// found by its own address and port and those of its peer.

#include <cstdint>

// The user id that owns the socket connected to fd (the peer of an accepted or connected TCP
// socket). False when fd is no connected TCP socket over IPv4 or IPv6, or when the kernel knows
// no such socket here (the peer is on another host or in another network namespace).
bool hv_tcp_peer_uid(int fd, uint32_t* uid);
