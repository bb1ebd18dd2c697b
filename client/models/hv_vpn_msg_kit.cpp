/*
 * Parses the gateway's text forms into address and port data. Exception pieces are fed into an
 * IPv4 pool that merges them, and type-port texts become sorted, merged port ranges. A service's
 * server name and address list become an address-information dictionary, whose port fields come
 * from the same port parser. Mask texts may be dotted or prefix lengths, and the helpers below
 * decide which, clamping numeric values into int.
 */
#include "client/models/hv_vpn_msg_kit.h"

#include <sys/socket.h>

#include <algorithm>
#include <climits>

#include "client/kits/hv_dictionary_kit.h"
#include "client/kits/hv_ip_kit.h"
#include "client/kits/hv_string_kit.h"
#include "client/models/hv_model_text.h"

namespace {

// Protocol numbers as in IP headers, with 0 standing for any protocol.
constexpr uint16_t kProtoAny = 0;
constexpr uint16_t kProtoTCP = 6;
constexpr uint16_t kProtoUDP = 17;

bool IsIPv4(const std::string& text) {
  return HVIPKit::validateIpAddress(text) == AF_INET;
}

bool IsIPv6(const std::string& text) {
  return HVIPKit::validateIpAddress(text) == AF_INET6;
}

// The integer value of a text, kept within int as the mask and prefix operations take it.
int IntValue(const std::string& text) {
  const int64_t v = HVDictionaryKit::integerValueOfString(text);
  // Clamping turns a huge value such as 99999999999 into INT_MAX rather than a wrapped, possibly
  // small, number.
  return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
}

// A mask given dotted or as a prefix length 0..32, as a dotted text; none when it is neither.
std::optional<std::string> DottedMask(const std::string& mask) {
  if (IsIPv4(mask)) return mask;
  // Only one or two digits pass, so "032" or "-1" is refused, while "24" becomes the dotted mask
  // of length 24.
  const bool digits =
      !mask.empty() && mask.size() <= 2 &&
      std::all_of(mask.begin(), mask.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || IntValue(mask) > 32) return std::nullopt;
  return HVIPKit::maskFromLength(IntValue(mask));
}

// One exception piece into the pool; a piece whose addresses do not parse adds nothing, since
// an address read as 0.0.0.0 would open everything below the other end.
void PushExceptionPiece(HVIPPool4& pool, const std::string& piece) {
  std::string first;
  std::string second;
  // A piece containing both "/" and "-" is read as a network, so its first part must then be a
  // plain IPv4 address.
  if (hv_model_split_first(piece, "/", first, second)) {
    const std::optional<std::string> mask = DottedMask(second);
    // Both the address and the mask must be valid, else the piece is dropped.
    if (IsIPv4(first) && mask) pool.pushNetworkMask(first, *mask);
  } else if (hv_model_split_first(piece, "-", first, second)) {
    if (IsIPv4(first) && IsIPv4(second)) {
      pool.pushIPStartEnd(HVIPKit::ipv4FromString(first), HVIPKit::ipv4FromString(second));
    }
  } else if (IsIPv4(piece)) {
    pool.pushIP(HVIPKit::ipv4FromString(piece));
  }
}

// Protocol 0 over the full port span stands for every port of every protocol.
HVPortRange AnyPort() {
  return HVPortRange(kProtoAny, 0, 65535);
}

}  // namespace

HVIPPool4::RangeList HVVPNMsgKit::blockingBlackListFromString(const std::string& text) {
  return blockingBlackListFromStringSplitter(text, "|");
}

HVIPPool4::RangeList HVVPNMsgKit::blockingBlackListFromStringSplitter(const std::string& text,
                                                                      const std::string& splitter) {
  HVIPPool4 pool;
  // combine() runs only once, after all pieces are in, so duplicate or overlapping pieces are
  // merged there; an empty text leaves the pool empty.
  for (const std::string& piece : hv_model_split_text(text, splitter)) {
    PushExceptionPiece(pool, piece);
  }
  return pool.combine().iprangeList();
}

