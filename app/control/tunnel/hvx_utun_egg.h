#pragma once
// The tunnel helper as an egg with privileges: the tunnel controller's only way to check for
// and start halvlink.

#include <cstdint>

class HVXUTUNEgg {
 public:
  // Whether a valid set-user-ID copy is installed; never asks for administrator rights.
  static bool checkUTunExists();
  // Starts the helper with the two ports as decimal texts, without waiting; installs it first
  // when the copy is missing or not valid. False when it was not started.
  static bool runUTunWithProxyPortPeerPort(int64_t proxy_port, int64_t peer_port);
};
