/*
 * Keeps the process-wide table of pinned server certificates and answers, for one TLS client
 * connection, whether a pin applies and whether the peer's SHA-1 matches it. Put decodes the
 * fingerprint text, resolves a new host once and appends an entry, growing the calloc'd array.
 * Evaluate looks an entry up by name, then SNI name, then socket peer address, and compares
 * digests. Every access to entries_ and count_, FindLocked included, runs with mutex_ held. The
 * free helpers hash, format and log certificates without touching the store.
 */
#include "core/security/hv_ssl_fingerprint.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/net/hv_net_dns.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_robot.h"

namespace {

// Pins per entry, matching the eight digest rows of HV_SSL_FINGERPRINT_ENTRY, so Put refuses a
// ninth fingerprint for the same host and port.
constexpr int kMaxPins = 8;

HVRobotT<HVSSLFingerprint> g_store;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first 40 hex digits of text as 20 bytes; false when there are fewer.
bool DecodeFingerprint(const char* text, uint8_t out[20]) {
  if (text == nullptr) return false;
  int digits = 0;
  for (const char* p = text; *p != '\0' && digits < 40; ++p) {
    int v = HexValue(*p);
    // Non-hex characters are skipped, so "AB:cd" reads like "ABcd", and digits past the 40th are
    // ignored.
    if (v < 0) continue;
    // Even digits set the high nibble and clear the low one; odd digits OR in the low nibble: "a"
    // gives 0xA0, then "b" makes it 0xAB.
    if (digits % 2 == 0) {
      out[digits / 2] = static_cast<uint8_t>(v << 4);
    } else {
      out[digits / 2] |= static_cast<uint8_t>(v);
    }
    ++digits;
  }
  return digits == 40;
}

bool SameEndpoint(const HV_PEER_ADDR& a, const HV_PEER_ADDR& b) {
  if (a.port != b.port || a.ip.family != b.ip.family) return false;
  // Families other than AF_INET6 compare only the IPv4 field.
  if (a.ip.family == AF_INET6) return memcmp(a.ip.addr.ipv6, b.ip.addr.ipv6, 16) == 0;
  return a.ip.addr.ipv4 == b.ip.addr.ipv4;
}

}  // namespace

bool hv_ssl_peer_sha1(SSL* ssl, uint8_t out[20]) {
  if (ssl == nullptr) return false;
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return false;
  unsigned int len = 0;
  // A digest of any length other than 20 counts as failure, so callers read out only on true.
  bool ok = X509_digest(cert, EVP_sha1(), out, &len) == 1 && len == 20;
  // SSL_get1_peer_certificate hands back a reference of its own, released here on both outcomes.
  X509_free(cert);
  return ok;
}

void hv_ssl_format_sha1(const uint8_t digest[20], char out[60]) {
  static const char* kDigits = "0123456789ABCDEF";
  char* p = out;
  for (int i = 0; i < 20; ++i) {
    // A colon goes before every pair but the first: 20 pairs and 19 colons make 59 characters, and
    // the terminator fills the 60th byte.
    if (i > 0) *p++ = ':';
    *p++ = kDigits[digest[i] >> 4];
    *p++ = kDigits[digest[i] & 15];
  }
  *p = '\0';
}

void hv_ssl_dump_fingerprint(const char* pem, size_t length) {
  if (pem == nullptr) return;
  BIO* bio = BIO_new_mem_buf(pem, static_cast<int>(length));
  X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  // The certificate is parsed into an object of its own, so the BIO can be freed before the
  // certificate is used.
  BIO_free(bio);
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (cert == nullptr || X509_digest(cert, EVP_sha1(), md, &len) != 1) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[ssl][fingerprint] Dump X509 certificate, invoking X509_digest() failed");
  } else {
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    // Each snprintf writes two digits and a terminator that the next pair overwrites; the 20 SHA-1
    // bytes give 40 digits.
    for (unsigned int i = 0; i < len; ++i) snprintf(hex + 2 * i, 3, "%02X", md[i]);
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[ssl][fingerprint] Dump X509 certificate: %s", hex);
  }
  X509_free(cert);
}

// Allocates capacity_ + 1 zeroed entries; capacity_ starts at 8, so a new store has room for 8
// hosts.
HVSSLFingerprint::HVSSLFingerprint()
    : entries_(static_cast<HV_SSL_FINGERPRINT_ENTRY*>(
          calloc(capacity_ + 1, sizeof(HV_SSL_FINGERPRINT_ENTRY)))) {}

HVSSLFingerprint::~HVSSLFingerprint() {
  free(entries_);
}

HVSSLFingerprint* HVSSLFingerprint::Instance() {
  // Two threads asking at once must not both create a store.
  static std::once_flag once;
  std::call_once(once, [] { g_store.Reset(new HVSSLFingerprint()); });
  return g_store.Get();
}

uint64_t HVSSLFingerprint::Count() {
  HVAutoLock lock(&mutex_);
  return count_;
}

// Linear search, with mutex_ held by the caller. The host must match exactly, case included, and
// the stored address is not consulted.
HV_SSL_FINGERPRINT_ENTRY* HVSSLFingerprint::FindLocked(const char* host, uint16_t port) {
  if (host == nullptr) return nullptr;
  for (uint64_t i = 0; i < count_; ++i) {
    if (entries_[i].endpoint.port == port && strcmp(entries_[i].host, host) == 0) {
      return &entries_[i];
    }
  }
  return nullptr;
}

