#pragma once
// Blocking TLS client socket on an OpenSSL BIO chain, with server name indication and the peer
// check of the fingerprint store (a pin when one applies, else chain and host name).

#include <openssl/bio.h>

#include <string>

#include "core/net/hv_net_socket.h"

class HVNetSocketSSL : public HVNetSocketBase {
 public:
  // The name to send as server name indication (at most 127 characters); null or empty sends
  // the host given to Open.
  explicit HVNetSocketSSL(const char* sni_host = nullptr);
  ~HVNetSocketSSL() override;

  // Connects within timeout seconds (<= 0.01: the process-wide default), handshakes within the
  // data time-out and checks the peer; reads and writes then wait at most the data time-out.
  bool Open(const char* host, uint16_t port, float timeout) override;
  void Close() override;
  int Write(const void* bytes, int length) override;
  int Read(void* buffer, int size) override;
  bool IsValid() override { return bio_ != nullptr; }

  // The descriptor of the connection, or -1.
  HV_SOCKET Fd() const;
  // The TLS connection, or null.
  SSL* Ssl() const;
  // Why the last Open refused the server, in full (last error keeps 127 characters); it
  // carries the certificate's SHA-1 fingerprint so that the user can pin it. Empty otherwise.
  const std::string& PeerRefusal() const { return peer_refusal_; }

 private:
  BIO* bio_ = nullptr;
  char sni_host_[128] = {};
  std::string peer_refusal_;
};
