/*
 * A bounded byte buffer for gateway frames, with one position pos_ shared by building and parsing.
 * beginBuild moves past the 8-byte header, the put methods append big-endian items through
 * writeBytesLength, and endBuild fills in the tag and body length. Parsing starts with beginParse
 * and reads items through readBytesLength. inBounds checks every access against capacity_ before
 * data_ is touched, and resetWithHead prepares the same object to receive a reply from a socket.
 */
#include "client/broker/gateway/hv_net_msg.h"

#include <cstring>

#include "client/kits/hv_utf.h"
#include "core/runtime/hv_endian.h"

namespace {

constexpr uint64_t kHeader = 8;

}  // namespace

HVNetMsg::HVNetMsg(uint64_t capacity) : capacity_(capacity == 0 ? kDefaultCapacity : capacity) {
  data_.assign(capacity_, 0);
}

HVNetMsg::HVNetMsg(const uint8_t* bytes, size_t length)
    : data_(bytes, bytes + (bytes != nullptr ? length : 0)), capacity_(data_.size()) {}

std::unique_ptr<HVNetMsg> HVNetMsg::msgWithCapacity(uint64_t capacity) {
  return std::make_unique<HVNetMsg>(capacity);
}

std::unique_ptr<HVNetMsg> HVNetMsg::msgWithBytesLength(const uint8_t* bytes, size_t length) {
  return std::make_unique<HVNetMsg>(bytes, length);
}

void HVNetMsg::beginBuild() {
  // A message made over fewer than 8 bytes still gets room for its header.
  const uint64_t need = capacity_ < kHeader ? kHeader : capacity_;
  if (data_.size() < need) data_.resize(need, 0);
  pos_ = kHeader;
  msg_len_ = kHeader;
}

void HVNetMsg::endBuild() {
  if (data_.size() < kHeader) data_.resize(kHeader, 0);
  hv_be32_put(data_.data(), tag_);
  // For example two putInt32 calls leave the position at 16: the header says 8 body bytes and the
  // length becomes 16.
  hv_be32_put(data_.data() + 4, static_cast<uint32_t>(pos_ - kHeader));
  msg_len_ = pos_;
}

HVNetMsg& HVNetMsg::writeBytesLength(const void* bytes, uint64_t length) {
  if (length == 0 || !inBounds(length)) return *this;
  // With no bytes only the position moves; the skipped bytes keep what the buffer held.
  if (bytes != nullptr) std::memcpy(data_.data() + pos_, bytes, length);
  pos_ += length;
  return *this;
}

void HVNetMsg::readBytesLength(void* out, uint64_t length) {
  if (length == 0 || !inBounds(length)) return;
  std::memcpy(out, data_.data() + pos_, length);
  pos_ += length;
}

void HVNetMsg::alignPut(uint64_t count, bool put) {
  // A 5-byte item gets 4 - 1 = 3 padding bytes; a multiple of four gets none.
  const uint64_t rest = count % 4;
  if (rest == 0) return;
  const uint64_t pad = 4 - rest;
  // align_padding_ is four zero bytes; a skip moves without writing.
  writeBytesLength(put ? static_cast<const void*>(&align_padding_) : nullptr, pad);
}

void HVNetMsg::putInt32(uint32_t value) {
  uint8_t be[4];
  hv_be32_put(be, value);
  writeBytesLength(be, sizeof(be));
}

void HVNetMsg::putInt64(uint64_t value) {
  uint8_t be[8];
  // High word first, so the eight bytes are big-endian as a whole.
  hv_be32_put(be, static_cast<uint32_t>(value >> 32));
  hv_be32_put(be + 4, static_cast<uint32_t>(value));
  writeBytesLength(be, sizeof(be));
}

void HVNetMsg::PutCounted(const uint8_t* bytes, uint64_t n) {
  // No count is written when it has no room or exceeds UINT32_MAX. For "abcde" the item is 4 + 5 +
  // 3 = 12 bytes.
  if (!inBounds(4) || n > UINT32_MAX) return;
  putInt32(static_cast<uint32_t>(n));
  if (n == 0 || !inBounds(n)) return;
  writeBytesLength(bytes, n);
  alignPut(n, true);
}

void HVNetMsg::putStr(const std::string& text) {
  PutCounted(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void HVNetMsg::putData(const std::vector<uint8_t>& data) {
  PutCounted(data.data(), data.size());
}

void HVNetMsg::putTicket(const std::vector<uint8_t>& ticket) {
  // Bytes past the first 32 are left out.
  if (ticket.size() < 32) return;
  writeBytesLength(ticket.data(), 32);
}

uint32_t HVNetMsg::getInt32() {
  uint8_t be[4] = {0, 0, 0, 0};
  readBytesLength(be, sizeof(be));
  return hv_be32_get(be);
}

uint64_t HVNetMsg::getInt64() {
  uint8_t be[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  readBytesLength(be, sizeof(be));
  return (uint64_t{hv_be32_get(be)} << 32) | hv_be32_get(be + 4);
}

bool HVNetMsg::TakeCounted(uint32_t n, std::vector<uint8_t>& out) {
  if (n == 0 || !inBounds(n)) return false;
  out.assign(data_.begin() + static_cast<ptrdiff_t>(pos_),
             data_.begin() + static_cast<ptrdiff_t>(pos_ + n));
  pos_ += n;
  // The padding is skipped so that the next item is read from its aligned place.
  alignPut(n, false);
  return true;
}

std::optional<std::string> HVNetMsg::getStr() {
  std::vector<uint8_t> bytes;
  if (!TakeCounted(getInt32(), bytes)) return std::string();
  std::string text(bytes.begin(), bytes.end());
  if (!hv_utf8_valid(text)) return std::nullopt;
  return text;
}

std::vector<uint8_t> HVNetMsg::getData() {
  std::vector<uint8_t> bytes;
  // The count's room is checked before reading it, so a frame with no count left yields empty
  // bytes without moving.
  if (!inBounds(4)) return bytes;
  TakeCounted(getInt32(), bytes);
  return bytes;
}

std::vector<uint8_t> HVNetMsg::getTicket() {
  std::vector<uint8_t> ticket;
  if (!inBounds(32)) return ticket;
  ticket.resize(32);
  readBytesLength(ticket.data(), 32);
  return ticket;
}

uint8_t* HVNetMsg::resetWithHead(const uint8_t* head) {
  const uint64_t len = hv_be32_get(head + 4);
  // The result word is part of L; a frame past the cap is never allocated.
  if (len < 4 || kHeader + len > kMaxReplyFrame) return nullptr;
  if (capacity_ < len + 4) {
    data_.resize(data_.size() + (len + 4 - capacity_), 0);
    capacity_ = len + 4;
  }
  // The whole buffer is zeroed, so a short receive leaves zeros rather than bytes of an earlier
  // frame.
  std::memset(data_.data(), 0, capacity_);
  tag_ = hv_be32_get(head);
  msg_len_ = len + kHeader;
  pos_ = 0;
  return data_.data() + kHeader;
}
