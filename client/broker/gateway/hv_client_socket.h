#pragma once
// A blocking TCP client, mostly for the core port: connect with a time-out, whole sends and
// receives under optional time-outs, and errors kept as HVError values (domain
// "HVClientSocket", the code, "[host:port] text").
//
// One owner, one thread at a time. Sends never raise SIGPIPE.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "client/broker/gateway/hv_error.h"

class HVNetMsg;

// Connects fd to addr, waiting at most seconds. 0 on success (fd back in its old mode); -1 with
// errno on failure. On a time-out (errno ETIMEDOUT) or a refused connection it closes the socket
// and sets *fd to -1, so that the caller never closes it twice.
int hv_connect_with_timeout(int* fd, const sockaddr* addr, socklen_t addr_len, int64_t seconds);

class HVClientSocket {
 public:
  static constexpr const char* kErrorDomain = "HVClientSocket";
  // Code of the error when no address could be connected.
  static constexpr int64_t kNoServer = 1;
  // Pages of receive buffer asked of the system.
  static constexpr long kReceiveBufferPages = 362;

  HVClientSocket(std::string host, std::string port, uint64_t flags);
  // Closes the socket.
  ~HVClientSocket();
  HVClientSocket(const HVClientSocket&) = delete;
  HVClientSocket& operator=(const HVClientSocket&) = delete;

  // A socket to the core port (HVLibHalvar's loopbackIP and getPort) with the given tunnel flags.
  static std::unique_ptr<HVClientSocket> socketOfLocalHalvar(uint64_t flags);

  bool connectEx(int64_t seconds) { return connectExDataTimeoutEnabled(seconds, false); }
  // Resolves host and port and connects to the first address that answers: with the time-out
  // when seconds > 0 (and, with data_timeout, send and receive time-outs of as many seconds),
  // else a plain blocking connect. On success the local port is read and non-zero flags go to
  // the core for that port. False with lastError set: the resolver's error, a socket error, or
  // code 1 "Could not contact server" when no address connected.
  bool connectExDataTimeoutEnabled(int64_t seconds, bool data_timeout);
  // A 5-second connect.
  bool openTunnel() { return connectEx(5); }
  // Send and receive time-outs of seconds (0: none); false when the system refuses.
  bool setDataTimeout(int64_t seconds);

  // Sends all count bytes: count, or -1 with lastError set (a time-out included).
  int64_t sendEx(const void* bytes, size_t count);
  // One receive of at most limit bytes: the count, 0 at the end of the stream, -1 with
  // lastError set on an error or a time-out.
  int64_t recvEx(void* buffer, size_t limit);
  // Receives exactly count bytes unless the stream ends or fails first: the bytes received.
  size_t recvAll(void* buffer, size_t count);
  // Resets the connection (no lingering) and closes it; true when closed or when there was no
  // socket. A failed close is logged and returns false; the descriptor is forgotten either way
  // (the system has released it).
  bool closeEx();
  // Shuts both directions down and closes the socket.
  void shutdownEx();
  bool setNonBlocking(bool on);
  bool isConnected() const { return sockfd_ >= 0; }
  void updateLocalPort();
  // The core port again, from HVLibHalvar::getPort.
  void updateLoopbackPort();

  // Sends the message's frame and reads the reply into it: 0 with the body in place, the
  // reply's result word when it is not 0, or 0x0FFFFFFF when the exchange fails.
  int64_t pingpong(HVNetMsg& msg);

  int sockfd() const { return sockfd_; }
  uint16_t sockname() const { return sockname_; }
  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }
  const HVError& lastError() const { return last_error_; }
  int64_t timeout() const { return timeout_; }
  int64_t size() const { return size_; }
  uint64_t flags() const { return flags_; }

 private:
  void RecordError(int64_t code, const char* text);
  void RecordErrno(int err);
  // Closes the socket without lingering or logging (a failed attempt).
  void Discard();

  int64_t timeout_ = 0;
  int64_t size_ = 0;
  uint64_t flags_ = 0;
  uint16_t sockname_ = 0;
  int sockfd_ = -1;
  std::string host_;
  std::string port_;
  HVError last_error_;
};
