#pragma once
// Reads the core's answer to one "PMSG" request: a 4-byte big-endian length, then that many
// bytes of JSON. Bytes may arrive in any split; a length of 0 or above kMaxReply fails.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "core/runtime/hv_json.h"

class HVPmsgReplyReader {
 public:
  static constexpr uint32_t kMaxReply = 0x800000;
  // The code of every local failure (network, framing, format).
  static constexpr int64_t kFailure = 0x0FFFFFFF;

  enum class State { kLength, kBody, kDone, kFailed };

  // Bytes the reader takes next (0 once done or failed).
  size_t wanted() const;
  // Takes at most wanted() of the bytes; returns how many it took.
  size_t put(const uint8_t* bytes, size_t length);
  State state() const { return state_; }
  // The announced length, once the length word is complete.
  uint32_t length() const { return length_; }
  const std::string& body() const { return body_; }
  void reset();

  // The outcome of a whole body: its "errcode" (a number or decimal text; 0 when missing) and
  // the object; a body that is not a JSON object gives kFailure and FailureReply(kFailure).
  static std::pair<int64_t, HVJSON> Interpret(const std::string& body);
  // {"errcode": code as decimal text}.
  static HVJSON FailureReply(int64_t code);

 private:
  State state_ = State::kLength;
  uint8_t word_[4] = {};
  size_t word_have_ = 0;
  uint32_t length_ = 0;
  std::string body_;
};
