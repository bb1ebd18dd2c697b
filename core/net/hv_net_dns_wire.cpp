// The DNS message codec: questions read from queries and replies, local answers written.
#include <cstring>

#include "core/net/hv_net_dns.h"
#include "core/runtime/hv_endian.h"

namespace {

// The fixed DNS header holds the identifier, the flags and four 16-bit section counts; the
// questions begin right after it.
constexpr int kHeaderLen = 12;
// More jumps than a message of 64 KiB can hold distinct names for means a pointer loop.
constexpr int kMaxPointerJumps = 64;


// Decodes a name and drops its leading "."; false when it is malformed or longer than the
// 127 characters a record holds (a cut name would be another name).
int hv_read_name(char* out127, const uint8_t* msg, int offset, int msg_len) {
  // There is room for the leading "." that DecodeName writes, 127 name characters and the nul (129
  // bytes). A longer name makes DecodeName return -1, so it is refused rather than cut.
  char dotted[HVNetDNS::kMaxHostLen + 2];
  int next = HVNetDNS::DecodeName(dotted, sizeof(dotted), msg, offset, msg_len);
  if (next < 0) return -1;
  // The root name decodes to an empty text with no dot, which is copied through as an empty name.
  const char* name = dotted[0] == '.' ? dotted + 1 : dotted;
  memcpy(out127, name, strlen(name) + 1);
  return next;
}

}  // namespace

// Each character lands one byte later than in name, and each "." slot becomes the next label's
// length byte. For "ab.c" the bytes are 02 'a' 'b' 01 'c' 00, and the return value is 6.
int HVNetDNS::EncodeName(uint8_t* buf, int pos, const char* name) {
  const int n = int(strlen(name));
  uint8_t* p = buf + pos;
  int len_at = 0;  // where the current label's length byte goes
  int count = 0;
  for (int i = 0; i < n; ++i) {
    if (name[i] == '.') {
      p[len_at] = uint8_t(count);
      len_at = i + 1;
      count = 0;
    } else {
      p[i + 1] = uint8_t(name[i]);
      ++count;
    }
  }
  p[len_at] = uint8_t(count);
  p[n + 1] = 0;
  return n + 2;
}

int HVNetDNS::DecodeName(char* out, size_t out_size, const uint8_t* msg, int offset, int msg_len) {
  if (out == nullptr || out_size == 0 || msg == nullptr || offset < 0 || offset >= msg_len) {
    return -1;
  }
  size_t used = 0;
  out[0] = '\0';
  int pos = offset;
  int after = -1;  // offset after the first pointer, once one was followed
  int jumps = 0;
  for (;;) {
    if (pos >= msg_len) return -1;
    const uint8_t len = msg[pos];
    if (len == 0) {
      ++pos;
      break;
    }
    if (len >= 0xC0) {
      // A pointer needs its second byte inside the message, and the jump counter caps the work
      // spent on one name.
      if (pos + 1 >= msg_len || ++jumps > kMaxPointerJumps) return -1;
      // The low 14 bits of the two bytes give the target offset; for example, C0 0C points to
      // offset 12, where the first question's name starts.
      const int target = ((len & 0x3F) << 8) | msg[pos + 1];
      // The name's bytes at this place end after the first pointer, so the caller resumes there
      // even though decoding continues elsewhere in the message.
      if (after < 0) after = pos + 2;
      // Pointers lead backwards to an earlier name; anything else could loop.
      if (target >= pos) return -1;
      pos = target;
      continue;
    }
    if (len > 63) return -1;  // reserved label types
    if (pos + 1 + len > msg_len) return -1;
    // Each label needs space for its ".", its bytes and the nul that is kept after every label.
    if (used + 1 + len + 1 > out_size) return -1;
    out[used++] = '.';
    memcpy(out + used, msg + pos + 1, len);
    used += len;
    out[used] = '\0';
    pos += 1 + len;
  }
  return after >= 0 ? after : pos;
}

int HVNetDNS::ParseQuestions(HV_NET_DNS_QUESTION* q, const uint8_t* msg, int count, int offset,
                             int msg_len) {
  memset(q, 0, sizeof(*q));
  // With nothing to read, q stays zeroed and the offset comes back unchanged.
  if (msg == nullptr || count <= 0) return offset;
  HV_NET_DNS_QUESTION first{};
  int pos = offset;
  // The result goes into q only after every question has parsed, so any failure leaves q cleared
  // by the memset above.
  for (int i = 0; i < count; ++i) {
    char name[128];
    pos = hv_read_name(name, msg, pos, msg_len);
    // qtype and qclass follow each name as 4 bytes.
    if (pos < 0 || pos + 4 > msg_len) return -1;
    if (i == 0) {
      memcpy(first.qname, name, sizeof(first.qname));
      first.qtype = hv_be16_get(msg + pos);
      first.qclass = hv_be16_get(msg + pos + 2);
    }
    pos += 4;
  }
  *q = first;
  return pos;
}

