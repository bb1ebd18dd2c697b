#pragma once
// A growable byte buffer that files, sockets, HTTP and the codecs write into. The storage always
// holds one zero byte more than its capacity and every unwritten byte is zero, so the contents
// can be read as a zero-terminated text at any time.

#include <cstdint>

class HVByteBuffer {
 public:
  HVByteBuffer() = default;
  // Preset storage: capacity + 1 zeroed bytes, with the given length (at most the capacity).
  HVByteBuffer(uint64_t capacity, uint64_t length);
  ~HVByteBuffer();

  HVByteBuffer(const HVByteBuffer& other);
  HVByteBuffer& operator=(const HVByteBuffer& other);
  HVByteBuffer(HVByteBuffer&& other) noexcept;
  HVByteBuffer& operator=(HVByteBuffer&& other) noexcept;

  // Makes room for n bytes (old contents are dropped when the storage is replaced), zeroes the
  // whole storage and sets the length to n. Every writer starts with it.
  void Resize(uint64_t n);
  // Resize to the text's length and copy it; a null text leaves the buffer empty.
  void AssignString(const char* text);
  // Resize to n and copy n bytes; null bytes leave n zero bytes.
  void Assign(const void* bytes, uint64_t n);
  // Replaces the contents with the formatted text (always zero-terminated).
  void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Null for a buffer that never held anything.
  uint8_t* Data() { return data_; }
  const uint8_t* Data() const { return data_; }
  // The contents as a zero-terminated text; "" for a buffer that never held anything.
  const char* CStr() const { return data_ ? reinterpret_cast<const char*>(data_) : ""; }
  char* Text() { return reinterpret_cast<char*>(data_); }
  uint64_t Length() const { return length_; }
  uint64_t Capacity() const { return capacity_; }
  // For writers that filled the storage themselves; n is cut to the capacity.
  void SetLength(uint64_t n) { length_ = n <= capacity_ ? n : capacity_; }

 private:
  uint8_t* data_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t length_ = 0;
};
