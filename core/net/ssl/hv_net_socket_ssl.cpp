#include "core/net/ssl/hv_net_socket_ssl.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/net/hv_net_addr.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_system.h"
#include "core/security/hv_ssl_context.h"

namespace {

// OpenSSL's text of the first queued error (of the next one when the first is 0).
std::string SslErrText() {
  unsigned long e = ERR_get_error();
  if (e == 0) e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

}  // namespace

HVNetSocketSSL::HVNetSocketSSL(const char* sni_host) {
  snprintf(sni_host_, sizeof(sni_host_), "%s", sni_host != nullptr ? sni_host : "");
}

HVNetSocketSSL::~HVNetSocketSSL() {
  Close();
}

void HVNetSocketSSL::Close() {
  if (bio_ != nullptr) BIO_free_all(bio_);
  bio_ = nullptr;
}

int HVNetSocketSSL::Write(const void* bytes, int length) {
  return bio_ != nullptr ? BIO_write(bio_, bytes, length) : -1;
}

int HVNetSocketSSL::Read(void* buffer, int size) {
  return bio_ != nullptr ? BIO_read(bio_, buffer, size) : -1;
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

bool HVNetSocketSSL::Open(const char* host, uint16_t port, float) {
  signal(SIGPIPE, SIG_IGN);
  HVElapsedLogger log(HV_LOG_TAG_DEV, "[net][ssl][%s_%d]", host, port);
  Close();
  last_error_[0] = '\0';
  peer_refusal_.clear();
  auto fail = [&](const std::string& text) {
    log.Info("%s", text.c_str());
    SetError(text.c_str());
    Close();
    return false;
  };
  HVSSLCtxPtr ctx = hv_ssl_client_ctx(0);
  if (!ctx) return fail("no TLS client context");

  // The whole host is used: a long name must reach its own host.
  std::string conn_text;
  sockaddr_in6 sa6{};
  if (hv_sockaddr_pton(host, &sa6) == AF_INET6) {
    conn_text = std::string("[") + host + "]";
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return fail(std::string(" socket(AF_INET6) failed: ") + HVSystem::ErrorText(0));
    sa6.sin6_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa6), sizeof(sa6)) != 0) {
      std::string text = std::string(" connect() ipv6 failed: ") + HVSystem::ErrorText(0);
      close(fd);
      return fail(text);
    }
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
    bio_ = ssl_bio;
  } else {
    conn_text = host;
    bio_ = BIO_new_ssl_connect(ctx.get());
    if (bio_ == nullptr) return fail("[net][ssl] BIO_new_ssl_connect() failed: " + SslErrText());
    BIO_set_conn_hostname(bio_, conn_text.c_str());
    BIO_set_conn_port(bio_, std::to_string(port).c_str());
  }

  SSL* ssl = Ssl();
  if (ssl == nullptr) return fail("BIO_get_ssl failed: " + SslErrText());
  const char* sni = sni_host_[0] != '\0' ? sni_host_ : host;
  if (hv_ip_pton(sni, nullptr) == 0 && SSL_set_tlsext_host_name(ssl, sni) != 1) {
    log.Trace("SSL_set_tlsext_host_name('%s') error: %s", sni, SslErrText().c_str());
  }
  SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY);
  if (BIO_do_connect(bio_) <= 0) return fail("BIO_do_connect() failed: " + SslErrText());

  HV_SOCKET fd = Fd();
  std::string why;
  if (!hv_ssl_verify_fingerprint(fd, ssl, host, port, &why)) {
    peer_refusal_ = why;
    return fail("Check SSL fingerprint failed: " + why);
  }
  HVNetSocketBase::SetNoSigPipe(fd);
  return true;
}
