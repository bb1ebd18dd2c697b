#pragma once
// Whose core port the helper is about to join. Installed set-user-ID root, the helper would
// otherwise put its privileged tunnel at the service of whatever another account listens on.

#include <sys/types.h>

#include <cstdint>

// Time given to the probe connection.
inline constexpr float HVX_CORE_PORT_PROBE_SECONDS = 5;

// Whether the listener at 127.0.0.1:port belongs to user or to root: a probe connection asks
// the kernel for the owner of its peer. False when nothing answers or the owner is unknown.
bool hvx_core_port_trusted(int64_t port, uid_t user);
