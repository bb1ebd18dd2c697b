/*
 * Holds unsent bytes as a deque of pieces, plus offset_ into the front one. Bytes go straight to
 * the socket only when nothing waits. flush() sets the stream's writable flag while bytes remain
 * and clears it once the deque empties.
 */
#include "client/broker/hv_stream_out_queue.h"

#include <utility>

#include "client/broker/hv_client_stream.h"

bool HVStreamOutQueue::write(HVClientStream& stream, Piece piece) {
  if (piece.empty()) return true;
  pieces_.push_back(std::move(piece));
  // Something waiting before it keeps the order: it goes out from the writable event.
  if (pieces_.size() > 1) return true;
  return flush(stream);
}

bool HVStreamOutQueue::write(HVClientStream& stream, const uint8_t* bytes, size_t length) {
  if (length == 0) return true;
  if (pieces_.empty()) {
    const int64_t n = stream.writeMaxLength(bytes, length);
    if (n < 0) {
      clear();
      return false;
    }
    if (static_cast<size_t>(n) == length) return true;
    bytes += n;
    length -= static_cast<size_t>(n);
    // The remainder goes into spare_, whose capacity was kept from an earlier finished piece, so
    // repeated short writes reuse one buffer.
    spare_.assign(bytes, bytes + length);
    pieces_.push_back(std::move(spare_));
    spare_ = Piece();
    stream.setWantsWritable(true);
    return true;
  }
  // Behind what waits, in order; the last piece grows rather than a new one being made.
  Piece& back = pieces_.back();
  back.insert(back.end(), bytes, bytes + length);
  return true;
}

bool HVStreamOutQueue::flush(HVClientStream& stream) {
  while (!pieces_.empty()) {
    const Piece& front = pieces_.front();
    const int64_t n = stream.writeMaxLength(front.data() + offset_, front.size() - offset_);
    if (n < 0) {
      clear();
      return false;
    }
    offset_ += static_cast<size_t>(n);
    if (offset_ < front.size()) {
      stream.setWantsWritable(true);
      return true;
    }
    // Keeps the larger buffer as spare_; e.g. a finished 16384-byte piece replaces a 4096-byte
    // spare.
    if (front.capacity() > spare_.capacity()) {
      spare_ = std::move(pieces_.front());
      spare_.clear();
    }
    pieces_.pop_front();
    offset_ = 0;
  }
  stream.setWantsWritable(false);
  return true;
}

void HVStreamOutQueue::clear() {
  pieces_.clear();
  offset_ = 0;
}

size_t HVStreamOutQueue::pendingBytes() const {
  size_t total = 0;
  for (const Piece& piece : pieces_) total += piece.size();
  // offset_ counts bytes of the front piece already written, so they are subtracted once from the
  // total.
  return total - offset_;
}
