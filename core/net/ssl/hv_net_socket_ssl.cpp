/*
 * Implements the TLS client socket on a two-level OpenSSL BIO chain: an SSL BIO on top of a
 * descriptor BIO that owns a TCP socket connected here rather than by OpenSSL. Open resolves the
 * host, connects within the connect time-out and runs the handshake non-blocking under the data
 * time-out. It then puts the descriptor back to blocking with I/O time-outs and checks the peer
 * against the fingerprint store. Read and Write go through the chain and turn a retry condition
 * into an ETIMEDOUT error text. Close frees the whole chain, which also closes the descriptor;
 * after that Fd gives -1 and Ssl gives null.
 */
#include "core/net/ssl/hv_net_socket_ssl.h"

#include <netinet/in.h>
#include <poll.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/net/hv_net_addr.h"
#include "core/net/hv_net_dns.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_system.h"
#include "core/security/hv_ssl_context.h"

namespace {

// OpenSSL's text of the first queued error (of the next one when the first is 0).
std::string SslErrText() {
  // Each call takes an error off the thread's queue, so later calls see later errors.
  unsigned long e = ERR_get_error();
  if (e == 0) e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

}  // namespace

HVNetSocketSSL::HVNetSocketSSL(const char* sni_host) {
  // Cut to fit the 128-byte buffer; null stores the empty name, which Open replaces with its host.
  snprintf(sni_host_, sizeof(sni_host_), "%s", sni_host != nullptr ? sni_host : "");
}

HVNetSocketSSL::~HVNetSocketSSL() {
  Close();
}

void HVNetSocketSSL::Close() {
  // BIO_free_all frees the SSL BIO and the descriptor BIO below it, and that one was made with
  // BIO_CLOSE, so the descriptor closes too; a second call finds bio_ null and does nothing.
  if (bio_ != nullptr) BIO_free_all(bio_);
  bio_ = nullptr;
}

int HVNetSocketSSL::Write(const void* bytes, int length) {
  if (bio_ == nullptr) return -1;
  const int n = BIO_write(bio_, bytes, length);
  // With the I/O time-out set on the descriptor, a retry condition after a blocking write means
  // the time ran out; the zero or negative count is still returned.
  if (n <= 0 && BIO_should_retry(bio_)) SetError(HVSystem::ErrorText(ETIMEDOUT));
  return n;
}

int HVNetSocketSSL::Read(void* buffer, int size) {
  if (bio_ == nullptr) return -1;
  const int n = BIO_read(bio_, buffer, size);
  // A read whose time ran out: the socket says it would block.
  if (n <= 0 && BIO_should_retry(bio_)) SetError(HVSystem::ErrorText(ETIMEDOUT));
  return n;
}

HV_SOCKET HVNetSocketSSL::Fd() const {
  if (bio_ == nullptr) return -1;
  int fd = -1;
  BIO_get_fd(bio_, &fd);
  return fd;
}

SSL* HVNetSocketSSL::Ssl() const {
  SSL* ssl = nullptr;
  if (bio_ != nullptr) BIO_get_ssl(bio_, &ssl);
  return ssl;
}

namespace {

// Runs the TLS handshake on a non-blocking descriptor until it is done or the time is up.
// 1 done, 0 out of time, -1 failed.
int HandshakeWithin(BIO* bio, int fd, float seconds) {
  // Example: 2.5 s gives a 2500 ms deadline on the monotonic clock, so changes of wall time do not
  // move it.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0f));
  for (;;) {
    if (BIO_do_handshake(bio) > 0) return 1;
    // A failure that is not a retry means the handshake itself failed.
    if (!BIO_should_retry(bio)) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return 0;
    // OpenSSL says whether it waits to send or to receive, and poll waits on that direction for at
    // most the time left; a poll time-out or EINTR just goes round again, and the next pass finds
    // the deadline passed.
    pollfd pfd{fd, static_cast<short>(BIO_should_write(bio) ? POLLOUT : POLLIN), 0};
    const int rc = poll(&pfd, 1, static_cast<int>(left));
    if (rc < 0 && errno != EINTR) return -1;
  }
}

}  // namespace

bool HVNetSocketSSL::Open(const char* host, uint16_t port, float timeout) {
  // A write to a peer that has closed would otherwise end the process with SIGPIPE; this changes
  // the disposition for the whole process.
  signal(SIGPIPE, SIG_IGN);
  HVElapsedLogger log(HV_LOG_TAG_DEV, "[net][ssl][%s_%d]", host, port);
  // Reopening drops any earlier connection and clears the last error and refusal text.
  Close();
  last_error_[0] = '\0';
  peer_refusal_.clear();
  // Every failure logs, records the text and frees whatever chain exists, so after a false return
  // IsValid is false.
  auto fail = [&](const std::string& text) {
    log.Info("%s", text.c_str());
    SetError(text.c_str());
    Close();
    return false;
  };
  HVSSLCtxPtr ctx = hv_ssl_client_ctx(0);
  if (!ctx) return fail("no TLS client context");
  if (host == nullptr) return fail("no host");

  // Our own connect, so that it and the handshake wait no longer than their time-outs.
  sockaddr_storage ss{};
  const int len = HVNetDNS::GetAddressByName(reinterpret_cast<sockaddr*>(&ss), host, port,
                                             SOCK_STREAM, AF_UNSPEC);
  // Lengths under 16, negative error results included, count as a failed lookup.
  if (len < 16) return fail(std::string(" resolve name failed:") + HVSystem::ErrorText(0));
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail(std::string(" socket() failed: ") + HVSystem::ErrorText(0));
  // Time-outs of 0.01 s or less, zero and negatives included, fall back to the default.
  const float connect_limit = timeout > 0.01f ? timeout : DefaultConnectTimeout();
  const int err =
      HVNetSocketTCP::ConnectTimeout(fd, &ss, static_cast<unsigned>(len), connect_limit);
  if (err != 0) {
    close(fd);
    return fail(std::string(" connect() failed: ") + HVSystem::ErrorText(err));
  }
  // From here the descriptor BIO owns fd; each failure before bio_ is set frees it or closes fd by
  // hand exactly once.
  BIO* sock = BIO_new_fd(fd, BIO_CLOSE);
  if (sock == nullptr) {
    close(fd);
    return fail("BIO_new_fd failed: " + SslErrText());
  }
  BIO* ssl_bio = BIO_new_ssl(ctx.get(), 1);
  if (ssl_bio == nullptr) {
    BIO_free(sock);
    return fail("BIO_new_ssl failed: " + SslErrText());
  }
  if (BIO_push(ssl_bio, sock) == nullptr) {
    BIO_free(ssl_bio);
    BIO_free(sock);
    return fail("[net][ssl] BIO_push() failed: " + SslErrText());
  }
  // From now on, fail's Close frees the whole chain and with it the descriptor.
  bio_ = ssl_bio;

  SSL* ssl = Ssl();
  if (ssl == nullptr) return fail("BIO_get_ssl failed: " + SslErrText());
  const char* sni = sni_host_[0] != '\0' ? sni_host_ : host;
  // Server name indication is sent only for names: hv_ip_pton returning 0 means the text is no IP
  // literal. A failure here is only traced, and the handshake goes on.
  if (hv_ip_pton(sni, nullptr) == 0 && SSL_set_tlsext_host_name(ssl, sni) != 1) {
    log.Trace("SSL_set_tlsext_host_name('%s') error: %s", sni, SslErrText().c_str());
  }
  // Blocking reads and writes then return data or an error instead of a retry after non-data TLS
  // records.
  SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY);
  const float data_limit = DataTimeout();
  // Non-blocking only for the handshake so HandshakeWithin can bound it; blocking again before
  // SetIoTimeout, so later reads and writes wait at most the data time-out.
  SetNonBlocking(fd, true);
  const int shaken = HandshakeWithin(bio_, fd, data_limit);
  SetNonBlocking(fd, false);
  if (shaken == 0) {
    char text[96];
    snprintf(text, sizeof(text), "BIO_do_connect() failed: handshake timed out after %.3g s",
             static_cast<double>(data_limit));
    return fail(text);
  }
  if (shaken < 0) return fail("BIO_do_connect() failed: " + SslErrText());
  SetIoTimeout(fd, data_limit);

  std::string why;
  // The peer check needs the finished handshake; its full reason stays in peer_refusal_, because
  // the error text may be cut.
  if (!hv_ssl_verify_fingerprint(fd, ssl, host, port, &why)) {
    peer_refusal_ = why;
    return fail("Check SSL fingerprint failed: " + why);
  }
  HVNetSocketBase::SetNoSigPipe(fd);
  return true;
}
