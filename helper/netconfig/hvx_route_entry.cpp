/*
 * Parses tunnel route entries of the form network/suffix, reading the suffix's leading integer
 * leniently and clamping it to the int range.
 */
#include "helper/netconfig/hvx_route_entry.h"

#include <climits>
#include <cstdint>

#include "client/kits/hv_ip_kit.h"

int hvx_leading_int(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r' || text[i] == '\v' || text[i] == '\f')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Capping at INT_MAX+1 keeps the 64-bit accumulator from overflowing on long digit runs and
    // lets "-2147483648" come out as INT_MIN exactly; "99999999999" gives INT_MAX.
    if (value > static_cast<int64_t>(INT_MAX) + 1) value = static_cast<int64_t>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

std::optional<HVXRouteEntry> hvx_route_entry_parse(const std::string& text, bool ipv6) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  HVXRouteEntry entry;
  entry.network = text.substr(0, slash);
  entry.suffix = text.substr(slash + 1);
  // For IPv4 a dotted suffix is kept verbatim as the mask without checking it, and prefix -1 marks
  // that case.
  if (!ipv6 && entry.suffix.find('.') != std::string::npos) {
    entry.mask = entry.suffix;
    entry.prefix = -1;
    return entry;
  }
  entry.prefix = hvx_leading_int(entry.suffix);
  if (entry.prefix < 1) return std::nullopt;
  if (!ipv6) entry.mask = HVIPKit::maskFromLength(entry.prefix > 32 ? 32 : entry.prefix);
  return entry;
}
