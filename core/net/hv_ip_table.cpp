/*
 * Holds sets of IPv4 addresses, IPv6 addresses and ports as lists of inclusive ranges. The Add
 * methods append ranges unsorted. Normalize sorts them and merges overlapping or adjacent ones,
 * Subtract cuts another table's ranges out, and ToCIDR splits ranges into aligned prefix blocks,
 * optionally widening them until few enough remain. IPv6 arithmetic runs on 128-bit integers
 * loaded from and stored to big-endian byte arrays. Text forms resolve as literals or through
 * HVNetDNS, and Dump writes a table to the trace log.
 */
#include "core/net/hv_ip_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/net/hv_net_addr.h"
#include "core/net/hv_net_dns.h"
#include "core/runtime/hv_log.h"

namespace {

using u128 = unsigned __int128;
const u128 kAllOnes128 = ~u128(0);

// b[0] is the most significant byte, so numeric order equals memcmp order, which Normalize and
// AddRange rely on.
u128 hv_load128(const uint8_t b[16]) {
  u128 v = 0;
  for (int i = 0; i < 16; ++i) v = (v << 8) | b[i];
  return v;
}

void hv_store128(uint8_t b[16], u128 v) {
  for (int i = 15; i >= 0; --i) {
    b[i] = uint8_t(v & 0xFF);
    v >>= 8;
  }
}

// Mask with the top p of 128 bits set.
u128 hv_mask128(int p) {
  // Shifting a 128-bit value by 128 is undefined, so the full and empty masks are returned without
  // a shift.
  if (p <= 0) return 0;
  if (p >= 128) return kAllOnes128;
  return kAllOnes128 << (128 - p);
}

int hv_ctz128(u128 v) {
  // 0 yields 128, so SplitRange gives the all-zero address prefix 0, a block as wide as the space.
  if (v == 0) return 128;
  uint64_t lo = uint64_t(v);
  // __builtin_ctzll is undefined for 0, so the high half is consulted only when the low half is
  // zero.
  if (lo != 0) return __builtin_ctzll(lo);
  return 64 + __builtin_ctzll(uint64_t(v >> 64));
}

// Sort by start, then merge every later entry that overlaps or touches an earlier one into it.
// The earlier entry keeps its own mask and prefix. Sorted input makes one forward pass enough:
// an entry that does not touch the current one starts beyond it, and so does everything after.
template <typename R, typename Start, typename Touch, typename Merge>
void hv_normalize(std::vector<R>& v, Start start_less, Touch touches, Merge merge) {
  // A stable sort keeps entries with equal starts in insertion order, so the merge keeps the
  // first-added one's mask and prefix.
  std::stable_sort(v.begin(), v.end(), start_less);
  size_t out = 0;
  for (size_t k = 0; k < v.size(); ++k) {
    // Each entry is compared with the last kept entry, which may already have absorbed several
    // others.
    if (out > 0 && touches(v[out - 1], v[k])) {
      merge(v[out - 1], v[k]);
    } else {
      // out never exceeds k, so copying forward never overwrites an entry not yet read.
      v[out++] = v[k];
    }
  }
  v.resize(out);
}

void hv_log_v4(const char* fmt, const char* label, uint32_t a) {
  // Printed most significant byte first: 0xC0A80001 logs as 192.168.0.1.
  HVLogPrint(HV_LOG_TRACE, "vpndev", fmt, label, int(a >> 24), int((a >> 16) & 0xFF),
             int((a >> 8) & 0xFF), int(a & 0xFF));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// IPv4

void HVIPv4Table::AddRange(uint32_t start, uint32_t end) {
  if (end == 0) end = start;
  if (end < start || end == 0) return;
  ranges_.push_back(HV_IP_RANGE4{start, end, 0, 0});
}

void HVIPv4Table::AddPrefix(uint32_t address, int prefix) {
  AddRange(address, address | ~hv_ipv4_prefix_to_mask(prefix));
}

void HVIPv4Table::AddMasked(uint32_t address, uint32_t mask) {
  AddRange(address, address | ~mask);
}

void HVIPv4Table::AddPrefixText(const char* literal, int prefix) {
  HV_IP_ADDR ip;
  // Only IPv4 literals are taken; names and IPv6 literals are ignored without error.
  if (hv_ip_pton(literal, &ip) != AF_INET) return;
  AddPrefix(ip.addr.ipv4, prefix);
}

void HVIPv4Table::AddRangeText(const char* start, const char* end) {
  uint32_t s = 0;
  uint32_t e = 0;
  if (!hv_ipv4_resolve(start, &s)) return;
  // If end does not resolve, the range is just the start address.
  if (!hv_ipv4_resolve(end, &e)) e = s;
  AddRange(s, e);
}

void HVIPv4Table::Normalize() {
  hv_normalize(
      ranges_, [](const HV_IP_RANGE4& a, const HV_IP_RANGE4& b) { return a.start < b.start; },
      [](const HV_IP_RANGE4& j, const HV_IP_RANGE4& k) {
        // The +1 and -1 are clamped at the ends of the space so they cannot wrap. Example: 10..20
        // and 21..30 touch, since 21 <= 21, and merge to 10..30.
        uint32_t after = j.end == 0xFFFFFFFFu ? j.end : j.end + 1;
        uint32_t before = j.start == 0 ? 0 : j.start - 1;
        return k.start <= after && k.end >= before;
      },
      [](HV_IP_RANGE4& j, const HV_IP_RANGE4& k) {
        j.start = std::min(j.start, k.start);
        // The merged entry keeps j's mask and prefix, which no longer describe it until ToCIDR
        // rebuilds them.
        j.end = std::max(j.end, k.end);
      });
}

void HVIPv4Table::Subtract(const HVIPv4Table& other) {
  // Only this table is normalized. The early break assumes other's ranges are sorted and disjoint,
  // as Normalize leaves them.
  Normalize();
  std::vector<HV_IP_RANGE4> old;
  old.swap(ranges_);
  for (const HV_IP_RANGE4& r : old) {
    // 64-bit, so a can move to one past 0xFFFFFFFF without wrapping.
    uint64_t a = r.start;
    const uint64_t e = r.end;
    for (const HV_IP_RANGE4& q : other.ranges_) {
      if (a > e || e < q.start) break;
      if (a < q.start) AddRange(uint32_t(a), q.start - 1);
      if (a <= q.end) a = uint64_t(q.end) + 1;  // past the top of the space when q ends there
    }
    if (a <= e) AddRange(uint32_t(a), uint32_t(e));
  }
}

void HVIPv4Table::SplitRange(std::vector<HV_IP_RANGE4>& out, uint64_t start, uint64_t end) {
  if (end > 0xFFFFFFFFull) end = 0xFFFFFFFFull;
  uint64_t s = start;
  while (s <= end) {
    uint64_t b = 1;
    int p = 32;
    // An odd start, or a single address, is a /32 block.
    if ((s & 1) == 0 && s != end) {
      b = 2;
      p = 31;
      // The block doubles while s stays aligned to it and it still fits. For low bits 4..11: from
      // 4 the block grows to 4 and stops because bit 2 is set, giving 4..7 /30; from 8 doubling to
      // 8 would pass 11, giving 8..11 /30.
      while ((s & b) == 0 && 2 * b <= end - s + 1) {
        b *= 2;
        --p;
      }
    }
    uint32_t mask = hv_ipv4_prefix_to_mask(p);
    out.push_back(HV_IP_RANGE4{uint32_t(s), uint32_t(s + b - 1), mask, uint16_t(p)});
    s += b;
  }
}

void HVIPv4Table::ToCIDR(int max_count) {
  Normalize();
  std::vector<HV_IP_RANGE4> blocks;
  // Ranges are normalized first, so the blocks come out sorted and disjoint.
  for (const HV_IP_RANGE4& r : ranges_) SplitRange(blocks, r.start, r.end);
  ranges_.swap(blocks);

  // max_count below 3, including 0, sets no limit. Each pass clears one more low bit of every
  // start and sets it in every end, then ToCIDR(0) merges and re-splits. The result covers more
  // addresses than before. Example: .0, .2, .4 and .6 as /32s with max_count 3 widen to .0-1,
  // .2-3, .4-5 and .6-7, merge to .0-7, and become one /29.
  if (max_count >= 3) {
    uint32_t mask = 0xFFFFFFFFu;
    while (ranges_.size() > size_t(max_count) && mask != 0) {
      mask <<= 1;
      for (HV_IP_RANGE4& r : ranges_) {
        r.start &= mask;
        r.end |= ~mask;
      }
      ToCIDR(0);
    }
  } else if (ranges_.size() == 1 && ranges_[0].start == 0 && ranges_[0].prefix == 0) {
    // A single /0 route would replace the default route; two /1 blocks cover it beside it.
    ranges_.clear();
    ranges_.push_back(HV_IP_RANGE4{0x00000000u, 0x7FFFFFFFu, 0x80000000u, 1});
    ranges_.push_back(HV_IP_RANGE4{0x80000000u, 0xFFFFFFFFu, 0x80000000u, 1});
  }
}

void HVIPv4Table::ToCIDRList(std::vector<std::string>& out) {
  ToCIDR(0);
  for (const HV_IP_RANGE4& r : ranges_) {
    char buf[33];
    snprintf(buf, 32, "%d.%d.%d.%d/%d", int(r.start >> 24), int((r.start >> 16) & 0xFF),
             int((r.start >> 8) & 0xFF), int(r.start & 0xFF), int(r.prefix));
    out.emplace_back(buf);
  }
}

void HVIPv4Table::Dump(const char* label, bool as_range) const {
  if (label == nullptr) label = "";
  HVLogPrint(HV_LOG_TRACE, "vpndev", "%s + IPv4Table count=%ld", label, long(ranges_.size()));
  for (const HV_IP_RANGE4& r : ranges_) {
    const uint32_t s = r.start;
    const uint32_t e = r.end;
    if (s == e) {
      hv_log_v4("%s   - %d.%d.%d.%d", label, s);
    } else if (as_range) {
      HVLogPrint(HV_LOG_TRACE, "vpndev", "%s   - %d.%d.%d.%d - %d.%d.%d.%d", label, int(s >> 24),
                 int((s >> 16) & 0xFF), int((s >> 8) & 0xFF), int(s & 0xFF), int(e >> 24),
                 int((e >> 16) & 0xFF), int((e >> 8) & 0xFF), int(e & 0xFF));
    } else {
      HVLogPrint(HV_LOG_TRACE, "vpndev", "%s   - %d.%d.%d.%d/%d", label, int(s >> 24),
                 int((s >> 16) & 0xFF), int((s >> 8) & 0xFF), int(s & 0xFF), int(r.prefix));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// IPv6

void HVIPv6Table::AddRange(const uint8_t start[16], const uint8_t* end) {
  // A null end means the single address start.
  if (end == nullptr) end = start;
  static const uint8_t zero[16] = {};
  if (memcmp(end, start, 16) < 0 || memcmp(end, zero, 16) == 0) return;
  HV_IP_RANGE6 r{};
  memcpy(r.start, start, 16);
  memcpy(r.end, end, 16);
  ranges_.push_back(r);
}

void HVIPv6Table::AddPrefix(const uint8_t address[16], int prefix) {
  uint8_t end[16];
  hv_ipv6_network_end(end, address, prefix);
  AddRange(address, end);
}

void HVIPv6Table::AddPrefixText(const char* literal, int prefix) {
  HV_IP_ADDR ip;
  if (hv_ip_pton(literal, &ip) != AF_INET6) return;
  AddPrefix(ip.addr.ipv6, prefix);
}

namespace {

// A literal, or a name whose IPv6 answer is taken (an IPv4 answer from the cache is refused:
// its bytes are no IPv6 address).
bool hv_ipv6_resolve(const char* text, uint8_t out[16]) {
  if (text == nullptr || text[0] == '\0') return false;
  HV_IP_ADDR ip;
  int family = hv_ip_pton(text, &ip);
  if (family == AF_INET6) {
    memcpy(out, ip.addr.ipv6, 16);
    return true;
  }
  // An IPv4 literal is refused rather than looked up.
  if (family == AF_INET) return false;
  sockaddr_in6 sa{};
  // Accepted only when the returned length is that of sockaddr_in6 and the family is IPv6.
  if (HVNetDNS::GetAddressByName(reinterpret_cast<sockaddr*>(&sa), text, 80, SOCK_STREAM,
                                 AF_INET6) != int(sizeof(sockaddr_in6)) ||
      sa.sin6_family != AF_INET6) {
    return false;
  }
  memcpy(out, sa.sin6_addr.s6_addr, 16);
  return true;
}

}  // namespace

void HVIPv6Table::AddRangeText(const char* start, const char* end) {
  uint8_t s[16];
  uint8_t e[16];
  if (!hv_ipv6_resolve(start, s)) return;
  if (!hv_ipv6_resolve(end, e)) memcpy(e, s, 16);
  AddRange(s, e);
}

void HVIPv6Table::AddRangeCIDR(const char* start, const char* end) {
  HV_IP_ADDR s;
  HV_IP_ADDR e;
  // Both ends must be IPv6 literals, with no lookup. The blocks go straight into ranges_ without
  // merging.
  if (hv_ip_pton(start, &s) != AF_INET6 || hv_ip_pton(end, &e) != AF_INET6) return;
  SplitRange(ranges_, s.addr.ipv6, e.addr.ipv6);
}

bool HVIPv6Table::Touches(const HV_IP_RANGE6& a, const HV_IP_RANGE6& b) {
  u128 as = hv_load128(a.start);
  u128 ae = hv_load128(a.end);
  // Same clamped neighbour test as IPv4, on 128-bit values.
  u128 after = ae == kAllOnes128 ? ae : ae + 1;
  u128 before = as == 0 ? 0 : as - 1;
  return hv_load128(b.start) <= after && hv_load128(b.end) >= before;
}

void HVIPv6Table::Normalize() {
  hv_normalize(
      ranges_,
      [](const HV_IP_RANGE6& a, const HV_IP_RANGE6& b) { return memcmp(a.start, b.start, 16) < 0; },
      Touches,
      [](HV_IP_RANGE6& j, const HV_IP_RANGE6& k) {
        if (memcmp(k.start, j.start, 16) < 0) memcpy(j.start, k.start, 16);
        if (memcmp(k.end, j.end, 16) > 0) memcpy(j.end, k.end, 16);
      });
}

void HVIPv6Table::Subtract(const HVIPv6Table& other) {
  Normalize();
  std::vector<HV_IP_RANGE6> old;
  old.swap(ranges_);
  for (const HV_IP_RANGE6& r : old) {
    u128 a = hv_load128(r.start);
    const u128 e = hv_load128(r.end);
    // q.end + 1 would wrap to 0 when q reaches the top of the space, so that case ends the cut
    // here instead.
    bool used_up = false;
    for (const HV_IP_RANGE6& q : other.ranges_) {
      const u128 qs = hv_load128(q.start);
      const u128 qe = hv_load128(q.end);
      if (a > e || e < qs) break;
      if (a < qs) {
        uint8_t s[16];
        uint8_t t[16];
        hv_store128(s, a);
        hv_store128(t, qs - 1);
        AddRange(s, t);
      }
      if (a <= qe) {
        if (qe == kAllOnes128) {
          used_up = true;
          break;
        }
        a = qe + 1;
      }
    }
    if (!used_up && a <= e) {
      uint8_t s[16];
      hv_store128(s, a);
      // The piece runs up to r's own end bytes, which e was loaded from.
      AddRange(s, r.end);
    }
  }
}

void HVIPv6Table::SplitRange(std::vector<HV_IP_RANGE6>& out, const uint8_t start[16],
                             const uint8_t end[16]) {
  u128 s = hv_load128(start);
  const u128 e = hv_load128(end);
  // Greedy aligned blocks split any 128-bit range into at most 254 blocks, so the cap of 512 cuts
  // no range short.
  for (int n = 0; n < 512 && s <= e; ++n) {
    // The widest block aligned at s: s with 8 trailing zero bits gives /120, and s = 0 gives /0.
    int p = 128 - hv_ctz128(s);
    u128 block_end = s | ~hv_mask128(p);
    // Narrowed until the block ends within e. Example: from 8 the /125 block 8..15 passes e = 11,
    // so it shrinks to 8..11 /126.
    while (block_end > e) {
      ++p;
      block_end = s | ~hv_mask128(p);
    }
    HV_IP_RANGE6 r{};
    hv_store128(r.start, s);
    hv_store128(r.end, block_end);
    hv_store128(r.mask, hv_mask128(p));
    r.prefix = uint16_t(p);
    out.push_back(r);
    // Stops before s + 1 wraps to 0.
    if (block_end == kAllOnes128) break;
    s = block_end + 1;
  }
}

void HVIPv6Table::ToCIDR(int max_count) {
  Normalize();
  std::vector<HV_IP_RANGE6> blocks;
  for (const HV_IP_RANGE6& r : ranges_) SplitRange(blocks, r.start, r.end);
  ranges_.swap(blocks);

  if (max_count >= 3) {
    // Each pass widens every block by one bit and re-normalizes; 128 passes reach /0, so the cap
    // ends the loop.
    for (int pass = 0; pass < 128 && ranges_.size() > size_t(max_count); ++pass) {
      for (HV_IP_RANGE6& r : ranges_) {
        if (r.prefix == 0) continue;
        int p = r.prefix - 1;
        hv_store128(r.start, hv_load128(r.start) & hv_mask128(p));
        hv_store128(r.end, hv_load128(r.end) | ~hv_mask128(p));
        hv_store128(r.mask, hv_mask128(p));
        r.prefix = uint16_t(p);
      }
      ToCIDR(0);
    }
  } else if (ranges_.size() == 1 && hv_load128(ranges_[0].start) == 0 && ranges_[0].prefix == 0) {
    ranges_.clear();
    HV_IP_RANGE6 lo{};
    HV_IP_RANGE6 hi{};
    hv_store128(lo.start, 0);
    hv_store128(lo.end, kAllOnes128 >> 1);
    hv_store128(lo.mask, hv_mask128(1));
    lo.prefix = 1;
    hv_store128(hi.start, u128(1) << 127);
    hv_store128(hi.end, kAllOnes128);
    hv_store128(hi.mask, hv_mask128(1));
    hi.prefix = 1;
    ranges_.push_back(lo);
    ranges_.push_back(hi);
  }
}

void HVIPv6Table::ToCIDRList(std::vector<std::string>& out) {
  ToCIDR(0);
  for (const HV_IP_RANGE6& r : ranges_) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, r.start, text, sizeof(text));
    char buf[129];
    // INET6_ADDRSTRLEN plus "/128" fits well within 128 bytes.
    snprintf(buf, 128, "%s/%d", text, int(r.prefix));
    out.emplace_back(buf);
  }
}

void HVIPv6Table::Dump(const char* label, bool as_range) const {
  if (label == nullptr) label = "";
  HVLogPrint(HV_LOG_TRACE, "vpndev", "%s + IPv6Table count=%ld", label, long(ranges_.size()));
  for (const HV_IP_RANGE6& r : ranges_) {
    char s[64] = {};
    char e[64] = {};
    inet_ntop(AF_INET6, r.start, s, sizeof(s));
    inet_ntop(AF_INET6, r.end, e, sizeof(e));
    if (memcmp(r.start, r.end, 16) == 0) {
      HVLogPrint(HV_LOG_TRACE, "vpndev", "%s   -  %s", label, s);
    } else if (as_range) {
      HVLogPrint(HV_LOG_TRACE, "vpndev", "%s   -  %s - %s", label, s, e);
    } else {
      HVLogPrint(HV_LOG_TRACE, "vpndev", "%s   -  %s/%d", label, s, int(r.prefix));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Ports

void HVPortTable::AddRange(uint16_t from, uint16_t to) {
  if (to == 0) to = from;
  // to == 0 means the single port from; port 0 alone is never stored.
  if (to < from || to == 0) return;
  ranges_.push_back(HV_PORT_RANGE{from, to});
}

void HVPortTable::Normalize() {
  hv_normalize(
      ranges_, [](const HV_PORT_RANGE& a, const HV_PORT_RANGE& b) { return a.from < b.from; },
      [](const HV_PORT_RANGE& j, const HV_PORT_RANGE& k) {
        // int, so j.to + 1 cannot wrap at 0xFFFF.
        int after = j.to == 0xFFFF ? j.to : j.to + 1;
        int before = j.from == 0 ? 0 : j.from - 1;
        return k.from <= after && k.to >= before;
      },
      [](HV_PORT_RANGE& j, const HV_PORT_RANGE& k) {
        j.from = std::min(j.from, k.from);
        j.to = std::max(j.to, k.to);
      });
}

void HVPortTable::Dump(const char* label) const {
  if (label == nullptr) label = "";
  HVLogPrint(HV_LOG_TRACE, "vpndev", "%s + PortTable count=%ld", label, long(ranges_.size()));
  for (const HV_PORT_RANGE& r : ranges_) {
    if (r.from == r.to) {
      HVLogPrint(HV_LOG_TRACE, "vpndev", "%s   - %6d", label, int(r.from));
    } else {
      HVLogPrint(HV_LOG_TRACE, "vpndev", "%s   - %6d - %-6d", label, int(r.from), int(r.to));
    }
  }
}

// Tries a dotted IPv4 literal first. A name is looked up with HVNetDNS and used only when
// GetHostIPByName returns 1 and hv_ip_addr_unmap succeeds.
bool hv_ipv4_resolve(const char* text, uint32_t* out) {
  if (text == nullptr || text[0] == '\0') return false;
  in_addr a4;
  if (inet_pton(AF_INET, text, &a4) == 1) {
    *out = ntohl(a4.s_addr);
    return true;
  }
  HV_IP_ADDR ip;
  if (HVNetDNS::GetHostIPByName(&ip, text, 80, nullptr, 0, SOCK_STREAM) != 1) return false;
  if (!hv_ip_addr_unmap(&ip)) return false;
  *out = ip.addr.ipv4;
  return true;
}
