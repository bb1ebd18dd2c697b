#pragma once
// Route entries of the tunnel options: "network/suffix", the suffix a prefix length ("10.0.0.0/8",
// "fd00::/8") or, for IPv4, a dotted mask ("10.0.0.0/255.0.0.0").

#include <optional>
#include <string>

struct HVXRouteEntry {
  std::string network;  // the text before the first '/'
  std::string suffix;   // the text after it, as written
  std::string mask;     // IPv4: the dotted mask (the suffix itself when it holds a '.')
  int prefix = 0;       // the suffix's leading integer; IPv4 with a dotted suffix: -1
};

// The entry as the publication reads it; none for an entry without '/', with '/' first, or
// whose prefix length is below 1 (so 0.0.0.0/0 never becomes a route). IPv4 lengths above 32
// give the host mask.
std::optional<HVXRouteEntry> hvx_route_entry_parse(const std::string& text, bool ipv6);
// The leading decimal integer of a text: blanks skipped, an optional sign, digits up to the
// first other character, clamped to the int range; 0 without digits.
int hvx_leading_int(const std::string& text);
