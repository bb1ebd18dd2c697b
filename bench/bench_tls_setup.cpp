// bench-link: hv_core_net_ssl OpenSSL::SSL
// CPU time (user + system) that a fresh process spends to open one TLS client connection: ours
// (HVNetSocketSSL, which builds the client context, loads the CA store and checks the peer)
// beside a plain OpenSSL client that does the same (context, CA store, handshake, chain check).
// Each run is a new process; the runs of the two alternate, and the medians count. The server
// is a thread of this program with a self-signed certificate.
// Usage: bench_tls_setup [runs]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/net/ssl/hv_net_socket_ssl.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_settings.h"
#include "core/security/hv_ssl_context.h"
#include "tests/net/socket_tcp_test_util.h"

extern char** environ;

namespace {

// One connection the way a plain OpenSSL client opens it.
int PeerClient(uint16_t port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return 1;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  const bool ok = SSL_connect(ssl) == 1 && SSL_get_peer_certificate(ssl) != nullptr;
  SSL_get_verify_result(ssl);  // the chain verdict, as a real client reads it
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  return ok ? 0 : 1;
}

int Discard(const char*) {
  return 0;
}

int OurClient(uint16_t port) {
  // As in the application, console lines are dropped.
  g_hv_log_callback = &Discard;
  // The test server's certificate is its own: the chain verdict is read but not enforced.
  HVSettings::SetBool(kHVSettingSSLVerifyPeer, false);
  HVNetSocketSSL socket("localhost");
  return socket.Open("127.0.0.1", port, 5) ? 0 : 1;
}

// A TLS server thread that completes handshakes until stopped.
class Server {
 public:
  Server() {
    ctx_ = SSL_CTX_new(TLS_server_method());
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Server() {
    stop_ = true;
    shutdown(listener_.fd, SHUT_RDWR);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return listener_.port; }

 private:
  void Serve() {
    while (!stop_) {
      const int c = listener_.Accept();
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      SSL_accept(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      close(c);
    }
  }
  SSL_CTX* ctx_ = nullptr;
  hvtest::Listener listener_{false, 16};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// CPU seconds of one child run, or -1 when it failed.
double RunChild(const char* self, const char* kind, uint16_t port) {
  const std::string port_text = std::to_string(port);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("--child"), const_cast<char*>(kind),
                  const_cast<char*>(port_text.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--child") == 0) {
    const auto port = static_cast<uint16_t>(atoi(argv[3]));
    return strcmp(argv[2], "ours") == 0 ? OurClient(port) : PeerClient(port);
  }
  signal(SIGPIPE, SIG_IGN);
  const int runs = argc > 1 && argv[1][0] != '-' ? std::max(1, atoi(argv[1])) : 15;
  Server server;
  std::vector<double> ours, peer;
  for (int i = 0; i < runs; ++i) {
    const double o = RunChild(argv[0], "ours", server.port());
    const double p = RunChild(argv[0], "peer", server.port());
    if (o < 0 || p < 0) {
      fprintf(stderr, "a client run failed\n");
      return 1;
    }
    ours.push_back(o);
    peer.push_back(p);
  }
  const double mo = Median(ours);
  const double mp = Median(peer);
  printf("TLS client set-up, CPU per process (median of %d interleaved runs):\n", runs);
  printf("  ours  %.4f s\n  peer  %.4f s\n  ours / peer %.2fx (goal: at most 2x)\n", mo, mp,
         mp > 0 ? mo / mp : 0.0);
  return 0;
}
