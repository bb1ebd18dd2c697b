#pragma once
// Checks that every interface name, address, mask and domain passes before netlink, resolvectl
// or a resolver file sees it: a text from the store or a peer never carries a newline, an option
// or a path into them.

#include <string>

// 1 to 15 characters of letters, digits, '_', '-' and '.', not "." or "..", not starting with
// '-': a name the kernel accepts and no program reads as an option.
bool hvx_valid_ifname(const std::string& name);
// AF_INET or AF_INET6 when the text is an address of that family (inet_pton), else 0.
int hvx_ip_family(const std::string& text);
// The prefix length of a contiguous dotted IPv4 mask ("255.255.0.0" is 16); -1 otherwise.
int hvx_mask_prefix(const std::string& mask);
// A DNS name: labels of 1 to 63 letters, digits, '-' or '_' joined by '.', at most 253
// characters, an optional final '.'.
bool hvx_valid_domain(const std::string& name);
// The network of address/prefix in canonical text (host bits cleared); "" when the address or
// prefix does not fit the family.
std::string hvx_network_text(int family, const std::string& address, int prefix);
