#pragma once
// Name resolution for commands that run on the core thread, which must never wait for a
// lookup: such a command looks names up from the DNS cache only (HVNetDNS::CacheOnlyScope) and
// hands the names it missed here. The resolver thread looks them up (filling the cache) and the
// follow-up then runs on the core thread, where it finds the answers in the cache.

#include <functional>
#include <string>
#include <vector>

// Core thread. Queues every name on the dock's resolver; once each has been answered (or
// failed), runs then() on the core thread. Nothing runs when the dock closes first. False
// (and then() dropped) when there is no dock or nothing could be queued.
bool hv_cmd_resolve_then(const std::vector<std::string>& names, std::function<void()> then);
