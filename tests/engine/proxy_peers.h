#pragma once
// Destinations for the proxy tests: a program that tells its port on its first lines (the
// recording web server tests/engine/clients/http_peer.py, python3 -m http.server, openssl
// s_server), an echo server of our own, and a self-signed certificate for 127.0.0.1.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/hv_json.h"

namespace hvtest {

// A program left running until the object goes; its port is read from what it prints first
// ("PORT n", "ACCEPT host:n" or "... port n ...").
class PortPeer {
 public:
  explicit PortPeer(const std::vector<std::string>& args);
  ~PortPeer();
  PortPeer(const PortPeer&) = delete;
  PortPeer& operator=(const PortPeer&) = delete;
  uint16_t Port() const { return port_; }
  const std::string& Banner() const { return banner_; }
  pid_t Pid() const { return pid_; }
  // Reads what the program prints after the banner was read until `count` lines of it hold
  // `needle`, or timeout_ms pass; true when they came. Reading also keeps a chatty program from
  // blocking on a full pipe.
  bool WaitForLines(const std::string& needle, size_t count, int timeout_ms);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  uint16_t port_ = 0;
  std::string banner_;
  std::string output_;  // printed after the banner was read
};

// http_peer.py with its own record file (optionally over TLS with cert and key, and serving the
// files of a folder).
class HttpPeer {
 public:
  explicit HttpPeer(const std::string& cert = "", const std::string& key = "",
                    const std::string& serve = "");
  ~HttpPeer();
  uint16_t Port() const { return peer_ ? peer_->Port() : 0; }
  // Every request so far.
  std::vector<HVJSON> Records() const;
  // The value of a header of a record ("" when absent), and whether it is there.
  static std::string Header(const HVJSON& record, const std::string& name, bool* present = nullptr);

 private:
  std::string dir_;
  std::unique_ptr<PortPeer> peer_;
};

// Echoes every connection's bytes back until the client closes its side.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// A self-signed certificate and key for 127.0.0.1 (made once per process); paths.
struct SelfSigned {
  std::string cert;
  std::string key;
  std::string fingerprint;  // SHA-1 as the openssl command line prints it
};
const SelfSigned& LoopbackCertificate();

// Bytes 0..n-1 of the pattern i % 251 (what http_peer.py serves at /bytes/n).
std::string PeerPattern(size_t n);

}  // namespace hvtest
