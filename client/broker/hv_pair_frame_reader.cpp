/*
 * Keeps received bytes in one vector and hands out length-prefixed messages from a read cursor,
 * start_. put() compacts the front only when it is about to grow the buffer. A length above
 * kMaxMessage sets failed_, which holds until reset().
 */
#include "client/broker/hv_pair_frame_reader.h"

#include "core/runtime/hv_endian.h"

void HVPairFrameReader::put(const uint8_t* bytes, size_t length) {
  if (failed_ || bytes == nullptr || length == 0) return;
  // Taken bytes are dropped before the buffer grows, so it holds at most one message and a read.
  if (start_ > 0 && (start_ == data_.size() || start_ >= data_.size() / 2)) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  data_.insert(data_.end(), bytes, bytes + length);
}

bool HVPairFrameReader::next(std::string* text) {
  if (failed_ || offset() < 4) return false;
  // Example: bytes 00 00 00 05 then "hello" give m = 5, and the message is taken once offset()
  // reaches 9.
  const uint32_t m = hv_be32_get(data_.data() + start_);
  if (m > kMaxMessage) {
    failed_ = true;
    return false;
  }
  if (offset() - 4 < m) return false;
  const auto* body = reinterpret_cast<const char*>(data_.data() + start_ + 4);
  if (text != nullptr) text->assign(body, m);
  start_ += 4 + size_t{m};
  return true;
}

void HVPairFrameReader::reset() {
  data_.clear();
  data_.shrink_to_fit();
  start_ = 0;
  failed_ = false;
}
