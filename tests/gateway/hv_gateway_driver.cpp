/*
 * Sends one message the way the engine would, but blocking. It builds the request with
 * HVVPNMsgContext and opens either a SocketLink or, for a two-way context, a TwoWayLink. It stores
 * the target and peer address in the context, then writes the upload buffer and reads one reply
 * frame, or answers the fingerprint check and other local messages itself. A failed write or read
 * becomes a 12-byte local frame carrying HV_ERR_NETWORK, so every reply goes through the same
 * parse with a fresh context. Only a failed build or connect skips the parse.
 */
#include "tests/gateway/hv_gateway_driver.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "core/net/hv_net_addr.h"
#include "core/net/ssl/hv_net_socket_ssl.h"
#include "core/security/hv_ssl_context.h"

namespace {

// The connection the driver talks over: the product's TLS socket, or, for a context marked for
// two-way TLS, what the engine does then: TCP, the marker byte 0xFE, then TLS with the client TLS
// context of the context's TLS kind (which holds the installed client certificate).
class DriverLink {
 public:
  // Owned through unique_ptr<DriverLink>, so it is destroyed through this base. The All methods
  // return the byte count done, and a count below length means the link failed or timed out.
  virtual ~DriverLink() = default;
  virtual int WriteAll(const void* bytes, int length) = 0;
  virtual int ReadAll(void* buffer, int length) = 0;
  virtual SSL* Ssl() = 0;
  virtual int Fd() = 0;
};

class SocketLink : public DriverLink {
 public:
  // An empty SNI is passed as null, not as an empty text.
  explicit SocketLink(const std::string& sni) : sock_(sni.empty() ? nullptr : sni.c_str()) {}
  // timeout limits only the connect; data_timeout, in whole seconds, becomes the receive timeout,
  // and 0 leaves the socket's default.
  bool Open(const std::string& host, uint16_t port, float timeout, uint16_t data_timeout) {
    if (!sock_.Open(host.c_str(), port, timeout)) return false;
    if (data_timeout > 0) {
      timeval tv{data_timeout, 0};
      // A read that waits longer returns early, which ReadReply sees as a short read.
      setsockopt(sock_.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    return true;
  }
  int WriteAll(const void* bytes, int length) override { return sock_.WriteAll(bytes, length); }
  int ReadAll(void* buffer, int length) override { return sock_.ReadAll(buffer, length); }
  SSL* Ssl() override { return sock_.Ssl(); }
  int Fd() override { return sock_.Fd(); }

 private:
  HVNetSocketSSL sock_;
};

class TwoWayLink : public DriverLink {
 public:
  // Open returns early on failure with fd_ or ssl_ possibly already set, so this destructor is
  // what releases them; the SSL is freed before its socket is closed.
  ~TwoWayLink() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
  }
  bool Open(const std::string& host, uint16_t port, const std::string& sni, int kind,
            uint16_t data_timeout) {
    HV_TAP_SOCKADDR addr{};
    // A family of 0 means host is not a numeric address; no name lookup is done here.
    const int family = hv_sockaddr_pton(host.c_str(), &addr);
    if (family == 0) return false;
    if (family == AF_INET) addr.v4.sin_port = htons(port);
    if (family == AF_INET6) addr.v6.sin6_port = htons(port);
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // Unlike SocketLink, a zero data timeout still gets a 30-second receive limit.
    timeval tv{data_timeout > 0 ? data_timeout : 30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // connect needs the length of the filled address variant, not of the whole union.
    const socklen_t len = family == AF_INET ? sizeof(addr.v4) : sizeof(addr.v6);
    if (connect(fd_, &addr.sa, len) != 0) return false;
    const uint8_t marker = 0xFE;
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE.
    if (send(fd_, &marker, 1, MSG_NOSIGNAL) != 1) return false;
    HVSSLCtxPtr ctx = hv_ssl_client_ctx(kind);
    if (ctx == nullptr) return false;
    // SSL_new takes its own reference on the context, so ctx going out of scope after this is
    // harmless.
    ssl_ = SSL_new(ctx.get());
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
    const std::string name = sni.empty() ? host : sni;
    // SNI carries host names only, so an IP literal (host or SNI) is not sent as one.
    if (hv_ip_pton(name.c_str(), nullptr) == 0) SSL_set_tlsext_host_name(ssl_, name.c_str());
    if (SSL_connect(ssl_) != 1) return false;
    // The handshake alone does not apply the pin; this check on host and port does.
    return hv_ssl_verify_fingerprint(fd_, ssl_, host.c_str(), port);
  }
  // Loops because a write may cover only part of the buffer; on error the partial count is
  // returned.
  int WriteAll(const void* bytes, int length) override {
    int done = 0;
    while (done < length) {
      int n = SSL_write(ssl_, static_cast<const uint8_t*>(bytes) + done, length - done);
      if (n <= 0) return done;
      done += n;
    }
    return done;
  }
  int ReadAll(void* buffer, int length) override {
    int done = 0;
    while (done < length) {
      int n = SSL_read(ssl_, static_cast<uint8_t*>(buffer) + done, length - done);
      if (n <= 0) return done;
      done += n;
    }
    return done;
  }
  SSL* Ssl() override { return ssl_; }
  int Fd() override { return fd_; }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

// Same shape as a gateway reply that carries only a result: tag, body length 4, result, all
// big-endian, 12 bytes.
std::vector<uint8_t> LocalReply(uint32_t tag, uint32_t result) {
  std::vector<uint8_t> out(12);
  hv_be32_put(out.data(), tag);
  hv_be32_put(out.data() + 4, 4);
  hv_be32_put(out.data() + 8, result);
  return out;
}

// The whole reply frame, or the local failure frame when it is missing, short or out of bounds.
std::vector<uint8_t> ReadReply(DriverLink& sock, uint32_t tag) {
  // The fixed header is read first to learn the full frame length.
  std::vector<uint8_t> frame(HV_MSG_HEADER_LEN);
  if (sock.ReadAll(frame.data(), static_cast<int>(frame.size())) != 8)
    return LocalReply(tag, HV_ERR_NETWORK);
  // Any size under 12, negative included, cannot hold header plus result and is treated as a
  // network error.
  int64_t size = hv_vpn_reply_frame_size(frame.data(), frame.size());
  if (size < 12) return LocalReply(tag, HV_ERR_NETWORK);
  frame.resize(static_cast<size_t>(size));
  // For example, a size of 20 leaves 12 bytes to read after the 8 already read.
  int rest = static_cast<int>(size - 8);
  if (sock.ReadAll(frame.data() + 8, rest) != rest) return LocalReply(tag, HV_ERR_NETWORK);
  return frame;
}

}  // namespace

// Builds, connects, sends and parses on t; the context keeps the target, peer address, upload and
// final tag for the caller to inspect.
HVDriverReply hv_gateway_driver_send(HVTestTapCtx& t, const char* name, const std::string& json) {
  HVDriverReply reply;
  // A null name keeps the tag already in t.
  if (name != nullptr) t->msgtag = HVVPNMsgContext::GetMsgID(name, std::strlen(name));
  const uint32_t tag = t->msgtag;
  HVVPNMsgContext build(t.get());
  reply.code = build.BuildRequest(json.c_str());
  // A failed build returns with sent still false and the build's own envelope; nothing is
  // connected.
  if (reply.code != 0) {
    reply.envelope = build.Dump();
    return reply;
  }
  // What the engine's connect step stores in the context.
  t.SetTarget(build.vpn_host, build.vpn_port, build.vpn_sni);

  std::unique_ptr<DriverLink> link;
  if ((t->flags & HV_TAP_FLAG_TWOWAY) != 0) {
    auto twoway = std::make_unique<TwoWayLink>();
    // The TLS kind sits in the masked flag bits starting at bit 4.
    const int kind = (t->flags & HV_TAP_FLAG_SSL_KIND_MASK) >> 4;
    if (twoway->Open(build.vpn_host, build.vpn_port, build.vpn_sni, kind, t->timeout_data)) {
      link = std::move(twoway);
    }
  } else {
    auto plain = std::make_unique<SocketLink>(build.vpn_sni);
    if (plain->Open(build.vpn_host, build.vpn_port, t->timeout_conn, t->timeout_data)) {
      link = std::move(plain);
    }
  }
  // This path returns before any parse, so the envelope is a fixed text whose errcode is the
  // decimal form of the network error.
  if (link == nullptr) {
    reply.code = static_cast<int>(HV_ERR_NETWORK);
    reply.envelope = R"({"data": {}, "errcode": "268435455", "errmsg": "Network Error"})";
    return reply;
  }
  DriverLink& sock = *link;
  reply.sent = true;
  // The gateway address as connected, which the engine keeps in the context.
  socklen_t peer_len = sizeof(t->vpn_peer);
  // On failure the stored peer is zeroed rather than left stale.
  if (getpeername(sock.Fd(), &t->vpn_peer.sa, &peer_len) != 0) t->vpn_peer = {};

  // The upload holds the fingerprint text to compare with the live peer certificate; no bytes are
  // written.
  if (tag == HV_MSG_FINGERPRINT_CHECK) {
    std::string fingerprint(reinterpret_cast<const char*>(t->upload), t->upload_len);
    bool match = hv_ssl_fingerprint_match(sock.Ssl(), fingerprint.c_str());
    reply.frame = LocalReply(tag, match ? 0u : uint32_t{HV_ERR_NETWORK});
  } else if (HVVPNMsgContext::IsLocalMsg(tag) && tag != HV_MSG_SESSION_RENEW) {
    reply.frame = LocalReply(tag, HV_ERR_NETWORK);
  } else {
    // The renew request goes out as "sac_auth" and its reply is read as one.
    const uint32_t wire_tag = tag == HV_MSG_SESSION_RENEW ? HV_MSG_SAC_AUTH : tag;
    int len = static_cast<int>(t->upload_len);
    if (sock.WriteAll(t->upload, len) != len) {
      reply.frame = LocalReply(wire_tag, HV_ERR_NETWORK);
    } else {
      reply.frame = ReadReply(sock, wire_tag);
    }
    // Set to the wire tag so that the parse reads a renew reply as a sac_auth reply.
    t->msgtag = wire_tag;
  }
  // The connection is closed before parsing; the parse needs only the frame.
  link.reset();

  // A fresh context parses, so nothing kept from the build affects the result.
  HVVPNMsgContext parse(t.get());
  reply.envelope = parse.ParseResponse(reply.frame.data(), reply.frame.size());
  reply.code = parse.result;
  return reply;
}
