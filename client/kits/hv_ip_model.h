#pragma once
// The IP model: small value classes for port ranges, IPv4 ranges and blocks, routes, and a
// pool of IPv4 ranges that merges and turns into a route table. IPv4 numbers are unsigned
// 32-bit values in host byte order (10.0.0.1 is 0x0A000001).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A protocol and a port range.
class HVPortRange {
 public:
  HVPortRange() = default;
  // Stores the smaller port in from.
  HVPortRange(uint16_t proto, uint16_t from, uint16_t to);
  static std::shared_ptr<HVPortRange> portWithProtocolFromTo(uint16_t proto, uint16_t from,
                                                             uint16_t to);

  // Orders by proto, then from, then to: -1, 0 or 1.
  int comparePortRage(const HVPortRange& other) const;
  // "tcp:80-443".
  std::string description() const;
  // "icmp" (1 and 58), "tcp" (6), "udp" (17), else "any".
  std::string protoString() const;

  uint16_t proto() const { return proto_; }
  void setProto(uint16_t v) { proto_ = v; }
  uint16_t from() const { return from_; }
  void setFrom(uint16_t v) { from_ = v; }
  uint16_t to() const { return to_; }
  void setTo(uint16_t v) { to_ = v; }

  bool operator==(const HVPortRange&) const = default;

 private:
  uint16_t proto_ = 0;
  uint16_t from_ = 0;
  uint16_t to_ = 0;
};

// An IPv4 range; a start above the end stays as given.
class HVIPRange4 {
 public:
  HVIPRange4() = default;
  HVIPRange4(uint32_t start, uint32_t end) : start_(start), end_(end) {}
  static std::shared_ptr<HVIPRange4> rangeWithStartEnd(uint32_t start, uint32_t end);
  // Both texts through HVIPKit::ipv4FromString.
  static std::shared_ptr<HVIPRange4> rangeWithStartIPEndIP(const std::string& start,
                                                           const std::string& end);

  // Orders by start alone: -1, 0 or 1.
  int compareStartIP(const HVIPRange4& other) const;
  // "10.0.0.0-10.0.0.255".
  std::string stringRange() const;
  // "0a000000-0a0000ff".
  std::string stringEncode() const;
  // "HVIPRange[0x0a000000 - 0x0a0000ff]".
  std::string description() const;

  uint32_t start() const { return start_; }
  void setStart(uint32_t v) { start_ = v; }
  uint32_t end() const { return end_; }
  void setEnd(uint32_t v) { end_ = v; }

  bool operator==(const HVIPRange4&) const = default;

 private:
  uint32_t start_ = 0;
  uint32_t end_ = 0;
};

// A range as two address texts, IPv4 or IPv6.
class HVIPRange {
 public:
  const std::string& start() const { return start_; }
  void setStart(std::string v) { start_ = std::move(v); }
  const std::string& end() const { return end_; }
  void setEnd(std::string v) { end_ = std::move(v); }

  bool operator==(const HVIPRange&) const = default;

 private:
  std::string start_;
  std::string end_;
};

// A route as dotted-quad network and mask texts.
class HVIPRoute {
 public:
  HVIPRoute() = default;
  HVIPRoute(std::string network, std::string mask)
      : network_(std::move(network)), mask_(std::move(mask)) {}
  // "HVIPRoute[10.0.0.0/255.255.255.0]".
  std::string description() const;

  const std::string& network() const { return network_; }
  void setNetwork(std::string v) { network_ = std::move(v); }
  const std::string& mask() const { return mask_; }
  void setMask(std::string v) { mask_ = std::move(v); }

  bool operator==(const HVIPRoute&) const = default;

 private:
  std::string network_;
  std::string mask_;
};

// An IPv4 block; the address is not masked.
class HVIPCIDR4 {
 public:
  HVIPCIDR4() = default;
  HVIPCIDR4(uint32_t address, int32_t prefix) : address_(address), prefix_(prefix) {}
  static HVIPCIDR4 cidrWithAddressPrefixLen(uint32_t address, int32_t prefix) {
    return HVIPCIDR4(address, prefix);
  }
  // The route of the block: the address as a dotted quad and the prefix's mask.
  HVIPRoute makeRoute() const;
  // "HVIPCIRD[0x0a000000/24]".
  std::string description() const;

  uint32_t address() const { return address_; }
  void setAddress(uint32_t v) { address_ = v; }
  int32_t prefix() const { return prefix_; }
  void setPrefix(int32_t v) { prefix_ = v; }

  bool operator==(const HVIPCIDR4&) const = default;

 private:
  uint32_t address_ = 0;
  int32_t prefix_ = 0;
};

// An ordered list of IPv4 ranges. Range objects are shared: a pool made from another pool's
// list holds the same objects, and combine() changes the kept objects in place.
class HVIPPool4 {
 public:
  using RangeList = std::vector<std::shared_ptr<HVIPRange4>>;

  HVIPPool4() = default;
  // A new list holding the same range objects.
  explicit HVIPPool4(const RangeList& list) : ipranges_(list) {}

  // The list itself.
  RangeList& iprangeList() { return ipranges_; }
  const RangeList& iprangeList() const { return ipranges_; }
  void clear() { ipranges_.clear(); }
  // Appends n-n.
  void pushIP(uint32_t ip);
  void pushIPStartEnd(uint32_t start, uint32_t end);
  // Nothing when start is empty.
  void pushIPAddrStartEnd(const std::string& start, const std::string& end);
  // Nothing when network is empty; else network .. network + NOT mask (wrapping).
  void pushNetworkMask(const std::string& network, const std::string& mask);
  void pushIPRange(std::shared_ptr<HVIPRange4> range);
  // Sorts by start and merges ranges that overlap or touch, in place.
  HVIPPool4& combine();
  // The routes covering every range, in list order (not merged first).
  std::vector<HVIPRoute> makeRouteTable() const;
  // "HVIPPool[(...)]" with one range per line.
  std::string description() const;

 private:
  RangeList ipranges_;
};
