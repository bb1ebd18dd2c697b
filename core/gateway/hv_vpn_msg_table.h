#pragma once
// Wire side of the gateway protocol: the message table (name -> 32-bit tag), the request
// capacities, the big-endian frame header, and HVTLVMsgPacket, the bounded cursor with which
// values are written into request frames and read out of reply frames.
//
// Request frame: tag, body length (frame length - 8), body. Reply frame: tag (bit 31 ignored),
// mlen (bytes after this word), result (bit 31 ignored; 0 is success), body.
// A number is 4 bytes big-endian; a text is a 4-byte length n, n bytes, zero padding to a
// multiple of 4.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/runtime/hv_endian.h"

// Tags the codec treats specially.
enum : uint32_t {
  HV_MSG_SAC_GET_PORTAL = 0x02000202,
  HV_MSG_SAC_AUTH = 0x02000203,
  HV_MSG_SAC_AUTH_SUB = 0x0200020E,
  HV_MSG_SAC_CODE_VERIFY = 0x0200020D,
  HV_MSG_SAC_SINGLE_LOGIN = 0x02000036,
  HV_MSG_SAC_CERT_APPLY = 0x0013000F,
  HV_MSG_SAC_CERT_GET_URL = 0x00130011,
  HV_MSG_SAC_CERT_STATE = 0x00130020,
  HV_MSG_SECTOKEN_LOGIN = 0x02000213,
  HV_MSG_NC_TUNNEL = 0x01000002,  // tunnel handshake (no name in the table)
  HV_MSG_FINGERPRINT_CHECK = 0x0FFF0010,
  HV_MSG_SMX_CHECK_PIN = 0x0FFF0011,
  HV_MSG_SESSION_RENEW = 0x0FFF0020,
  HV_MSG_VPN_CHECK = 0x0FFF0021,
  HV_MSG_PROXY_TRANSPARENT = 0x0FFF00FF,
  // JSON messages of the message module.
  HV_MSG_SAC_GET_USERDATA = 0x02000205,
  HV_MSG_SAC_BIND_HOST = 0x02000206,
  HV_MSG_SAC_LOGOUT = 0x02000207,
  HV_MSG_SAC_HEARTBEAT = 0x0200020A,
  HV_MSG_SAC_PASSWORD_SET = 0x0200020B,
  HV_MSG_SAC_CODE_SEND = 0x0200020C,
  HV_MSG_SAC_APP_LIST = 0x0200020F,
  HV_MSG_AGENT_LOGIN = 0x02000211,
  HV_MSG_SAC_QRCODE_GET = 0x02000214,
  HV_MSG_SAC_QRCODE_CHECK = 0x02000215,
  HV_MSG_SMAIL_SESSION = 0x02000216,
  HV_MSG_SAC_QRCODE_GET2 = 0x02000217,
  HV_MSG_SAC_QRCODE_CHECK2 = 0x02000218,
  HV_MSG_SAC_WEBSSO_URL = 0x02000219,
  HV_MSG_SAC_ACCOUNT_UNLOOK = 0x0200021A,
};

// Codes the codec produces.
enum : uint32_t {
  HV_ERR_SESSION_INVALID = 0x02000404,
  HV_ERR_CERTIFICATE = 0x02000424,
  HV_ERR_NOT_GATEWAY = 0x0F000010,
  HV_ERR_NETWORK = 0x0FFFFFFF,
  HV_ERR_SERVER_INTERNAL = 0x7FFFFFFF,
};

constexpr uint32_t HV_MSG_CODE_MASK = 0x7FFFFFFF;
constexpr size_t HV_MSG_CAPACITY = 0x4000;
constexpr size_t HV_MSG_CAPACITY_LARGE = 0x40000;
constexpr size_t HV_MSG_HEADER_LEN = 8;
constexpr size_t HV_MSG_REPLY_HEADER_LEN = 12;
constexpr uint32_t HV_MSG_REPLY_MLEN_MIN = 4;
constexpr uint32_t HV_MSG_REPLY_MLEN_MAX = 0x800000;

// Which step writes the request and reads the reply of a row.
enum class HVMsgBuilder : uint8_t {
  kVpnModule,     // JSON (or 0x02000036's ticket-only frame) through the message module
  kTlv,           // the module's TLV entry points
  kOrvKey,        // the identity-application module
  kFingerprint,   // local: fingerprint check
  kRenew,         // local: session renew
  kFailsAtBuild,  // local: always fails at build
  kUnsupported,
};

struct HV_VPN_MSG_ROW {
  const char* name;
  uint32_t tag;
  HVMsgBuilder builder;
};

// The 43 rows, in search order.
const HV_VPN_MSG_ROW* hv_vpn_msg_rows(size_t* count);
// The step of a tag (the tunnel handshake included); kUnsupported for tags without one.
HVMsgBuilder hv_vpn_msg_builder(uint32_t tag);
// Request frame capacity of a tag.
size_t hv_vpn_msg_capacity(uint32_t tag);

