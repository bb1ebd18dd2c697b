#pragma once
// One gateway frame in a bounded byte buffer: built item by item behind an 8-byte header
// (tag, body length) or parsed from received bytes. Every item is big-endian; strings and byte
// strings carry a 4-byte count and are padded with zeros to a multiple of four; the ticket is
// 32 raw bytes. No access ever goes past the capacity: a put that does not fit writes nothing,
// a get that does not fit yields zero or an empty value.
//
// One owner, one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class HVNetMsg {
 public:
  static constexpr uint64_t kDefaultCapacity = 0x4000;
  // The largest frame resetWithHead prepares for (tag, length, result word and body).
  static constexpr uint64_t kMaxReplyFrame = 1048576;

  // Capacity 0 means kDefaultCapacity; the buffer holds capacity zero bytes.
  explicit HVNetMsg(uint64_t capacity = kDefaultCapacity);
  // Over a copy of the bytes, for parsing; the capacity is their count.
  HVNetMsg(const uint8_t* bytes, size_t length);

  static std::unique_ptr<HVNetMsg> msg() { return msgWithCapacity(kDefaultCapacity); }
  static std::unique_ptr<HVNetMsg> msgWithCapacity(uint64_t capacity);
  static std::unique_ptr<HVNetMsg> msgWithBytesLength(const uint8_t* bytes, size_t length);

  // Position 8, length 8: the items follow the header.
  void beginBuild();
  // Writes the tag and the body length (position - 8) into the header; the length becomes the
  // position.
  void endBuild();
  void beginParse() { pos_ = 0; }
  // Whether n bytes fit at the position.
  bool inBounds(uint64_t n) const { return pos_ <= capacity_ && n <= capacity_ - pos_; }

  // Copies length bytes to the position and moves past them; with no bytes it only moves.
  // Nothing happens for 0 bytes or when they do not fit.
  HVNetMsg& writeBytesLength(const void* bytes, uint64_t length);
  // Copies length bytes from the position and moves past them; nothing when they do not fit.
  void readBytesLength(void* out, uint64_t length);
  // The padding after an item of count bytes: written as zeros (put) or skipped.
  void alignPut(uint64_t count, bool put);

  void putInt32(uint32_t value);
  void putInt64(uint64_t value);
  // The count and the UTF-8 bytes with their padding. Without room for the count nothing is
  // written; a text that does not fit leaves its count alone in the frame.
  void putStr(const std::string& text);
  void putData(const std::vector<uint8_t>& data);
  // The first 32 bytes; nothing when fewer are given.
  void putTicket(const std::vector<uint8_t>& ticket);

  // 0 when it does not fit (the position stays).
  uint32_t getInt32();
  uint64_t getInt64();
  // "" for a zero count or one that does not fit (the count stays read); none when the bytes
  // are not UTF-8.
  std::optional<std::string> getStr();
  // The counted bytes; empty when the count or the bytes do not fit.
  std::vector<uint8_t> getData();
  // 32 bytes, or an empty byte string when they do not fit.
  std::vector<uint8_t> getTicket();

  // Prepares to receive a reply whose 8-byte header (tag, length L) is given: grows to L + 4
  // bytes when smaller, zeroes the buffer, takes the tag, sets the length to L + 8 and the
  // position to 0. Returns the place of byte 8, where the L - 4 body bytes go after the result
  // word; null (the message unchanged) when L is below 4 or the frame would pass
  // kMaxReplyFrame.
  uint8_t* resetWithHead(const uint8_t* head);

  const uint8_t* bytes() const { return data_.data(); }
  uint8_t* mutableBytes() { return data_.data(); }
  const std::vector<uint8_t>& data() const { return data_; }
  uint64_t length() const { return msg_len_; }
  uint32_t tag() const { return tag_; }
  void setTag(uint32_t tag) { tag_ = tag; }
  uint64_t capacity() const { return capacity_; }
  uint64_t pos() const { return pos_; }

 private:
  // Count, bytes and padding of a string or byte-string item.
  void PutCounted(const uint8_t* bytes, uint64_t n);
  // The counted bytes of an item whose count was read; false when they do not fit.
  bool TakeCounted(uint32_t n, std::vector<uint8_t>& out);

  std::vector<uint8_t> data_;
  const uint32_t align_padding_ = 0;
  uint64_t pos_ = 0;
  uint64_t msg_len_ = 0;
  uint32_t tag_ = 0;
  uint64_t capacity_ = 0;
};
