#pragma once
// The process-wide store of pinned server certificates: per host and port up to eight SHA-1
// fingerprints of the DER certificate. A fingerprint text counts only its hex digits (the first
// 40), so "AB:CD:..." and "abcd..." are the same pin.

#include <openssl/ssl.h>

#include <cstdint>

#include "core/net/hv_net_addr.h"
#include "core/runtime/hv_mutex.h"

struct HV_SSL_FINGERPRINT_ENTRY {
  char host[128];
  HV_PEER_ADDR endpoint;  // the given port and the address the host resolved to when pinned
  uint8_t count;          // 0..8
  uint8_t digests[8][20];
};

class HVSSLFingerprint {
 public:
  // What the store says about one connection.
  enum Verdict { kNoPin = 0, kPinMatch = 1, kPinMismatch = 2 };

  static HVSSLFingerprint* Instance();

  // Pins a fingerprint for host and port; returns the entry's endpoint, or null when nothing
  // was stored (bad text, unresolvable or over-long host, eight pins already). An empty or null
  // host clears the store.
  const HV_PEER_ADDR* Put(const char* host, uint16_t port, const char* fingerprint);
  // True when the connection may be used as far as the pins go (no pin: true).
  bool Check(int fd, SSL* ssl, const char* server_name, uint16_t port);
  // The pin lookup behind Check: by the name and port, then by the connection's SNI name, then
  // by the socket's peer address and port.
  Verdict Evaluate(int fd, SSL* ssl, const char* server_name, uint16_t port);
  // True when the peer certificate of a client connection has this fingerprint.
  static bool Match(SSL* ssl, const char* fingerprint);

  // Entries in use (tests).
  uint64_t Count();

  HVSSLFingerprint();
  ~HVSSLFingerprint();
  HVSSLFingerprint(const HVSSLFingerprint&) = delete;
  HVSSLFingerprint& operator=(const HVSSLFingerprint&) = delete;

 private:
  HV_SSL_FINGERPRINT_ENTRY* FindLocked(const char* host, uint16_t port);

  uint64_t capacity_ = 8;
  uint64_t count_ = 0;
  HV_SSL_FINGERPRINT_ENTRY* entries_;
  HVMutex mutex_;
};

// SHA-1 of the peer certificate's DER; false when there is no certificate or the digest fails.
bool hv_ssl_peer_sha1(SSL* ssl, uint8_t out[20]);
// 40 upper-case hex digits, pairs separated by ':' (59 characters + terminator).
void hv_ssl_format_sha1(const uint8_t digest[20], char out[60]);
// Logs the fingerprint of a PEM certificate at trace.
void hv_ssl_dump_fingerprint(const char* pem, size_t length);