// Size of the whole reply frame whose first bytes are data: 0 while fewer than 8 bytes are
// there, -1 when mlen is outside [4, 0x800000], else mlen + 8.
int64_t hv_vpn_reply_frame_size(const uint8_t* data, size_t len);

// Bounded cursor over a frame buffer. A value of k bytes is written or read only when it ends at
// or before buffer + capacity; what does not fit is left out (writes) or leaves the destination
// as it was (reads). Nothing allocates after construction.
class HVTLVMsgPacket {
 public:
  // For writing: a new zeroed buffer of capacity bytes that the packet owns.
  explicit HVTLVMsgPacket(size_t capacity)
      : attached_(false),
        buffer_(static_cast<uint8_t*>(std::calloc(capacity == 0 ? 1 : capacity, 1))),
        capacity_(buffer_ != nullptr ? capacity : 0) {}
  // For reading a received frame in place; the packet frees nothing.
  HVTLVMsgPacket(const uint8_t* frame, size_t len)
      : attached_(true), buffer_(const_cast<uint8_t*>(frame)), capacity_(frame ? len : 0) {}
  ~HVTLVMsgPacket() {
    if (!attached_) std::free(buffer_);
  }
  HVTLVMsgPacket(const HVTLVMsgPacket&) = delete;
  HVTLVMsgPacket& operator=(const HVTLVMsgPacket&) = delete;

  // Whether k more bytes fit at the cursor.
  bool Fits(size_t k) const { return k <= capacity_ - cursor_; }

  void PutU32(uint32_t v) {
    if (attached_ || !Fits(4)) return;
    hv_be32_put(buffer_ + cursor_, v);
    cursor_ += 4;
  }
  // A text item: the length word and the bytes only when both fit; the padding (the buffer's
  // zeros) is skipped when it fits as well.
  void PutString(std::string_view text) {
    if (attached_ || text.size() > UINT32_MAX || !Fits(4) || !Fits(4 + text.size())) return;
    hv_be32_put(buffer_ + cursor_, static_cast<uint32_t>(text.size()));
    if (!text.empty()) std::memcpy(buffer_ + cursor_ + 4, text.data(), text.size());
    cursor_ += 4 + text.size();
    SkipPadding(text.size());
  }
  void PutString(const char* text) { PutString(std::string_view(text != nullptr ? text : "")); }
  // Raw bytes, all or nothing.
  void PutBytes(const void* data, size_t n) {
    if (attached_ || !Fits(n) || n == 0) return;
    std::memcpy(buffer_ + cursor_, data, n);
    cursor_ += n;
  }

  // Reads a number into v; v keeps its value when the word does not fit.
  void GetU32(uint32_t& v) {
    if (!Fits(4)) return;
    v = hv_be32_get(buffer_ + cursor_);
    cursor_ += 4;
  }
  // Reads a text item into dst (max + 1 bytes): min(n, max) bytes and a terminator; the cursor
  // moves past all n bytes and the padding. When the bytes run past the end nothing is copied
  // and the cursor stays after the length word; dst is left as it was when nothing is copied.
  void GetString(char* dst, size_t max) {
    std::string_view value;
    if (!GetText(value)) return;
    size_t n = value.size() < max ? value.size() : max;
    std::memcpy(dst, value.data(), n);
    dst[n] = '\0';
  }
  // The same rules, in place: true with the value's bytes when a non-empty value was read.
  bool GetText(std::string_view& out) {
    if (!Fits(4)) return false;
    size_t n = hv_be32_get(buffer_ + cursor_);
    cursor_ += 4;
    if (n == 0 || !Fits(n)) return false;
    out = std::string_view(reinterpret_cast<const char*>(buffer_ + cursor_), n);
    cursor_ += n;
    SkipPadding(n);
    return true;
  }
  // Moves the cursor k bytes when they fit.
  bool Skip(size_t k) {
    if (!Fits(k)) return false;
    cursor_ += k;
    return true;
  }

  // Request header at head: tag and a zero length; the cursor goes after it.
  void BeginFrame(uint32_t tag) {
    cursor_ = head_;
    PutU32(tag);
    PutU32(0);
  }
  // Writes the body length (bytes written after the header) and returns the frame length.
  size_t FinishFrame() {
    size_t len = cursor_ - head_;
    if (!attached_ && len >= HV_MSG_HEADER_LEN) {
      hv_be32_put(buffer_ + head_ + 4, static_cast<uint32_t>(len - HV_MSG_HEADER_LEN));
    }
    return len;
  }

  bool attached() const { return attached_; }
  const uint8_t* Data() const { return buffer_; }
  const uint8_t* Head() const { return buffer_ + head_; }
  size_t Capacity() const { return capacity_; }
  size_t Offset() const { return cursor_; }
  // Bytes from head to the cursor.
  size_t Written() const { return cursor_ - head_; }

 private:
  void SkipPadding(size_t n) {
    size_t pad = (4 - n % 4) % 4;
    if (Fits(pad)) cursor_ += pad;
  }

  bool attached_;
  uint8_t* buffer_;
  size_t capacity_;
  size_t head_ = 0;
  size_t cursor_ = 0;
};
