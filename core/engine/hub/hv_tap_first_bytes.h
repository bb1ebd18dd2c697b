#pragma once
// What the first bytes of a connection to the core port are, decided on at most the first 20
// of them (made contiguous) and the count buffered so far. Pure functions: nothing here reads
// past the bytes given.

#include <cstddef>
#include <cstdint>

// How many leading bytes the classification looks at.
constexpr size_t HV_HUB_HEAD_BYTES = 20;

enum class HVHubKind : uint8_t {
  kUnknown,  // nothing known (yet): the drop timer decides
  kTPCONN,   // "TPCONN": the client marks the connection trusted and speaks again
  kPTUN,     // the full tunnel's packet stream
  kPMSG,     // a gateway message
  kPAIR,     // pairing of two local peers
  kQDNS,     // DNS requests of the tunnel
  kJRPC,     // one JSON-RPC request
  kRelay,    // raw gateway frames
  kTLS,      // a whole TLS ClientHello: unwrap and classify again
};

// The kind of a connection whose first head_len bytes (head_len = min(len, 20)) are head and
// of which len bytes are buffered; SOCKS and HTTP are tested before this. For kRelay, *tag gets
// the first two bytes of the gateway tag (bit 7 of the first one cleared) in the top half.
HVHubKind hv_tap_hub_classify(const uint8_t* head, size_t head_len, size_t len, uint32_t* tag);

// A TLS record that holds a complete ClientHello.
bool hv_tap_client_hello_complete(const uint8_t* head, size_t head_len, size_t len);

// A SOCKS5 greeting that has arrived whole and alone (version 5, n = methods + 2).
bool hv_tap_socks5_greeting(const uint8_t* head, size_t head_len, size_t len);

// A SOCKS4 or SOCKS4A request at the start of data (len bytes there).
struct HV_SOCKS4_REQUEST {
  uint8_t command;  // 1 connect, 2 bind (both served as a connection)
  uint16_t port;    // host order
  uint8_t raw[6];   // the port and address bytes as sent, for the reply
  char host[128];   // dotted address, or the SOCKS4A host name
  size_t length;    // bytes of the request, user id and host name included
};
enum class HVSocks4Parse : uint8_t {
  kNotSocks4,  // not a SOCKS4 request
  kNeedMore,   // the user id or host name has not ended yet
  kBad,        // a user id or host name that never ends within its bound, or too long a name
  kComplete,
};
// The longest request taken: 8 bytes, a user id and a host name of 255 bytes each, their ends.
constexpr size_t HV_SOCKS4_MAX = 8 + 256 + 256;
HVSocks4Parse hv_tap_socks4_parse(const uint8_t* data, size_t len, HV_SOCKS4_REQUEST* out);
