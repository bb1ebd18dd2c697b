/*
 * Turns the text lists of a service description into range tables and back into texts. ParseIP
 * reads the server text, splits the network list, hands each item to hv_ipv4_range_parse or
 * hv_ipv6_range_parse depending on whether it holds ':', and collects the results in an
 * HVIPv4Table and an HVIPv6Table. It then normalizes those tables and adds their ranges to the
 * caller's vectors. ParsePort does the same for ports with an HVPortTable. The To*Array functions
 * copy at most 16 ranges into fixed records, and the *ToText functions print one text per range.
 */
#include "core/net/hv_net_lists.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/runtime/hv_log.h"
#include "core/runtime/hv_string.h"
#include "core/runtime/hv_string_list.h"

namespace {

// These are the separators shared by the address and port lists. Consecutive separators give empty
// items, which the callers skip.
const char kListDelimiters[] = "|;,";

// A prefix length of at most max, written as digits only.
bool hv_parse_prefix(const std::string& text, int max, int* out) {
  // Only digits are accepted, and at most 3 of them, so strtol cannot overflow before the max
  // check. For example, "24" passes for IPv4 and "129" fails with max 32.
  if (!hv_str_is_digits(text.c_str()) || text.size() > 3) return false;
  int value = int(strtol(text.c_str(), nullptr, 10));
  if (value > max) return false;
  *out = value;
  return true;
}

bool hv_v4(const std::string& text, uint32_t* out) {
  HV_IP_ADDR ip;
  // hv_ip_pton reports the family it parsed, so a literal of the other family is rejected here.
  if (hv_ip_pton(text.c_str(), &ip) != AF_INET) return false;
  *out = ip.addr.ipv4;
  return true;
}

bool hv_v6(const std::string& text, uint8_t out[16]) {
  HV_IP_ADDR ip;
  if (hv_ip_pton(text.c_str(), &ip) != AF_INET6) return false;
  memcpy(out, ip.addr.ipv6, 16);
  return true;
}

void hv_add_everything(HVIPv4Table& v4, HVIPv6Table& v6) {
  v4.AddRange(0, 0xFFFFFFFFu);
  uint8_t zero[16] = {};
  uint8_t ones[16];
  memset(ones, 0xFF, sizeof(ones));
  v6.AddRange(zero, ones);
}

// Leading decimal digits as a number cut to 16 bits; no digits read as 0.
uint16_t hv_port_number(const std::string& text) {
  // strtoul stops at the first non-digit and the cast keeps the low 16 bits. For example, "80x"
  // gives 80, and "70000" gives 70000 - 65536 = 4464.
  return uint16_t(strtoul(text.c_str(), nullptr, 10));
}

}  // namespace

bool hv_ipv4_range_parse(HV_IP_RANGE4* out, const char* item) {
  memset(out, 0, sizeof(*out));
  if (item == nullptr) return false;
  const std::string text(item);
  // The forms are tried in the order '-', '/', '@', then a plain literal. In the "a-b" form both
  // sides must be IPv4 literals, and they are stored as written, without reordering.
  size_t at = text.find('-');
  if (at != std::string::npos) {
    return hv_v4(text.substr(0, at), &out->start) && hv_v4(text.substr(at + 1), &out->end);
  }
  at = text.find('/');
  if (at != std::string::npos) {
    uint32_t address = 0;
    if (!hv_v4(text.substr(0, at), &address)) return false;
    const std::string right = text.substr(at + 1);
    uint32_t mask = 0;
    int prefix = 0;
    if (!hv_v4(right, &mask)) {
      if (!hv_parse_prefix(right, 32, &prefix)) return false;
      mask = hv_ipv4_prefix_to_mask(prefix);
    }
    out->start = address & mask;
    out->end = address | ~mask;
    return true;
  }
  at = text.find('@');
  if (at != std::string::npos) {
    // Whatever precedes '@' is ignored; the address after it is a single-address range.
    if (!hv_v4(text.substr(at + 1), &out->start)) return false;
    out->end = out->start;
    return true;
  }
  if (!hv_v4(text, &out->start)) return false;
  out->end = out->start;
  return true;
}

