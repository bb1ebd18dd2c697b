#pragma once
// Cuts the byte stream of a paired link into messages: a 4-byte big-endian length m, then m
// bytes of JSON text, repeated. Bytes may arrive in any split; a length above the bound is a
// broken link.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class HVPairFrameReader {
 public:
  static constexpr uint32_t kMaxMessage = 16u << 20;

  // Appends bytes that arrived.
  void put(const uint8_t* bytes, size_t length);
  // Takes the next whole message into text. False while none is complete, or when the link is
  // broken (failed()).
  bool next(std::string* text);
  // A length above kMaxMessage arrived; nothing more comes out.
  bool failed() const { return failed_; }
  // Bytes held and not yet cut into messages.
  size_t offset() const { return data_.size() - start_; }
  // Forgets everything (a new link).
  void reset();

 private:
  std::vector<uint8_t> data_;
  size_t start_ = 0;  // bytes of data_ already taken
  bool failed_ = false;
};
