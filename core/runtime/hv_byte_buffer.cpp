/*
 * Owns a calloc'd block that, when present, is one byte longer than the capacity, and tracks how
 * much of it is in use. Moves hand the block over and leave the source empty. Copies and Assign go
 * through Resize, which replaces a block that is absent or too small and otherwise zeroes the
 * present one, so each of these writers starts on zeroed bytes. Format sizes its own storage and
 * zeroes what follows the text itself.
 */
#include "core/runtime/hv_byte_buffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

// capacity_ reads data_, which is set first because the members are declared in this order. A
// failed calloc gives capacity and length 0, and (8, 10) gives length 8.
HVByteBuffer::HVByteBuffer(uint64_t capacity, uint64_t length)
    : data_(static_cast<uint8_t*>(calloc(capacity + 1, 1))),
      capacity_(data_ ? capacity : 0),
      length_(length <= capacity_ ? length : capacity_) {}

HVByteBuffer::~HVByteBuffer() {
  free(data_);
}

HVByteBuffer::HVByteBuffer(const HVByteBuffer& other) {
  *this = other;
}

HVByteBuffer& HVByteBuffer::operator=(const HVByteBuffer& other) {
  if (this != &other) {
    if (other.data_) {
      Assign(other.data_, other.length_);
    } else {
      free(data_);
      data_ = nullptr;
      capacity_ = length_ = 0;
    }
  }
  return *this;
}

HVByteBuffer::HVByteBuffer(HVByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      length_(std::exchange(other.length_, 0)) {}

HVByteBuffer& HVByteBuffer::operator=(HVByteBuffer&& other) noexcept {
  if (this != &other) {
    free(data_);
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

void HVByteBuffer::Resize(uint64_t n) {
  // A buffer that never held anything gets storage too, so that its text can be read.
  if (capacity_ < n || !data_) {
    uint8_t* fresh = static_cast<uint8_t*>(calloc(n + 1, 1));
    if (!fresh) {  // out of memory: leave an empty buffer rather than a lie about its size
      length_ = 0;
      if (data_) memset(data_, 0, capacity_ + 1);
      return;
    }
    free(data_);
    data_ = fresh;
    capacity_ = n;
  } else {
    memset(data_, 0, capacity_ + 1);
  }
  length_ = n;
}

void HVByteBuffer::AssignString(const char* text) {
  if (!text) return;
  Assign(text, strlen(text));
}

void HVByteBuffer::Assign(const void* bytes, uint64_t n) {
  Resize(n);
  // length_ differs from n only when Resize could not allocate, so the copy never runs into a
  // block that is too small.
  if (bytes && length_ == n && n > 0) memcpy(data_, bytes, n);
}

void HVByteBuffer::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int needed = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (needed < 0) needed = 0;
  uint64_t len = static_cast<uint64_t>(needed);
  if (!data_ || capacity_ < len) {
    // Grown storage keeps the old bytes until the new text overwrites them.
    uint8_t* fresh = static_cast<uint8_t*>(calloc(len + 2, 1));
    if (!fresh) {
      va_end(again);
      return;
    }
    if (data_) memcpy(fresh, data_, capacity_);
    free(data_);
    data_ = fresh;
    capacity_ = len + 1;
  }
  vsnprintf(reinterpret_cast<char*>(data_), len + 1, format, again);
  va_end(again);
  // Zeroes from the text's end through the spare byte: with capacity 20 and len 5, bytes 5 to 20
  // are cleared, 16 bytes in all.
  memset(data_ + len, 0, capacity_ + 1 - len);
  length_ = len;
}
