#pragma once
// Whose core port the helper is about to join. Installed set-user-ID root, the helper would
// otherwise put its privileged tunnel at the service of whatever another account listens on.

#include <sys/types.h>

#include <cstdint>

// Whether the listener at 127.0.0.1:port belongs to user or to root, as the kernel names the
// owner of the listening socket that a connection there would reach. False when nothing
// listens there.
bool hvx_core_port_trusted(int64_t port, uid_t user);
