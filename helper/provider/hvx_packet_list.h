#pragma once
// A batch of IP packets, back to back in one buffer, each with its family word
// (HV_UTUN_FAMILY_INET, HV_UTUN_FAMILY_INET6, or 0 where the family is not known).
//
// Each packet sits behind its 8-byte frame head towards the core (length + 4, four zero
// bytes), so the buffer is the data channel's frames as they go out: the device reads straight
// into it and the batch is written with no further copy. clear() keeps the memory, so a list
// that lives on is reused without allocating.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

class HVXPacketList {
 public:
  // The frame head in front of every packet.
  static constexpr size_t kHead = 8;

  HVXPacketList() = default;
  HVXPacketList(const HVXPacketList&) = delete;
  HVXPacketList& operator=(const HVXPacketList&) = delete;

  void add(const uint8_t* data, size_t length, uint32_t family) {
    uint8_t* at = reserve(length);
    if (length > 0) memcpy(at, data, length);
    commit(length, family);
  }
  // Room for a packet of up to max bytes at the end; the four bytes just before it are free
  // too (a device header may land there). Valid until the next reserve or add.
  uint8_t* reserve(size_t max) {
    const size_t need = used_ + kHead + max;
    if (need > capacity_) Grow(need);
    return bytes_.get() + used_ + kHead;
  }
  // Takes the packet of length bytes written at the last reserve() and writes its frame head.
  void commit(size_t length, uint32_t family) {
    uint8_t* head = bytes_.get() + used_;
    PutBE32(head, static_cast<uint32_t>(length + 4));
    PutBE32(head + 4, 0);
    items_.push_back({used_ + kHead, length, family});
    used_ += kHead + length;
  }
  void clear() {
    used_ = 0;
    items_.clear();
  }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const uint8_t* data(size_t i) const { return bytes_.get() + items_[i].offset; }
  size_t length(size_t i) const { return items_[i].length; }
  uint32_t family(size_t i) const { return items_[i].family; }
  // Bytes of all packets together, without their frame heads.
  size_t totalBytes() const { return used_ - kHead * items_.size(); }
  // The frames of all packets, back to back.
  const uint8_t* frames() const { return bytes_.get(); }
  size_t frameBytes() const { return used_; }

 private:
  struct Item {
    size_t offset;
    size_t length;
    uint32_t family;
  };

  static void PutBE32(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v >> 24);
    at[1] = static_cast<uint8_t>(v >> 16);
    at[2] = static_cast<uint8_t>(v >> 8);
    at[3] = static_cast<uint8_t>(v);
  }
  // Doubles at least; the new bytes are not cleared, only what is committed is ever read.
  void Grow(size_t need) {
    size_t capacity = capacity_ < 4096 ? 4096 : capacity_ * 2;
    while (capacity < need) capacity *= 2;
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[capacity]);
    if (used_ > 0) memcpy(bytes.get(), bytes_.get(), used_);
    bytes_ = std::move(bytes);
    capacity_ = capacity;
  }

  std::unique_ptr<uint8_t[]> bytes_;
  size_t capacity_ = 0;
  size_t used_ = 0;
  std::vector<Item> items_;
};