void HVNetDNS::ParseQueryQuestion(HV_NET_DNS_QUESTION* q, const uint8_t* msg, int msg_len) {
  if (msg == nullptr || msg_len < kHeaderLen) return;
  // The QR bit is the top bit of byte 2; when it is set the message is a reply, and a reply is
  // ignored here.
  if ((msg[2] & 0x80) != 0) return;
  // QDCOUNT sits at bytes 4 and 5.
  const int count = hv_be16_get(msg + 4);
  if (count > 7) return;
  ParseQuestions(q, msg, count, kHeaderLen, msg_len);
}

void HVNetDNS::ParseReplyQuestion(HV_NET_DNS_QUESTION* q, const uint8_t* msg, int msg_len) {
  if (msg == nullptr || msg_len <= 14 || (msg[2] & 0x80) == 0) return;
  ParseQuestions(q, msg, hv_be16_get(msg + 4), kHeaderLen, msg_len);
}

int HVNetDNS::WriteQuestion(uint8_t* buf, int pos, const HV_NET_DNS_QUESTION* q) {
  int n = EncodeName(buf, pos, q->qname);
  hv_be16_put(buf + pos + n, q->qtype);
  hv_be16_put(buf + pos + n + 2, q->qclass);
  return n + 4;
}

int HVNetDNS::WriteAnswerRecord(uint8_t* buf, int pos, const char* name, uint16_t type,
                                uint16_t rclass, uint16_t rdlength, const uint8_t* rdata) {
  int n = EncodeName(buf, pos, name);
  uint8_t* p = buf + pos + n;
  hv_be16_put(p, type);
  hv_be16_put(p + 2, rclass);
  // Every record written here carries a TTL of 60 seconds.
  hv_be32_put(p + 4, 60);
  hv_be16_put(p + 8, rdlength);
  if (rdlength > 0) memcpy(p + 10, rdata, rdlength);
  return n + 10 + rdlength;
}

int HVNetDNS::WriteAddressAnswer(uint8_t* buf, int pos, const HV_NET_DNS_QUESTION* q,
                                 const HV_IP_ADDR* addr) {
  if (addr->family == AF_INET6) {
    // Type 28 is AAAA and class 1 is IN; the 16 address bytes are copied as stored.
    return WriteAnswerRecord(buf, pos, q->qname, 28, 1, 16, addr->addr.ipv6);
  }
  uint8_t v4[4];
  // The host-order IPv4 value is written big-endian, which is the A record's wire form.
  hv_be32_put(v4, addr->addr.ipv4);
  return WriteAnswerRecord(buf, pos, q->qname, 1, 1, 4, v4);
}

int HVNetDNS::BuildDnsAnswer(uint8_t* msg, uint16_t id, const HV_NET_DNS_QUESTION* q,
                             const HV_IP_ADDR* addr) {
  memset(msg, 0, kHeaderLen);
  hv_be16_put(msg, id);
  // 0x8400 sets only QR and AA; the request's RD bit is not echoed, and RCODE is 0.
  hv_be16_put(msg + 2, 0x8400);  // response, authoritative
  hv_be16_put(msg + 4, 1);
  // ANCOUNT is 1 only when an address record follows the question.
  hv_be16_put(msg + 6, addr != nullptr ? 1 : 0);
  int pos = kHeaderLen;
  pos += WriteQuestion(msg, pos, q);
  if (addr != nullptr) pos += WriteAddressAnswer(msg, pos, q, addr);
  return pos;
}

int HVNetDNS::ParseAnswers(HV_NET_DNS_ANSWER* rec, const uint8_t* msg, int count, int offset,
                           int msg_len) {
  memset(rec, 0, sizeof(*rec));
  if (msg == nullptr || count <= 0) return offset;
  HV_NET_DNS_ANSWER first{};
  int pos = offset;
  for (int i = 0; i < count; ++i) {
    char name[128];
    pos = hv_read_name(name, msg, pos, msg_len);
    // Type, class, TTL and RDLENGTH take the 10 bytes after the owner name, and the whole rdata
    // must then lie inside the message.
    if (pos < 0 || pos + 10 > msg_len) return -1;
    const uint16_t rdlength = hv_be16_get(msg + pos + 8);
    if (pos + 10 + rdlength > msg_len) return -1;
    if (i == 0) {
      memcpy(first.name, name, sizeof(first.name));
      first.type = hv_be16_get(msg + pos);
      first.rclass = hv_be16_get(msg + pos + 2);
      first.ttl = hv_be32_get(msg + pos + 4);
      first.rdlength = rdlength;
      // At most 128 rdata bytes are kept. rdlength still holds the wire value, and pos steps over
      // the full rdata.
      memcpy(first.rdata, msg + pos + 10,
             rdlength < sizeof(first.rdata) ? rdlength : sizeof(first.rdata));
    }
    pos += 10 + rdlength;
  }
  *rec = first;
  return pos;
}
