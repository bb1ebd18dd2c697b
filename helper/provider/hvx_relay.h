#pragma once
// The data channel to the core ("PTUN"): its handshake request and reply frame, and the packet
// frames that follow in both directions: a 4-byte big-endian length L, then a 4-byte word and a
// packet of L - 4 bytes. Towards the core the word is zero; from the core its first byte is
// the packet's IP version.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "helper/provider/hvx_packet_list.h"

// The receive buffer of the data channel: a frame must fit it whole.
inline constexpr size_t HVX_RELAY_BUFFER_SIZE = 65535;
// The longest frame body (L) that fits the buffer behind its length.
inline constexpr size_t HVX_RELAY_MAX_BODY = HVX_RELAY_BUFFER_SIZE - 4;

// The big-endian 32-bit value at data[position].
uint32_t hvx_relay_get_int32(const uint8_t* data, size_t position);

// The handshake request: "PTUN", the big-endian length of the JSON text and the text
// {"utun_ip": ip, "vpn_host": host, "vpn_port": port as decimal text, 443 below 2}.
std::vector<uint8_t> hvx_relay_handshake(const std::string& host, int64_t port,
                                         const std::string& ip);

// What a look at the held bytes found.
struct HVXRelayCut {
  size_t consumed = 0;  // bytes of complete frames at the front
  bool broken = false;  // a length below 4, or one that can never fit the buffer
};

// The handshake reply at the front of data: when its frame is complete, consumed is its size
// and body/body_length name its JSON text; consumed 0 while it is incomplete.
HVXRelayCut hvx_relay_reply(const uint8_t* data, size_t length, const uint8_t** body,
                            size_t* body_length);

// Cuts the complete packet frames at the front of data (processing needs more than 8 held
// bytes) into out: version 4 with family HV_UTUN_FAMILY_INET, version 6 with
// HV_UTUN_FAMILY_INET6; frames of any other version are consumed and dropped.
HVXRelayCut hvx_relay_cut(const uint8_t* data, size_t length, HVXPacketList& out);

// Appends one packet's frame towards the core: length + 4, four zero bytes, the packet.
void hvx_relay_append_frame(std::vector<uint8_t>& out, const uint8_t* packet, size_t length);