bool hv_ipv6_range_parse(HV_IP_RANGE6* out, const char* item) {
  memset(out, 0, sizeof(*out));
  if (item == nullptr) return false;
  const std::string text(item);
  size_t at = text.find('-');
  if (at != std::string::npos) {
    return hv_v6(text.substr(0, at), out->start) && hv_v6(text.substr(at + 1), out->end);
  }
  at = text.find('/');
  if (at != std::string::npos) {
    int prefix = 0;
    if (!hv_v6(text.substr(0, at), out->start) ||
        !hv_parse_prefix(text.substr(at + 1), 128, &prefix)) {
      return false;
    }
    // The end is derived from the start as written and the prefix; the start is not masked.
    hv_ipv6_network_end(out->end, out->start, prefix);
    return true;
  }
  if (!hv_v6(text, out->start)) return false;
  memcpy(out->end, out->start, 16);
  return true;
}

std::string HVVpnAddrUtil::ParseIP(std::vector<HV_IP_RANGE4>& ipv4, std::vector<HV_IP_RANGE6>& ipv6,
                                   const char* server, const char* networks, bool /*want_address*/,
                                   HV_IP_ADDR* out) {
  std::string result;
  HVIPv4Table v4;
  HVIPv6Table v6;
  // A server text holding '/' leaves result empty, so only the network list is read.
  if (server != nullptr && server[0] != '\0' && strchr(server, '/') == nullptr) {
    result = server;
    hv_string_trim(result);
    // "a-b" with two literals of one family names its first address.
    size_t dash = result.find('-');
    if (dash != std::string::npos && dash > 0) {
      int left = hv_ip_pton(result.substr(0, dash).c_str(), nullptr);
      int right = hv_ip_pton(result.substr(dash + 1).c_str(), nullptr);
      if (left != 0 && left == right) result.resize(dash);
    }
  }
  // Only a server text of exactly "any" (in any case) takes this path; an empty result goes on to
  // the list.
  if (strcasecmp(result.c_str(), "any") == 0) {
    hv_add_everything(v4, v6);
  } else {
    size_t at = result.find('@');
    if (at != std::string::npos) result.resize(at);
    HVStringList items(networks, kListDelimiters);
    for (uint64_t i = 0; i < items.Count(); ++i) {
      const char* item = items[i];
      if (item[0] == '\0') continue;
      // An "any" or "*" item drops the ranges gathered so far and stops reading the list.
      if (strcasecmp(item, "any") == 0 || strcmp(item, "*") == 0) {
        v4.Clear();
        v6.Clear();
        hv_add_everything(v4, v6);
        break;
      }
      // A ':' anywhere in the item selects IPv6 parsing; every other item is read as IPv4.
      if (strchr(item, ':') != nullptr) {
        HV_IP_RANGE6 r;
        if (hv_ipv6_range_parse(&r, item)) {
          v6.AddRange(r.start, r.end);
        } else {
          HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_DEV, "%s error server ipv6 part format: %s",
                     hv_pretty_func_name(__PRETTY_FUNCTION__), item);
        }
      } else {
        HV_IP_RANGE4 r;
        if (hv_ipv4_range_parse(&r, item)) {
          v4.AddRange(r.start, r.end);
        } else {
          HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_DEV, "%s error server ipv4 part format: %s",
                     hv_pretty_func_name(__PRETTY_FUNCTION__), item);
        }
      }
    }
  }
  v4.Normalize();
  v6.Normalize();
  // out takes the start of the first normalized IPv4 range, else of the first IPv6 range. With
  // both tables empty, out stays fully cleared with family 0.
  if (out != nullptr) {
    memset(out, 0, sizeof(*out));
    if (!v4.Empty()) {
      out->family = AF_INET;
      out->addr.ipv4 = v4.Ranges().front().start;
    } else if (!v6.Empty()) {
      out->family = AF_INET6;
      memcpy(out->addr.ipv6, v6.Ranges().front().start, 16);
    }
  }
  // An empty vector takes the table's ranges by move. Otherwise the new ranges are appended after
  // the existing ones, without being normalized together with them.
  if (ipv4.empty()) {
    ipv4 = std::move(v4.Ranges());
  } else {
    ipv4.insert(ipv4.end(), v4.Ranges().begin(), v4.Ranges().end());
  }
  if (ipv6.empty()) {
    ipv6 = std::move(v6.Ranges());
  } else {
    ipv6.insert(ipv6.end(), v6.Ranges().begin(), v6.Ranges().end());
  }
  return result;
}

