#pragma once
// Who holds a TCP socket of this network namespace, from the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag): the peer of a loopback connection, found by its own address
// and port and those of its peer, or the listener that a connection to an address would reach.
//
// A socket that no process holds any more (closed after it sent, in time-wait, or a connection
// not yet accepted) is answered with uid 0 and inode 0: that is no owner, not root. Both look-ups
// therefore answer only for a socket that some process still holds.

#include <sys/socket.h>

#include <cstdint>

// The user id that owns the socket connected to fd (the peer of an accepted or connected TCP
// socket). False, the owner unknown, when fd is no connected TCP socket over IPv4 or IPv6, when
// the kernel knows no such socket here (the peer is on another host or in another network
// namespace), or when no process holds the peer's socket any more.
bool hv_tcp_peer_uid(int fd, uint32_t* uid);

// The user id that owns the listening socket a TCP connection to `addr` (IPv4 or IPv6) would
// reach now. Its owner is real from listen() on, unlike that of a connection still in the
// listener's queue. False when nothing listens there.
bool hv_tcp_listener_uid(const sockaddr* addr, uint32_t* uid);
