#pragma once
// Whose core port the helper is about to join. Installed set-user-ID root, the helper would
// otherwise put its privileged tunnel at the service of whatever another account listens on.

#include <sys/types.h>

#include <cstdint>

// Whether the listener at 127.0.0.1:port belongs to user or to root, as the kernel names the
// owner of the listening socket that a connection there would reach. False when nothing
// listens there.
bool hvx_core_port_trusted(int64_t port, uid_t user);

// Whether the connection fd just made to a core port, before any byte of ours goes out on it,
// reached a server of user or of root: the owner of its server side once that is accepted,
// before that the owner of the listener at the address it reached. False when neither can be
// named (the connection is gone, or nothing listens there any more).
bool hvx_core_link_trusted(int fd, uid_t user);
