#pragma once
// The tunnel device: a TUN interface of /dev/net/tun that lives as long as its descriptor (not
// persistent), named utun1, utun2, ... (the first name free), with the kernel's 4-byte packet
// header in front of every packet: 2 bytes of flags and the big-endian link protocol. The
// helper speaks of a packet's family with the family word of its relay and device header; the
// two constants below are that word's values, mapped here to and from the link protocol.

#include <cstddef>
#include <cstdint>
#include <string>

// Family words of IPv4 and IPv6 packets between our own programs.
inline constexpr uint32_t HV_UTUN_FAMILY_INET = 2;
inline constexpr uint32_t HV_UTUN_FAMILY_INET6 = 30;

// Bytes of the kernel's header in front of each packet.
inline constexpr size_t HV_TUN_HEADER_SIZE = 4;

// Opens a new TUN device named utunN for the first N from 1 whose name is free (an existing
// interface of that name is never taken over) and answers its descriptor (close-on-exec,
// blocking until the caller says otherwise) with the name in *name; -1 with errno when none
// could be made.
int hv_tun_open(std::string* name);

// The link protocol (0x0800, 0x86DD) of a family word; 0 for any other word.
uint16_t hv_tun_proto_of_family(uint32_t family);
// The family word of a link protocol; 0 for any other protocol.
uint32_t hv_tun_family_of_proto(uint16_t proto);
// Writes the header for a packet of that family word (an unknown word gets protocol 0).
void hv_tun_put_header(uint8_t header[HV_TUN_HEADER_SIZE], uint32_t family);
// The family word that a header names (0 when unknown).
uint32_t hv_tun_header_family(const uint8_t header[HV_TUN_HEADER_SIZE]);
