/*
 * Implements HVStringList by packing each entry, zero-terminated, into the byte buffer text_ and
 * recording each start in offsets_; used_ counts the bytes taken. Reserve grows text_ and
 * GrowOffsets grows the offset array before any write, so Split and Append can write past used_
 * directly. Offsets are stored instead of pointers, so entries stay valid when text_ is
 * reallocated. Remove and Unique rebuild the list from copies through Clear and AddUnique.
 */
#include "core/runtime/hv_string_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {
constexpr uint64_t kInitialOffsets = 8;
constexpr uint64_t kInitialText = 512;
}  // namespace

// The offset array gets one slot more than its capacity, all zero.
HVStringList::HVStringList(const char* text, const char* delimiters)
    : offset_capacity_(kInitialOffsets),
      offsets_(new uint64_t[kInitialOffsets + 1]()),
      text_(kInitialText, kInitialText) {
  Split(text, delimiters);
}

HVStringList::~HVStringList() = default;

void HVStringList::Reserve(uint64_t bytes) {
  uint64_t size = text_.Length();
  // Also grows when text_ has no storage yet.
  if (used_ + bytes <= size && text_.Data()) return;
  // Growth is at least half the current size; for example, size 512, used 500 and bytes 30 give
  // max(256, 18) = 256, so the new size is 768.
  uint64_t grow = std::max(size / 2, used_ + bytes - size);
  HVByteBuffer bigger(size + grow, size + grow);
  // Only the used bytes are copied, and the offsets stay valid because they are relative to the
  // buffer start.
  if (used_ > 0) memcpy(bigger.Data(), text_.Data(), used_);
  text_ = std::move(bigger);
}

void HVStringList::GrowOffsets() {
  uint64_t c = std::max(offset_capacity_, count_);
  // Small arrays grow by 2, larger ones by a quarter: 8 becomes 10, 10 becomes 12, 20 becomes 25.
  uint64_t fresh = c < 8 ? c + 2 : c + c / 4;
  std::unique_ptr<uint64_t[]> bigger(new uint64_t[fresh + 1]());
  std::copy(offsets_.get(), offsets_.get() + count_, bigger.get());
  offsets_ = std::move(bigger);
  offset_capacity_ = fresh;
}

void HVStringList::Split(const char* text, const char* delimiters) {
  if (!text) return;
  if (!delimiters || !*delimiters) {
    Append(text, 0);
    return;
  }
  uint64_t len = strlen(text);
  // A single Reserve covers the whole copy plus its terminator.
  Reserve(len + 1);
  char* region = reinterpret_cast<char*>(text_.Data()) + used_;
  memcpy(region, text, len);
  region[len] = '\0';
  uint64_t base = used_;
  used_ += len + 1;
  for (uint64_t i = 0; i < len; ++i) {
    // Delimiters become zero bytes, so each token is already terminated in place.
    if (strchr(delimiters, region[i])) region[i] = '\0';
  }
  // Each maximal run of kept characters is one entry; the copy itself holds them in place.
  for (uint64_t i = 0; i < len;) {
    if (region[i] == '\0') {
      ++i;
      continue;
    }
    if (count_ >= offset_capacity_) GrowOffsets();
    offsets_[count_++] = base + i;
    // Jumps over the token; the next iteration lands on its zero byte.
    i += strlen(region + i);
  }
}

void HVStringList::Append(const char* text, uint64_t length) {
  if (!text) return;
  if (length == 0) length = strlen(text);
  Reserve(length + 1);
  // Both arrays are grown before dst is taken, since Reserve may move text_.
  if (count_ >= offset_capacity_) GrowOffsets();
  uint8_t* dst = text_.Data() + used_;
  memcpy(dst, text, length);
  dst[length] = 0;
  offsets_[count_++] = used_;
  used_ += length + 1;
}

uint64_t HVStringList::IndexOf(const char* text) const {
  if (!text) return kNotFound;
  for (uint64_t i = 0; i < count_; ++i) {
    // Linear scan, so AddUnique and the rebuilds cost time proportional to the entry count for
    // each lookup.
    if (strcmp(At(i), text) == 0) return i;
  }
  return kNotFound;
}

uint64_t HVStringList::AddUnique(const char* text, uint64_t length) {
  if (!text) return kNotFound;
  uint64_t found = IndexOf(text);
  if (found != kNotFound) return found;
  Append(text, length);
  return count_ - 1;
}

void HVStringList::RebuildWithout(const char* drop, bool skip_empty) {
  // The entries are re-added from a copy, since the rebuild writes over the same region.
  std::vector<std::string> old;
  old.reserve(count_);
  // Entries are copied out because Clear zeroes the buffer they live in.
  for (uint64_t i = 0; i < count_; ++i) old.emplace_back(At(i));
  Clear();
  for (const auto& entry : old) {
    if (drop && entry == drop) continue;
    if (skip_empty && entry.empty()) continue;
    // AddUnique keeps only the first of equal entries, in their original order.
    AddUnique(entry.c_str(), entry.size());
  }
}

void HVStringList::Remove(const char* text) {
  if (!text || !*text) return;
  RebuildWithout(text, false);
}

void HVStringList::Unique(bool skip_empty) {
  RebuildWithout(nullptr, skip_empty);
}

void HVStringList::Clear() {
  used_ = 0;
  count_ = 0;
  if (text_.Data()) memset(text_.Data(), 0, text_.Length());
  std::fill(offsets_.get(), offsets_.get() + offset_capacity_ + 1, 0);
}

void HVStringList::Reset(const char* text) {
  Clear();
  if (text && *text) Split(text, " ");
}

uint64_t HVStringList::Join(char* out, uint64_t size, const char* separator) const {
  if (count_ == 0) return 0;
  if (!out || size == 0) {
    // The end of the last entry covers every entry with its terminator (and any gaps), plus one
    // separator between each pair: "ab" and "c" at offsets 0 and 3 with ", " give 5 + 2 = 7.
    uint64_t last = offsets_[count_ - 1] + strlen(At(count_ - 1)) + 1;
    return last + (count_ - 1) * (separator ? strlen(separator) : 0);
  }
  uint64_t total = 0;
  for (uint64_t i = 0; i < count_ && total < size; ++i) {
    const char* sep = (i > 0 && separator) ? separator : "";
    // snprintf reports the length it wanted, so total can run past size; the loop then stops.
    int wrote = snprintf(out + total, size - total, "%s%s", sep, At(i));
    if (wrote < 0) break;
    total += static_cast<uint64_t>(wrote);
  }
  return total;
}

void HVStringList::ToVector(std::vector<std::string>& vec) const {
  vec.clear();
  for (uint64_t i = 0; i < count_; ++i) {
    if (*At(i)) vec.emplace_back(At(i));
  }
}
