#pragma once
// Sets of IPv4 addresses, IPv6 addresses and ports kept as lists of inclusive ranges. A table
// collects ranges in any order, is normalized (sorted, overlapping and touching ranges merged),
// can subtract another table and be rewritten as aligned CIDR blocks. A table has no lock: it
// belongs to one owner thread.

#include <cstdint>
#include <string>
#include <vector>

// IPv4 values in host order. mask/prefix describe the entry only right after ToCIDR.
struct HV_IP_RANGE4 {
  uint32_t start;
  uint32_t end;  // inclusive
  uint32_t mask;
  uint16_t prefix;
};

// IPv6 values as 16 network-order bytes (byte order = numeric order).
struct HV_IP_RANGE6 {
  uint8_t start[16];
  uint8_t end[16];
  uint8_t mask[16];
  uint16_t prefix;
};

// A port range: `from` in the low 16 bits of the 32-bit value, `to` in the high ones.
struct HV_PORT_RANGE {
  uint16_t from;
  uint16_t to;
};

// Host-name forms of the Add*Text calls resolve through the process-wide DNS cache and block.
class HVIPv4Table {
 public:
  // end 0 means end = start; a reversed range or one ending at 0 is dropped. No merging.
  void AddRange(uint32_t start, uint32_t end);
  // [address, address | ~mask(prefix)]; the start is not masked.
  void AddPrefix(uint32_t address, int prefix);
  void AddMasked(uint32_t address, uint32_t mask);
  void AddPrefixText(const char* literal, int prefix);
  // Each text is a literal or a host name (hv_ipv4_resolve); a failed end means the start.
  void AddRangeText(const char* start, const char* end);

  void Normalize();
  // other must be normalized. The result is sorted but not merged.
  void Subtract(const HVIPv4Table& other);
  // Normalize and split into CIDR blocks; with max_count >= 3 widen until at most max_count
  // remain; with max_count < 3 a lone 0.0.0.0/0 becomes two /1 blocks.
  void ToCIDR(int max_count);
  // ToCIDR(0), then appends "a.b.c.d/p" per block.
  void ToCIDRList(std::vector<std::string>& out);
  void Dump(const char* label, bool as_range) const;

  // Appends the CIDR blocks of [start, end] (64-bit so the top of the space cannot overflow).
  static void SplitRange(std::vector<HV_IP_RANGE4>& out, uint64_t start, uint64_t end);

  std::vector<HV_IP_RANGE4>& Ranges() { return ranges_; }
  const std::vector<HV_IP_RANGE4>& Ranges() const { return ranges_; }
  size_t Count() const { return ranges_.size(); }
  bool Empty() const { return ranges_.empty(); }
  void Clear() { ranges_.clear(); }

 private:
  std::vector<HV_IP_RANGE4> ranges_;
};

class HVIPv6Table {
 public:
  // A null end means the start; a reversed range or one ending at :: is dropped.
  void AddRange(const uint8_t start[16], const uint8_t* end);
  void AddPrefix(const uint8_t address[16], int prefix);
  void AddPrefixText(const char* literal, int prefix);
  // Literals or host names (resolved for IPv6, port 80); a failed end means the start.
  void AddRangeText(const char* start, const char* end);
  // Both texts must be literals; appends the range's CIDR blocks without normalizing.
  void AddRangeCIDR(const char* start, const char* end);

  void Normalize();
  void Subtract(const HVIPv6Table& other);
  void ToCIDR(int max_count);
  // ToCIDR(0), then appends "<inet_ntop>/p" per block.
  void ToCIDRList(std::vector<std::string>& out);
  void Dump(const char* label, bool as_range) const;

  // Appends the CIDR blocks of [start, end], at most 512 per call.
  static void SplitRange(std::vector<HV_IP_RANGE6>& out, const uint8_t start[16],
                         const uint8_t end[16]);
  // True when b overlaps a or is adjacent to it (bounds saturate at both ends of the space).
  static bool Touches(const HV_IP_RANGE6& a, const HV_IP_RANGE6& b);

  std::vector<HV_IP_RANGE6>& Ranges() { return ranges_; }
  const std::vector<HV_IP_RANGE6>& Ranges() const { return ranges_; }
  size_t Count() const { return ranges_.size(); }
  bool Empty() const { return ranges_.empty(); }
  void Clear() { ranges_.clear(); }

 private:
  std::vector<HV_IP_RANGE6> ranges_;
};

class HVPortTable {
 public:
  // to 0 means to = from; a reversed range or one ending at 0 is dropped.
  void AddRange(uint16_t from, uint16_t to);
  void Normalize();
  void Dump(const char* label) const;

  std::vector<HV_PORT_RANGE>& Ranges() { return ranges_; }
  const std::vector<HV_PORT_RANGE>& Ranges() const { return ranges_; }
  size_t Count() const { return ranges_.size(); }
  bool Empty() const { return ranges_.empty(); }
  void Clear() { ranges_.clear(); }

 private:
  std::vector<HV_PORT_RANGE> ranges_;
};

// A dotted quad, or a host name whose IPv4 (or IPv4-mapped IPv6) answer is taken; host order.
bool hv_ipv4_resolve(const char* text, uint32_t* out);
