#pragma once
// A batch of IP packets, back to back in one buffer, each with its family word
// (HV_UTUN_FAMILY_INET, HV_UTUN_FAMILY_INET6, or 0 where the family is not known).

#include <cstddef>
#include <cstdint>
#include <vector>

class HVXPacketList {
 public:
  void add(const uint8_t* data, size_t length, uint32_t family) {
    items_.push_back({bytes_.size(), length, family});
    bytes_.insert(bytes_.end(), data, data + length);
  }
  void clear() {
    bytes_.clear();
    items_.clear();
  }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const uint8_t* data(size_t i) const { return bytes_.data() + items_[i].offset; }
  size_t length(size_t i) const { return items_[i].length; }
  uint32_t family(size_t i) const { return items_[i].family; }
  // Bytes of all packets together.
  size_t totalBytes() const { return bytes_.size(); }

 private:
  struct Item {
    size_t offset;
    size_t length;
    uint32_t family;
  };
  std::vector<uint8_t> bytes_;
  std::vector<Item> items_;
};
