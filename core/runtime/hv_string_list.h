#pragma once
// A compact list of zero-terminated texts kept one after another in one growable buffer, with an
// array of offsets. Entries are read in place; the list hands out no copies.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/hv_byte_buffer.h"

class HVStringList {
 public:
  // What IndexOf and AddUnique return for "absent".
  static constexpr uint64_t kNotFound = 0xFFFFFF;

  // Splits text at any of the delimiter characters (see Split); a null text gives an empty list.
  explicit HVStringList(const char* text = nullptr, const char* delimiters = nullptr);
  ~HVStringList();
  HVStringList(const HVStringList&) = delete;
  HVStringList& operator=(const HVStringList&) = delete;

  // Appends the tokens of text: maximal runs of characters not in the delimiter set, empty ones
  // skipped. Null or empty delimiters make the whole text one entry. A null text does nothing.
  void Split(const char* text, const char* delimiters);
  // length 0 means strlen(text); the entry is the first length bytes followed by a zero byte.
  void Append(const char* text, uint64_t length = 0);
  // Index of the first entry equal to text (case-sensitive), or kNotFound.
  uint64_t IndexOf(const char* text) const;
  // Index of an equal entry, else appends and returns the new index; kNotFound for null text.
  uint64_t AddUnique(const char* text, uint64_t length = 0);
  // Drops every entry equal to text and every later duplicate of the others.
  void Remove(const char* text);
  // Drops later duplicates, and empty entries when skip_empty is set.
  void Unique(bool skip_empty);
  // Empties the list; capacities are kept.
  void Clear();
  // Clear, then Split at blanks when text is not empty.
  void Reset(const char* text);
  // With out and size > 0: writes the entries, separator (may be null) between them, bounded by
  // size, and returns the total length that the writes reported (may exceed size - 1 when cut).
  // Without out (or size 0): returns a size that is always enough. An empty list gives 0.
  uint64_t Join(char* out, uint64_t size, const char* separator) const;
  // Clears vec and appends every non-empty entry in order.
  void ToVector(std::vector<std::string>& vec) const;

  uint64_t Count() const { return count_; }
  // Entry i as a zero-terminated text; i must be below Count().
  const char* At(uint64_t i) const { return text_.CStr() + offsets_[i]; }
  const char* operator[](uint64_t i) const { return At(i); }
  // Room of the offset array (starts at 8).
  uint64_t OffsetCapacity() const { return offset_capacity_; }

 private:
  void Reserve(uint64_t bytes);
  void GrowOffsets();
  void RebuildWithout(const char* drop, bool skip_empty);

  uint64_t offset_capacity_ = 8;
  uint64_t count_ = 0;
  std::unique_ptr<uint64_t[]> offsets_;
  HVByteBuffer text_;
  uint64_t used_ = 0;
};
