/*
 * Implements the IP model's value classes: port ranges with protocol names, IPv4 ranges and blocks
 * written as text, routes, and a pool of IPv4 ranges. The pool takes ranges as numbers, address
 * texts or a network and mask. combine() sorts the list and merges it in place by changing the
 * shared range objects. makeRouteTable() has HVIPKit split each listed range into blocks, then
 * turns every block into a dotted-quad route. It does no merging itself, so combine() is what
 * shortens the list first.
 */
#include "client/kits/hv_ip_model.h"

#include <algorithm>
#include <cstdio>

#include "client/kits/hv_ip_kit.h"

namespace {

template <typename T>
int Order(T a, T b) {
  // A three-way result built from < and > alone: Order(3, 5) is -1, Order(5, 5) is 0 and Order(7,
  // 5) is 1. Because an equal field gives 0, callers can chain fields with if (int c = ...).
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

// ---- HVPortRange ----

HVPortRange::HVPortRange(uint16_t proto, uint16_t from, uint16_t to)
    : proto_(proto), from_(std::min(from, to)), to_(std::max(from, to)) {}

std::shared_ptr<HVPortRange> HVPortRange::portWithProtocolFromTo(uint16_t proto, uint16_t from,
                                                                 uint16_t to) {
  return std::make_shared<HVPortRange>(proto, from, to);
}

int HVPortRange::comparePortRage(const HVPortRange& other) const {
  if (int c = Order(proto_, other.proto_)) return c;
  if (int c = Order(from_, other.from_)) return c;
  return Order(to_, other.to_);
}

std::string HVPortRange::protoString() const {
  switch (proto_) {
    case 1:
    case 58:
      return "icmp";
    case 6:
      return "tcp";
    case 17:
      return "udp";
    default:
      return "any";
  }
}

std::string HVPortRange::description() const {
  return protoString() + ":" + std::to_string(from_) + "-" + std::to_string(to_);
}

// ---- HVIPRange4 ----

std::shared_ptr<HVIPRange4> HVIPRange4::rangeWithStartEnd(uint32_t start, uint32_t end) {
  return std::make_shared<HVIPRange4>(start, end);
}

std::shared_ptr<HVIPRange4> HVIPRange4::rangeWithStartIPEndIP(const std::string& start,
                                                              const std::string& end) {
  return std::make_shared<HVIPRange4>(HVIPKit::ipv4FromString(start), HVIPKit::ipv4FromString(end));
}

int HVIPRange4::compareStartIP(const HVIPRange4& other) const {
  return Order(start_, other.start_);
}

std::string HVIPRange4::stringRange() const {
  return HVIPKit::ipv4FromLong(start_) + "-" + HVIPKit::ipv4FromLong(end_);
}

std::string HVIPRange4::stringEncode() const {
  char text[32];
  snprintf(text, sizeof(text), "%08x-%08x", start_, end_);
  return text;
}

std::string HVIPRange4::description() const {
  char text[48];
  snprintf(text, sizeof(text), "HVIPRange[0x%08x - 0x%08x]", start_, end_);
  return text;
}

// ---- HVIPRoute and HVIPCIDR4 ----

std::string HVIPRoute::description() const {
  return "HVIPRoute[" + network_ + "/" + mask_ + "]";
}

HVIPRoute HVIPCIDR4::makeRoute() const {
  return HVIPRoute(HVIPKit::ipv4FromLong(address_), HVIPKit::maskFromLength(prefix_));
}

std::string HVIPCIDR4::description() const {
  char text[48];
  snprintf(text, sizeof(text), "HVIPCIRD[0x%08x/%d]", address_, prefix_);
  return text;
}

// ---- HVIPPool4 ----

void HVIPPool4::pushIP(uint32_t ip) {
  pushIPStartEnd(ip, ip);
}

void HVIPPool4::pushIPStartEnd(uint32_t start, uint32_t end) {
  ipranges_.push_back(std::make_shared<HVIPRange4>(start, end));
}

void HVIPPool4::pushIPAddrStartEnd(const std::string& start, const std::string& end) {
  if (start.empty()) return;
  pushIPStartEnd(HVIPKit::ipv4FromString(start), HVIPKit::ipv4FromString(end));
}

void HVIPPool4::pushNetworkMask(const std::string& network, const std::string& mask) {
  if (network.empty()) return;
  const uint32_t start = HVIPKit::ipv4FromString(network);
  pushIPStartEnd(start, start + ~HVIPKit::ipv4FromString(mask));
}

void HVIPPool4::pushIPRange(std::shared_ptr<HVIPRange4> range) {
  if (range) ipranges_.push_back(std::move(range));
}

HVIPPool4& HVIPPool4::combine() {
  // stable_sort keeps ranges with equal starts in the order they were pushed, so the first of them
  // becomes the kept range that absorbs the others.
  std::stable_sort(ipranges_.begin(), ipranges_.end(),
                   [](const auto& a, const auto& b) { return a->compareStartIP(*b) < 0; });
  // Each kept range absorbs the ranges after it that overlap or touch it; sorted by start,
  // the first one that stands apart begins the next kept range.
  size_t kept = 0;
  for (size_t r = 0; r < ipranges_.size(); ++r) {
    if (kept > 0) {
      HVIPRange4& a = *ipranges_[kept - 1];
      const HVIPRange4& b = *ipranges_[r];
      // start() == 0 is tested first because start() - 1 would wrap to 0xFFFFFFFF; after sorting,
      // a then starts at 0 as well. Ranges that touch also merge: a ending at 0x0A0000FF and b
      // starting at 0x0A000100 satisfy 0x0A0000FF >= 0x0A0000FF.
      if (b.start() == 0 || a.end() >= b.start() - 1) {
        // max keeps a's end when b lies inside it, so 1-100 with 5-10 stays 1-100. The change is
        // made on the shared object.
        a.setEnd(std::max(a.end(), b.end()));
        continue;
      }
    }
    ipranges_[kept++] = ipranges_[r];
  }
  ipranges_.resize(kept);
  return *this;
}

std::vector<HVIPRoute> HVIPPool4::makeRouteTable() const {
  std::vector<HVIPCIDR4> blocks;
  for (const auto& range : ipranges_) {
    // Each range, merged or not, is handed to HVIPKit in list order, and all of their blocks go
    // into the same vector.
    HVIPKit::rangeToCIDR4StartEnd(blocks, range->start(), range->end());
  }
  std::vector<HVIPRoute> routes;
  routes.reserve(blocks.size());
  for (const HVIPCIDR4& block : blocks) routes.push_back(block.makeRoute());
  return routes;
}

std::string HVIPPool4::description() const {
  std::string list = "(\n";
  for (size_t i = 0; i < ipranges_.size(); ++i) {
    list += "    " + ipranges_[i]->description() + (i + 1 < ipranges_.size() ? ",\n" : "\n");
  }
  list += ")";
  return "HVIPPool[" + list + "]";
}