const HV_PEER_ADDR* HVSSLFingerprint::Put(const char* host, uint16_t port,
                                          const char* fingerprint) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[ssl] Put a remote server certificate fingerprint: addr=%s_%d, fingerprint=%s",
             host != nullptr ? host : "", port, fingerprint != nullptr ? fingerprint : "");
  HVAutoLock lock(&mutex_);
  // A null or empty host wipes every entry but keeps the current allocation.
  if (host == nullptr || *host == '\0') {
    count_ = 0;
    memset(entries_, 0, (capacity_ + 1) * sizeof(HV_SSL_FINGERPRINT_ENTRY));
    return nullptr;
  }
  // A host longer than the stored field could never be found again.
  if (strlen(host) >= sizeof(entries_[0].host)) return nullptr;
  uint8_t digest[20];
  // Decoding comes before any DNS lookup, so bad fingerprint text never triggers a resolution.
  if (!DecodeFingerprint(fingerprint, digest)) return nullptr;

  HV_SSL_FINGERPRINT_ENTRY* entry = FindLocked(host, port);
  if (entry == nullptr) {
    HV_IP_ADDR ip{};
    // A new host must resolve now, and a failed resolution stores nothing. The address is kept for
    // the peer-address lookup in Evaluate.
    if (HVNetDNS::GetHostIPByName(&ip, host, port, nullptr, 0, SOCK_STREAM) != 1) return nullptr;
    if (count_ >= capacity_) {
      // Here count_ equals capacity_, so base is count_. Growth is a quarter above 7, else 2: 8
      // grows to 10, 10 to 12, 16 to 20, each time with one extra zeroed slot.
      uint64_t base = capacity_ > count_ ? capacity_ : count_;
      uint64_t next = base + (base > 7 ? base / 4 : 2);
      auto* grown = static_cast<HV_SSL_FINGERPRINT_ENTRY*>(
          calloc(next + 1, sizeof(HV_SSL_FINGERPRINT_ENTRY)));
      if (grown == nullptr) return nullptr;
      memcpy(grown, entries_, count_ * sizeof(HV_SSL_FINGERPRINT_ENTRY));
      free(entries_);
      entries_ = grown;
      capacity_ = next;
    }
    entry = &entries_[count_];
    memset(entry, 0, sizeof(*entry));
    snprintf(entry->host, sizeof(entry->host), "%s", host);
    entry->endpoint.port = port;
    entry->endpoint.ip = ip;
    ++count_;
  }
  // The same fingerprint put twice takes two of the eight slots, because nothing is deduplicated.
  if (entry->count >= kMaxPins) return nullptr;
  memcpy(entry->digests[entry->count], digest, 20);
  entry->count++;
  return &entry->endpoint;
}

HVSSLFingerprint::Verdict HVSSLFingerprint::Evaluate(int fd, SSL* ssl, const char* server_name,
                                                     uint16_t port) {
  HVAutoLock lock(&mutex_);
  // An empty store answers before any lookup, so connections pay nothing while no pins exist.
  if (count_ == 0) return kNoPin;
  HV_SSL_FINGERPRINT_ENTRY* entry = FindLocked(server_name, port);
  if (entry == nullptr && ssl != nullptr) {
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (sni != nullptr && *sni != '\0') entry = FindLocked(sni, port);
  }
  // This lookup needs a descriptor above 0. It compares the socket's peer address and port with
  // the address each host resolved to when it was pinned.
  if (entry == nullptr && fd > 0) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      HV_PEER_ADDR peer;
      hv_sockaddr_to_peer(reinterpret_cast<sockaddr*>(&ss), &peer);
      for (uint64_t i = 0; i < count_ && entry == nullptr; ++i) {
        if (SameEndpoint(entries_[i].endpoint, peer)) entry = &entries_[i];
      }
    }
  }
  // An entry without digests counts as no pin.
  if (entry == nullptr || entry->count == 0) return kNoPin;
  uint8_t digest[20];
  // Once a pin applies, a peer without a certificate, or a null ssl, is a mismatch.
  if (!hv_ssl_peer_sha1(ssl, digest)) return kPinMismatch;
  for (int i = 0; i < entry->count; ++i) {
    if (memcmp(entry->digests[i], digest, 20) == 0) return kPinMatch;
  }
  return kPinMismatch;
}

bool HVSSLFingerprint::Check(int fd, SSL* ssl, const char* server_name, uint16_t port) {
  // Both kNoPin and kPinMatch allow the connection.
  return Evaluate(fd, ssl, server_name, port) != kPinMismatch;
}

bool HVSSLFingerprint::Match(SSL* ssl, const char* fingerprint) {
  // Static and independent of the store; it checks only client-side connections.
  if (ssl == nullptr || fingerprint == nullptr || SSL_is_server(ssl)) return false;
  uint8_t want[20], have[20];
  if (!DecodeFingerprint(fingerprint, want)) return false;
  if (!hv_ssl_peer_sha1(ssl, have)) return false;
  return memcmp(want, have, 20) == 0;
}