std::vector<HVPortRange> HVVPNMsgKit::servicePortFromStringIsNC(
    const std::optional<std::string>& text, bool is_nc) {
  std::vector<HVPortRange> ports;
  if (!text) return ports;
  // The "any" check runs on the whole text before splitting, so "T:80,any" yields only the single
  // any-range; mixed case such as "Any" does not match here.
  if (text->find("any") != std::string::npos || text->find("ANY") != std::string::npos) {
    return {AnyPort()};
  }
  for (const std::string& piece : hv_model_split(*text, ",;|")) {
    std::string head;
    std::string value;
    // A piece without ":" is skipped, which also keeps front() below off an empty piece.
    if (!hv_model_split_first(piece, ":", head, value)) continue;
    uint16_t proto = kProtoAny;
    // The protocol is chosen by the first character of the piece alone; any other letter keeps
    // protocol 0.
    switch (piece.front()) {
      case 'T':
      case 't':
        proto = kProtoTCP;
        break;
      case 'U':
      case 'u':
        proto = kProtoUDP;
        break;
      case 'I':
      case 'i':
        // ICMP has no ports: a full-tunnel service then carries everything.
        if (is_nc) return {AnyPort()};
        // For a service that is not full-tunnel, an ICMP piece adds no range.
        continue;
      default:
        break;
    }
    // "NA" marks a protocol entry with no ports, so it adds nothing.
    if (value == "NA" || value == "na") continue;
    std::string low = value;
    std::string high = value;
    // low and high are preset to the whole value for a piece with no "-", so "80" is meant to give
    // 80-80.
    hv_model_split_first(value, "-", low, high);
    // Ports are kept to 16 bits, as the gateway's numbers are.
    const auto from = static_cast<uint16_t>(HVDictionaryKit::integerValueOfString(low));
    const auto to = static_cast<uint16_t>(HVDictionaryKit::integerValueOfString(high));
    // Port 0 and reversed ranges are dropped; for example "T:90-80" adds nothing.
    if (from >= 1 && from <= to) ports.emplace_back(proto, from, to);
  }
  // Sorting first lets cleanupPorts merge neighbours in one forward pass.
  std::sort(ports.begin(), ports.end(),
            [](const HVPortRange& a, const HVPortRange& b) { return a.comparePortRage(b) < 0; });
  cleanupPorts(ports);
  return ports;
}

void HVVPNMsgKit::cleanupPorts(std::vector<HVPortRange>& ports) {
  for (size_t i = 0; i < ports.size(); ++i) {
    HVPortRange& a = ports[i];
    for (size_t j = i + 1; j < ports.size(); ++j) {
      HVPortRange& b = ports[j];
      // A range of the same protocol that starts no later than one past a's end counts as
      // touching: 80-90 and 91-95 merge into 80-95, while 80-90 and 92-95 stay apart. The int
      // casts keep 65535 plus one from wrapping.
      if (b.proto() != a.proto() || static_cast<int>(b.from()) > static_cast<int>(a.to()) + 1) {
        continue;
      }
      a.setTo(std::max(a.to(), b.to()));
      // Merged entries are zeroed in place, keeping both loop indices valid, and the erase below
      // removes every range ending at 0.
      b.setFrom(0);
      b.setTo(0);
    }
  }
  std::erase_if(ports, [](const HVPortRange& r) { return r.to() == 0; });
}

void HVVPNMsgKit::parseNetworkMaskToAddrInfo(const std::string& network, const std::string& mask,
                                             HVJSON& info) {
  if (!info.is_object()) return;
  // For IPv6 the mask is read only as a prefix length.
  if (IsIPv6(network)) {
    info["ipv6_start"] = network;
    info["ipv6_end"] = HVIPKit::ipv6FromNetworkPrefixLength(network, IntValue(mask));
    return;
  }
  const int bits = IsIPv4(mask) ? HVIPKit::lengthFromMask(mask) : IntValue(mask);
  info["ipv4_start"] = network;
  info["ipv4_end"] = HVIPKit::ipv4EndFromNetworkBits(network, bits);
}

