#pragma once
// The bytes an owner of an HVClientStream has handed over and the socket has not taken yet.
// Each piece goes to the stream with one write when nothing waits before it; what the socket
// does not take waits, in order, for the next writable event. Main thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

class HVClientStream;

class HVStreamOutQueue {
 public:
  using Piece = std::vector<uint8_t>;

  // Queues piece behind what waits and writes as much as the stream takes now. False when the
  // stream refused it (closed): the queue is then emptied.
  bool write(HVClientStream& stream, Piece piece);
  // The same for bytes the caller keeps: they go to the stream straight from there, and only
  // what it does not take now is copied, into memory the queue reuses.
  bool write(HVClientStream& stream, const uint8_t* bytes, size_t length);
  // Writes what waits (on a writable event); the stream reports writable events while bytes
  // remain. False when the stream refused.
  bool flush(HVClientStream& stream);
  // Drops what waits.
  void clear();

  bool empty() const { return pieces_.empty(); }
  // Bytes still waiting.
  size_t pendingBytes() const;

 private:
  std::deque<Piece> pieces_;
  Piece spare_;        // the last piece written out, emptied, for the next bytes that must wait
  size_t offset_ = 0;  // bytes of the first piece already written
};
