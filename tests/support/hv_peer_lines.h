#pragma once
// Talking in JSON lines to a scripted peer (an AcceptPeer) while the test's main queue runs.

#include <string>

#include "core/runtime/hv_json.h"
#include "platform/dispatch/hv_event_main_queue.h"
#include "tests/support/hv_accept_peer.h"

namespace hvtest {

// The peer's next output line parsed as JSON (null when none came within timeout_ms).
inline HVJSON NextJsonLine(HVEventMainQueue& queue, AcceptPeer& peer, int timeout_ms = 5000) {
  std::string line;
  bool got = false;
  // The condition is asked more than once: it must not take a second line.
  queue.runUntil([&] { return got || (got = peer.TryReadLine(&line)); },
                 std::chrono::milliseconds(timeout_ms));
  HVJSON json;
  std::string error;
  if (got) hv_json_parse(json, line.c_str(), error);
  return json;
}

}  // namespace hvtest
