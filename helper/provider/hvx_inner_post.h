#pragma once
// The helper's one request to the core: a POST of a core command's JSON parameters to
// "http://127.0.0.1:<port>/_inner/control/<command>" on the main queue's event loop (the helper
// carries no HTTP library that pulls in TLS). The Host header names the loopback address and
// port, which the core requires of "/_inner/" requests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/runtime/hv_json.h"

// Time the core has to answer.
inline constexpr std::chrono::seconds HVX_INNER_POST_TIMEOUT{10};
// Largest reply body read.
inline constexpr size_t HVX_INNER_POST_MAX_REPLY = 1 << 20;

class HVXInnerPost {
 public:
  using Done = std::function<void(const HVJSON& reply)>;
  // Judges the connection once it has opened, before the request goes out on it; on a refused
  // connection nothing of the request is written and done gets null. Main thread.
  using Check = std::function<bool(int fd)>;

  // Sends the request; done runs once on the main thread with the reply body parsed as JSON,
  // or null after a transport error, a time-out or a body that does not parse. Destroying the
  // handle first cancels the request, and done never runs. Main thread only.
  static std::unique_ptr<HVXInnerPost> send(int64_t port, const std::string& command,
                                            const HVJSON& param, Done done, Check check = {});
  ~HVXInnerPost();
  HVXInnerPost(const HVXInnerPost&) = delete;
  HVXInnerPost& operator=(const HVXInnerPost&) = delete;

  struct Call;

 private:
  explicit HVXInnerPost(std::shared_ptr<Call> call) : call_(std::move(call)) {}
  std::shared_ptr<Call> call_;
};
