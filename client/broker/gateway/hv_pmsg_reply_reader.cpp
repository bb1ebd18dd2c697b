/*
 * Reads one length-prefixed JSON reply incrementally: put fills the 4-byte length word, then the
 * body, moving state_ from kLength through kBody to kDone or kFailed. Interpret then turns a
 * finished body into a code and an object.
 */
#include "client/broker/gateway/hv_pmsg_reply_reader.h"

#include <algorithm>
#include <cstring>

#include "client/kits/hv_dictionary_kit.h"
#include "core/runtime/hv_endian.h"

size_t HVPmsgReplyReader::wanted() const {
  switch (state_) {
    case State::kLength:
      return sizeof(word_) - word_have_;
    case State::kBody:
      return length_ - body_.size();
    default:
      return 0;
  }
}

size_t HVPmsgReplyReader::put(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr) return 0;
  // Never takes more than the current part needs, so bytes of a following reply stay with the
  // caller, who learns how many were taken.
  const size_t n = std::min(length, wanted());
  if (n == 0) return 0;
  if (state_ == State::kLength) {
    memcpy(word_ + word_have_, bytes, n);
    word_have_ += n;
    if (word_have_ == sizeof(word_)) {
      length_ = hv_be32_get(word_);
      // An empty body is no reply, and a huge one no reply of ours.
      if (length_ == 0 || length_ > kMaxReply) {
        state_ = State::kFailed;
      } else {
        body_.reserve(length_);
        state_ = State::kBody;
      }
    }
    return n;
  }
  body_.append(reinterpret_cast<const char*>(bytes), n);
  if (body_.size() == length_) state_ = State::kDone;
  return n;
}

void HVPmsgReplyReader::reset() {
  state_ = State::kLength;
  word_have_ = 0;
  length_ = 0;
  body_.clear();
  // Releases the body's memory, not only its contents.
  body_.shrink_to_fit();
}

HVJSON HVPmsgReplyReader::FailureReply(int64_t code) {
  return HVJSON(HVJSONObject{{"errcode", std::to_string(code)}});
}

std::pair<int64_t, HVJSON> HVPmsgReplyReader::Interpret(const std::string& body) {
  HVJSON reply;
  std::string error;
  // Only an object is a reply: anything else would pass for success with code 0.
  if (!hv_json_parse_text(reply, body, error) || !reply.is_object()) {
    return {kFailure, FailureReply(kFailure)};
  }
  const int64_t code = HVDictionaryKit::dictionaryIntegerForKey(reply, "errcode");
  return {code, std::move(reply)};
}
