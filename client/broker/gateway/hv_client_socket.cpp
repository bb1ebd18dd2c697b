/*
 * Blocking TCP client sockets to a host and port, most often the core port from HVLibHalvar.
 * hv_connect_with_timeout runs a non-blocking connect and polls for its outcome through
 * WaitConnect. connectExDataTimeoutEnabled uses it on each resolved address in turn, then records
 * the local port and hands non-zero tunnel flags to the core for that port. sendEx, recvEx and
 * recvAll move bytes on the connected descriptor, and pingpong runs one framed HVNetMsg exchange
 * on them. Each failure goes through RecordError or RecordErrno into last_error_, and sockfd_ is
 * -1 whenever no socket is held.
 */
#include "client/broker/gateway/hv_client_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "client/broker/gateway/hv_net_msg.h"
#include "client/broker/gateway/hv_pmsg_reply_reader.h"
#include "client/facade/hv_lib_halvar.h"
#include "client/kits/hv_app_log.h"
#include "core/runtime/hv_endian.h"

namespace {

constexpr const char* kNoServerText = "Could not contact server";

// Waits until fd is ready for the connect's outcome or the time runs out: >0 ready, 0 time-out,
// -1 error (errno set).
int WaitConnect(int fd, int64_t seconds) {
  using Clock = std::chrono::steady_clock;
  // A fixed deadline lets a poll interrupted by a signal resume with only the time left instead of
  // starting over.
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, POLLIN | POLLOUT, 0};
    // poll takes an int of milliseconds, so a longer wait is cut to the int's maximum. Readiness
    // only marks a finished connect, successful or not; the caller reads the outcome from
    // SO_ERROR.
    const int n = poll(&p, 1, left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void CloseFd(int* fd) {
  close(*fd);
  *fd = -1;
}

}  // namespace

int hv_connect_with_timeout(int* fd, const sockaddr* addr, socklen_t addr_len, int64_t seconds) {
  // The old flags are kept so that the socket returns to its former mode once the outcome is
  // known.
  const int saved = fcntl(*fd, F_GETFL, 0);
  if (saved < 0 || fcntl(*fd, F_SETFL, saved | O_NONBLOCK) < 0) return -1;
  if (connect(*fd, addr, addr_len) == 0) {
    fcntl(*fd, F_SETFL, saved);
    return 0;
  }
  // EINPROGRESS is the only error meaning the connect is still under way; any other is the
  // connect's own failure.
  if (errno != EINPROGRESS) return -1;
  const int ready = WaitConnect(*fd, seconds);
  if (ready <= 0) {
    // errno is saved before CloseFd, whose close could overwrite it; a time-out reports ETIMEDOUT.
    const int err = ready == 0 ? ETIMEDOUT : errno;
    CloseFd(fd);
    errno = err;
    return -1;
  }
  int so_error = 0;
  socklen_t len = sizeof(so_error);
  // Once poll reports the socket ready, SO_ERROR holds the connect's result: 0 for a connection,
  // else the error, such as ECONNREFUSED.
  if (getsockopt(*fd, SOL_SOCKET, SO_ERROR, &so_error, &len) < 0) return -1;
  fcntl(*fd, F_SETFL, saved);
  if (so_error != 0) {
    CloseFd(fd);
    errno = so_error;
    return -1;
  }
  return 0;
}

HVClientSocket::HVClientSocket(std::string host, std::string port, uint64_t flags)
    : size_(kReceiveBufferPages * sysconf(_SC_PAGESIZE)),
      flags_(flags),
      host_(std::move(host)),
      port_(std::move(port)) {
  RecordError(0, "");
}

HVClientSocket::~HVClientSocket() {
  closeEx();
}

std::unique_ptr<HVClientSocket> HVClientSocket::socketOfLocalHalvar(uint64_t flags) {
  return std::make_unique<HVClientSocket>(HVLibHalvar::loopbackIP(),
                                          std::to_string(HVLibHalvar::getPort()), flags);
}

void HVClientSocket::RecordError(int64_t code, const char* text) {
  last_error_.domain = kErrorDomain;
  last_error_.code = code;
  // The description always starts with the target, e.g. "[localhost:443] Connection refused".
  last_error_.description = "[" + host_ + ":" + port_ + "] " + (text != nullptr ? text : "");
}

void HVClientSocket::RecordErrno(int err) {
  RecordError(err, strerror(err));
}

void HVClientSocket::Discard() {
  if (sockfd_ >= 0) close(sockfd_);
  sockfd_ = -1;
}

bool HVClientSocket::connectExDataTimeoutEnabled(int64_t seconds, bool data_timeout) {
  timeout_ = seconds;
  addrinfo hints{};
  // AF_UNSPEC lets the resolver return IPv4 and IPv6 addresses alike; they are tried in the order
  // given.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host_.c_str(), port_.c_str(), &hints, &list);
  if (rc != 0) {
    RecordError(rc, gai_strerror(rc));
    return false;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, &freeaddrinfo);
  bool connected = false;
  for (addrinfo* ai = list; ai != nullptr && !connected; ai = ai->ai_next) {
    // Closes the previous address's socket before making a new one. After a failed timed connect
    // hv_connect_with_timeout may already have set sockfd_ to -1, so nothing is closed twice.
    Discard();
    sockfd_ = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (sockfd_ < 0) {
      // A socket that cannot be created ends the whole attempt instead of moving on to the next
      // address.
      RecordErrno(errno);
      return false;
    }
    const int one = 1;
    if (setsockopt(sockfd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0) {
      RecordErrno(errno);
      Discard();
      return false;
    }
    const int rcvbuf = static_cast<int>(size_);
    // With 4096-byte pages the request is 362 × 4096 = 1,482,752 bytes; the system may grant
    // another size and the attempt goes on either way.
    setsockopt(sockfd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    int result;
    if (timeout_ > 0) {
      // Data time-outs are set only after a successful timed connect and only when asked for; a
      // blocking connect never sets them.
      result = hv_connect_with_timeout(&sockfd_, ai->ai_addr, ai->ai_addrlen, timeout_);
      if (result == 0 && data_timeout) setDataTimeout(timeout_);
    } else {
      do {
        result = connect(sockfd_, ai->ai_addr, ai->ai_addrlen);
      } while (result < 0 && errno == EINTR);
    }
    if (result == 0) {
      connected = true;
    } else {
      // Each address's error is recorded, but when none connects it is replaced below by
      // kNoServer.
      RecordErrno(errno);
    }
  }
  if (!connected) {
    // A failed attempt's socket does not count as a connection.
    Discard();
    RecordError(kNoServer, kNoServerText);
    return false;
  }
  // The local port is read first because the tunnel flags are keyed by sockname_.
  updateLocalPort();
  if (flags_ != 0) HVLibHalvar::setTunnelFlagsForPort(flags_, sockname_);
  return true;
}

bool HVClientSocket::setDataTimeout(int64_t seconds) {
  if (sockfd_ < 0) return false;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  // A zero timeval means no time-out, so seconds 0 removes both limits; true needs both options to
  // succeed.
  return setsockopt(sockfd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0 &&
         setsockopt(sockfd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
}

int64_t HVClientSocket::sendEx(const void* bytes, size_t count) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  size_t sent = 0;
  while (sent < count) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE; a short send loops on the
    // rest.
    const ssize_t n = send(sockfd_, p + sent, count - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A send time-out (EAGAIN) is a failure too: the bytes did not go.
      RecordErrno(n < 0 ? errno : EPIPE);
      return -1;
    }
    sent += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(sent);
}

int64_t HVClientSocket::recvEx(void* buffer, size_t limit) {
  for (;;) {
    const ssize_t n = recv(sockfd_, buffer, limit, 0);
    // 0 passes through as the end of the stream; only negative results are errors.
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    RecordErrno(errno);
    return -1;
  }
}

size_t HVClientSocket::recvAll(void* buffer, size_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  while (got < count) {
    const int64_t n = recvEx(p + got, count - got);
    // A short total tells the caller the stream ended or failed; lastError tells which only for a
    // failure.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

bool HVClientSocket::closeEx() {
  if (sockfd_ < 0) return true;
  const linger off{1, 0};
  // Lingering on with a zero time makes close reset the connection and drop unsent data instead of
  // waiting for it.
  setsockopt(sockfd_, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
  shutdown(sockfd_, SHUT_RDWR);
  const int fd = sockfd_;
  // Linux releases the descriptor even when close fails: closing it again could hit another.
  sockfd_ = -1;
  if (close(fd) != 0) {
    const int err = errno;
    HVLog(2, "[trace][vpncli]close() failed: [%d]%s", err, strerror(err));
    return false;
  }
  return true;
}

void HVClientSocket::shutdownEx() {
  if (sockfd_ < 0) return;
  shutdown(sockfd_, SHUT_RDWR);
  Discard();
}

bool HVClientSocket::setNonBlocking(bool on) {
  const int flags = fcntl(sockfd_, F_GETFL, 0);
  if (flags < 0) {
    const int err = errno;
    syslog(LOG_INFO, "[info ]setNonBlocking fcntl-get failed: [%d]%s", err, strerror(err));
    HVLog(2, "[info ][vpncli]setNonBlocking fcntl-get failed: [%d]%s", err, strerror(err));
    return false;
  }
  if (fcntl(sockfd_, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) < 0) {
    const int err = errno;
    syslog(LOG_INFO, "[info ]setNonBlocking fcntl-set failed: [%d]%s", err, strerror(err));
    HVLog(2, "[info ][vpncli]setNonBlocking fcntl-set failed: [%d]%s", err, strerror(err));
    return false;
  }
  return true;
}

void HVClientSocket::updateLocalPort() {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  // On failure, or for a family other than IPv4 and IPv6, sockname_ keeps its old value.
  if (sockfd_ < 0 || getsockname(sockfd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  if (addr.ss_family == AF_INET) {
    sockname_ = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    sockname_ = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }
}

void HVClientSocket::updateLoopbackPort() {
  // Only the port changes; the socket needs a new connect to reach it.
  port_ = std::to_string(HVLibHalvar::getPort());
}

int64_t HVClientSocket::pingpong(HVNetMsg& msg) {
  constexpr int64_t kFailure = HVPmsgReplyReader::kFailure;
  // A message never built has length 0 and is not sent.
  if (msg.length() == 0 ||
      sendEx(msg.bytes(), msg.length()) != static_cast<int64_t>(msg.length())) {
    return kFailure;
  }
  uint8_t head[12];
  if (recvAll(head, sizeof(head)) != sizeof(head)) return kFailure;
  const uint32_t result = hv_be32_get(head + 8);
  // A non-zero result word is returned as it is, and the body is not read.
  if (result != 0) return result;
  uint8_t* body = msg.resetWithHead(head);
  if (body == nullptr) return kFailure;
  // L counts the result word already read, so L - 4 body bytes remain; resetWithHead has checked L
  // >= 4. For L = 20, 16 bytes fill bytes 8 to 23 of a buffer of at least 24.
  const size_t want = hv_be32_get(head + 4) - 4;
  if (recvAll(body, want) != want) return kFailure;
  return 0;
}