void HVVpnAddrUtil::ParsePort(HVPortTable& table, const char* ports, bool icmp_all) {
  HVPortTable local;
  HVStringList items(ports, kListDelimiters);
  for (uint64_t i = 0; i < items.Count(); ++i) {
    const char* item = items[i];
    if (item[0] == '\0') continue;
    // Only the first 3 characters are compared, so any item starting with "any" in any case counts
    // as all ports.
    if (strncasecmp(item, "any", 3) == 0 || strcmp(item, "*") == 0) {
      local.AddRange(0, 0xFFFF);
      break;
    }
    std::string text(item);
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
      // A protocol prefix starting with 'i' or 'I' is treated as ICMP. It adds all ports only when
      // icmp_all is set and otherwise adds nothing.
      if (item[0] == 'i' || item[0] == 'I') {
        if (icmp_all) local.AddRange(0, 0xFFFF);
        continue;
      }
      // Other prefixes are dropped; for example, "tcp:22" is read as "22".
      text = text.substr(colon + 1);
    }
    if (strcasecmp(text.c_str(), "NA") == 0) {
      local.AddRange(0, 0xFFFF);
      continue;
    }
    size_t dash = text.find('-');
    if (dash != std::string::npos) {
      local.AddRange(hv_port_number(text.substr(0, dash)), hv_port_number(text.substr(dash + 1)));
    } else {
      local.AddRange(hv_port_number(text), 0);
    }
  }
  local.Normalize();
  // The table's old ranges are replaced, not merged with the new ones.
  table.Ranges() = std::move(local.Ranges());
}

void HVVpnAddrUtil::ToIPv4Array(const std::vector<HV_IP_RANGE4>& in, HV_IP_RANGE4_ARRAY* out) {
  memset(out, 0, sizeof(*out));
  // At most 16 ranges are copied, and the memset leaves the slots beyond count zeroed.
  out->count = uint32_t(in.size() < 16 ? in.size() : 16);
  for (uint32_t i = 0; i < out->count; ++i) out->ranges[i] = in[i];
}

void HVVpnAddrUtil::ToIPv6Array(const std::vector<HV_IP_RANGE6>& in, HV_IP_RANGE6_ARRAY* out) {
  memset(out, 0, sizeof(*out));
  out->count = uint32_t(in.size() < 16 ? in.size() : 16);
  for (uint32_t i = 0; i < out->count; ++i) out->ranges[i] = in[i];
}

void HVVpnAddrUtil::ToPortArray(const HVPortTable& in, HV_PORT_RANGE_ARRAY* out) {
  memset(out, 0, sizeof(*out));
  const auto& r = in.Ranges();
  out->count = uint32_t(r.size() < 16 ? r.size() : 16);
  for (uint32_t i = 0; i < out->count; ++i) out->ranges[i] = r[i];
}

std::vector<std::string> HVVpnAddrUtil::IPv4ToText(const std::vector<HV_IP_RANGE4>& in) {
  std::vector<std::string> out;
  for (const HV_IP_RANGE4& r : in) {
    char buf[40];
    const uint32_t s = r.start;
    const uint32_t e = r.end;
    int n = snprintf(buf, sizeof(buf), "%d.%d.%d.%d", int(s >> 24), int((s >> 16) & 0xFF),
                     int((s >> 8) & 0xFF), int(s & 0xFF));
    if (s != e) {
      snprintf(buf + n, sizeof(buf) - size_t(n), "-%d.%d.%d.%d", int(e >> 24),
               int((e >> 16) & 0xFF), int((e >> 8) & 0xFF), int(e & 0xFF));
    }
    out.emplace_back(buf);
  }
  return out;
}

std::vector<std::string> HVVpnAddrUtil::IPv6ToText(const std::vector<HV_IP_RANGE6>& in) {
  std::vector<std::string> out;
  for (const HV_IP_RANGE6& r : in) {
    char s[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, r.start, s, sizeof(s));
    std::string text(s);
    // Only a range whose start and end differ gets the "-end" part.
    if (memcmp(r.start, r.end, 16) != 0) {
      char e[INET6_ADDRSTRLEN] = {};
      inet_ntop(AF_INET6, r.end, e, sizeof(e));
      text += "-";
      text += e;
    }
    out.push_back(text);
  }
  return out;
}

std::vector<std::string> HVVpnAddrUtil::PortToText(const std::vector<HV_PORT_RANGE>& in) {
  std::vector<std::string> out;
  for (const HV_PORT_RANGE& r : in) {
    // 16 bytes fit the longest text, "65535-65535".
    char buf[16];
    if (r.from == r.to) {
      snprintf(buf, sizeof(buf), "%d", int(r.from));
    } else {
      snprintf(buf, sizeof(buf), "%d-%d", int(r.from), int(r.to));
    }
    out.emplace_back(buf);
  }
  return out;
}