HVJSON HVVPNMsgKit::parseServernameServeripTypeportAccess(
    const std::optional<std::string>& servername, const std::optional<std::string>& serverip,
    const std::optional<std::string>& typeport, int64_t access) {
  HVJSON info = HVJSON::object();
  // The full-tunnel flag decides whether an ICMP piece widens the ports to everything.
  const std::vector<HVPortRange> ports = servicePortFromStringIsNC(typeport, access == 1);
  if (!ports.empty()) {
    HVJSON list = HVJSON::array();
    for (const HVPortRange& r : ports) {
      list.push_back(
          {{"port_start", std::to_string(r.from())}, {"port_end", std::to_string(r.to())}});
    }
    info["port_range_arr"] = std::move(list);
  }
  // The first range also fills the flat port_start/port_end pair; with no ranges both are "0" and
  // port_range_arr is absent.
  info["port_start"] = ports.empty() ? "0" : std::to_string(ports.front().from());
  info["port_end"] = ports.empty() ? "0" : std::to_string(ports.front().to());

  const std::string name = servername.value_or("");
  info["hostname"] = name;
  // A server name "any", in any case, covers every IPv4 and IPv6 address and ignores serverip.
  if (hv_model_equals_ignoring_case(name, "any")) {
    info["ipv4_start"] = "0.0.0.0";
    info["ipv4_end"] = "255.255.255.255";
    info["ipv6_start"] = "::";
    info["ipv6_end"] = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    return info;
  }
  std::string before;
  std::string after;
  if (access == 1 && hv_model_split_first(name, "/", before, after)) {
    parseNetworkMaskToAddrInfo(before, after, info);
    info["hostname"] = before;
    return info;
  }
  // For a name containing "@", only the part before the first "@" is kept as the hostname.
  if (hv_model_split_first(name, "@", before, after)) info["hostname"] = before;
  for (const std::string& piece : hv_model_split(serverip.value_or(""), ",;|")) {
    if (piece.empty()) continue;
    if (hv_model_split_first(piece, "-", before, after)) {
      // A dash range is taken only when its start is an address; the end text is stored without a
      // check.
      const char* family = IsIPv6(before) ? "ipv6" : (IsIPv4(before) ? "ipv4" : nullptr);
      if (family != nullptr) {
        info[std::string(family) + "_start"] = before;
        info[std::string(family) + "_end"] = after;
      }
    } else if (hv_model_split_first(piece, "/", before, after)) {
      parseNetworkMaskToAddrInfo(before, after, info);
    } else if (IsIPv4(piece)) {
      info["ipv4_start"] = piece;
      info["ipv4_end"] = piece;
    } else if (IsIPv6(piece)) {
      info["ipv6_start"] = piece;
      info["ipv6_end"] = piece;
    }
    // The loop stops at the first piece that produced an address, so later pieces never overwrite
    // it; a piece that produces nothing lets the next one be tried.
    if (hv_json_find(info, "ipv4_start") || hv_json_find(info, "ipv6_start")) break;
  }
  return info;
}

// Unlike parseNetworkMaskToAddrInfo, the family is chosen by a ':' in the subnet rather than by
// validating it, and the result is an HVIPRange.
HVIPRange HVVPNMsgKit::parseSubnetMask(const std::string& subnet, const std::string& mask) {
  HVIPRange range;
  range.setStart(subnet);
  if (subnet.find(':') != std::string::npos) {
    range.setEnd(HVIPKit::ipv6FromNetworkPrefixLength(subnet, IntValue(mask)));
    return range;
  }
  const uint32_t mask_ip = HVStringKit::isNumericString(mask)
                               ? HVIPKit::maskIPFromLength(IntValue(mask))
                               : HVIPKit::ipv4FromString(mask);
  range.setEnd(HVIPKit::ipv4FromLong(
      HVIPKit::endIPFromNetworkMask(HVIPKit::ipv4FromString(subnet), mask_ip)));
  return range;
}
