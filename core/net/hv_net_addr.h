#pragma once
// The core's two address records and the helpers that move addresses between records, socket
// addresses and texts. Records hold IPv4 values and ports in host order and IPv6 addresses as
// network-order bytes; socket addresses hold everything in network order. Only these helpers
// cross between the two. Stateless: no allocation, no lock.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// An address with its family (AF_INET, AF_INET6, or 0 for none). Any family other than AF_INET6
// is read as IPv4. An IPv4 store leaves the last 12 bytes of the union as they were, so records
// are compared only on their family's own bytes.
struct HV_IP_ADDR {
  uint16_t family;
  union {
    uint32_t ipv4;     // host order
    uint8_t ipv6[16];  // network order
  } addr;
};

// An endpoint: the port, then the address as a whole HV_IP_ADDR, so `&peer.ip` can be passed
// wherever an address record is expected.
struct HV_PEER_ADDR {
  uint16_t port;  // host order
  HV_IP_ADDR ip;
};

// A buffer that receives either kind of socket address is this long.
constexpr size_t HV_SOCKADDR_MAX = sizeof(sockaddr_in6);

// -1, 0, 1: by family number first (IPv4 before IPv6), then by the family's own address bytes.
int hv_ip_addr_compare(const HV_IP_ADDR* a, const HV_IP_ADDR* b);
// Same order between a record and a socket address; 1 means the record is the greater.
int hv_ip_addr_compare_sockaddr(const HV_IP_ADDR* a, const sockaddr* b);

// Clears the record, then copies family, port and address (to host order).
void hv_sockaddr_to_peer(const sockaddr* sa, HV_PEER_ADDR* out);
// Clears 28 bytes of out and writes an AF_INET6 or (any other family) AF_INET socket address.
void hv_peer_to_sockaddr(const HV_PEER_ADDR* peer, void* out);

// AF_INET, AF_INET6 or 0. The record may be null (classification only). IPv4 writes the family
// and value only; failure writes nothing.
int hv_ip_pton(const char* text, HV_IP_ADDR* out);
// The same into a socket address with port 0 (16 bytes cleared for IPv4, 28 for IPv6).
int hv_sockaddr_pton(const char* text, void* out);
// Dotted-quad value in host order (or as the bytes stand when network_order); 0 when invalid.
uint32_t hv_ipv4_pton(const char* text, bool network_order);
// Numeric text of the address; with unmap, IPv4-compatible and -mapped IPv6 print as IPv4.
char* hv_sockaddr_ntop(const sockaddr* sa, char* buf, size_t size, bool unmap);
// Accepts IPv4, or IPv6 in the IPv4-compatible or -mapped form, as an AF_INET record.
bool hv_ipv4_pton_unmapped(const char* text, HV_IP_ADDR* out);
// AF_INET: true. AF_INET6 holding ::ffff:a.b.c.d: rewritten as AF_INET, true. Else false.
bool hv_ip_addr_unmap(HV_IP_ADDR* ip);

uint32_t hv_ipv4_prefix_to_mask(int prefix);
uint16_t hv_ipv4_mask_to_prefix(uint32_t mask);
void hv_ipv6_prefix_to_mask(uint8_t mask[16], uint16_t prefix);
uint16_t hv_ipv6_mask_to_prefix(const uint8_t mask[16]);
// The address with every host bit of the prefix set (the address is not masked first).
void hv_ipv6_network_end(uint8_t result[16], const uint8_t addr[16], int prefix);

// One trace line (tag "vpnops") describing the socket address.
void hv_sockaddr_dump(const sockaddr* sa, const char* label);
