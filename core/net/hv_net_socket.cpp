/*
 * Implements the blocking client sockets: loop helpers and descriptor utilities on the base class,
 * plain TCP with a polled connect time-out, and a one-shot HTTP CONNECT tunnel. Open resolves the
 * host, creates the socket, applies keep-alive if asked, connects through ConnectTimeout and then
 * bounds every later send and receive with SetIoTimeout, so Write and Read fail with an error
 * rather than block past the data time-out. Write and Read retry on EINTR and copy an error text
 * into last_error_ on failure, which LastError exposes. ConnectViaProxy drives a non-owning
 * HVNetSocketTCP and hands its raw descriptor to the caller.
 */
#include "core/net/hv_net_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>

#include "core/net/hv_net_addr.h"
#include "core/net/hv_net_dns.h"
#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_settings.h"
#include "core/runtime/hv_system.h"

namespace {

// The copy is bounded to 128 bytes, the size of last_error_, so longer texts are truncated; a null
// text gives an empty string.
void CopyError(char* dst, const char* text) {
  snprintf(dst, 128, "%s", text != nullptr ? text : "");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// HVNetSocketBase

int HVNetSocketBase::WriteAll(const void* bytes, int length) {
  // A 0 result ends the loop so a peer that accepts nothing cannot spin it; e.g. length 100 with
  // writes of 60 and then 0 returns 60.
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  int sent = 0;
  while (sent < length) {
    int n = Write(p + sent, length - sent);
    if (n < 0) return n;
    if (n == 0) break;
    sent += n;
  }
  return sent;
}

// A 0 (peer closed) or negative Read both stop the loop, so the result is never negative; the
// caller only sees fewer bytes than asked.
int HVNetSocketBase::ReadAll(void* buffer, int length) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  int got = 0;
  while (got < length) {
    int n = Read(p + got, length - got);
    if (n < 1) break;
    got += n;
  }
  return got;
}

void HVNetSocketBase::SetError(const char* text) {
  CopyError(last_error_, text);
}

// A positive per-socket value wins; otherwise the setting, which defaults to kHVNetDataTimeout and
// falls back to it when not positive.
float HVNetSocketBase::DataTimeout() const {
  if (data_timeout_ > 0) return data_timeout_;
  const double seconds = HVSettings::GetNumber(kHVSettingNetDataTimeout, kHVNetDataTimeout);
  return seconds > 0 ? static_cast<float>(seconds) : kHVNetDataTimeout;
}

// Values at or below 0.01 s count as unset, the same threshold Open and ConnectTimeout use for "no
// time-out given".
float HVNetSocketBase::DefaultConnectTimeout() {
  const double seconds = HVSettings::GetNumber(kHVSettingNetConnectTimeout, kHVNetConnectTimeout);
  return seconds > 0.01 ? static_cast<float>(seconds) : kHVNetConnectTimeout;
}

void HVNetSocketBase::SetIoTimeout(HV_SOCKET fd, float seconds) {
  if (fd <= 0 || seconds <= 0) return;
  timeval tv;
  // Splits seconds into whole and micro parts, e.g. 2.5 gives 2 s and 500000 µs.
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<float>(tv.tv_sec)) * 1e6f);
  // An all-zero timeval would mean no time-out at all, so a tiny positive value is raised to 1 ms
  // instead.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

void HVNetSocketBase::SetNoSigPipe(HV_SOCKET fd) {
  if (fd <= 0) return;
  // Linux has no per-socket switch; ignoring the signal for the process has the same effect
  // for every socket, and our own sends add MSG_NOSIGNAL as well.
  static std::once_flag once;
  // call_once makes the process-wide signal change happen once, from whichever thread gets there
  // first, however many sockets call this.
  std::call_once(once, [] {
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV,
                 "[net][tcp] Ignored the signal pipe, invoked signal(SIGPIPE) failed: %s",
                 HVSystem::ErrorText(0));
    }
  });
}

void HVNetSocketBase::CloseSocket(HV_SOCKET fd) {
  if (fd > 0) close(fd);
}

uint16_t HVNetSocketBase::GetLocalPort(HV_SOCKET fd) {
  if (fd <= 0) return 0;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  HV_PEER_ADDR peer;
  hv_sockaddr_to_peer(reinterpret_cast<sockaddr*>(&ss), &peer);
  return peer.port;
}

uint16_t HVNetSocketBase::GetPeerPort(HV_SOCKET fd) {
  if (fd <= 0) return 0;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  HV_PEER_ADDR peer;
  hv_sockaddr_to_peer(reinterpret_cast<sockaddr*>(&ss), &peer);
  return peer.port;
}

void HVNetSocketBase::SetNonBlocking(HV_SOCKET fd, bool on) {
  if (fd < 1) return;
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  fcntl(fd, F_SETFL, flags);
}

// ---------------------------------------------------------------------------------------------
// HVNetSocketTCP

HVNetSocketTCP::HVNetSocketTCP(HV_SOCKET fd, bool owns_fd, bool keep_alive)
    : fd_(fd), owns_fd_(owns_fd), keep_alive_(keep_alive) {
  // A wrapped, already connected descriptor gets its read and write bounds here; for -1
  // SetIoTimeout does nothing and Open sets them after connecting.
  SetIoTimeout(fd_, DataTimeout());
}

HVNetSocketTCP::~HVNetSocketTCP() {
  if (owns_fd_ && fd_ > 0) close(fd_);
}

void HVNetSocketTCP::Close() {
  if (fd_ > 0) close(fd_);
  fd_ = -1;
  // Resetting the cached port makes GetLocalPort query the next connection afresh.
  local_port_ = 0;
}

namespace {

// The error text of a failed send or receive; one that ran out of time says so.
const char* IoErrorText() {
  // A blocking socket whose SO_RCVTIMEO or SO_SNDTIMEO expires fails with EAGAIN/EWOULDBLOCK, so
  // that case is reported as ETIMEDOUT; every other error passes 0.
  return HVSystem::ErrorText(errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : 0);
}

}  // namespace

int HVNetSocketTCP::Write(const void* bytes, int length) {
  int n;
  do {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE; an
    // EINTR interruption restarts the send.
    n = static_cast<int>(send(fd_, bytes, static_cast<size_t>(length), MSG_NOSIGNAL));
  } while (n < 0 && errno == EINTR);
  if (n < 0) CopyError(last_error_, IoErrorText());
  return n;
}

int HVNetSocketTCP::Read(void* buffer, int size) {
  int n;
  do {
    n = static_cast<int>(recv(fd_, buffer, static_cast<size_t>(size), 0));
  } while (n < 0 && errno == EINTR);
  // A 0 result (orderly close by the peer) also records an error text, so LastError is set after
  // any Read that returns less than 1.
  if (n <= 0) CopyError(last_error_, n < 0 ? IoErrorText() : HVSystem::ErrorText(0));
  return n;
}

uint16_t HVNetSocketTCP::GetLocalPort() {
  // Cached after the first successful lookup; a failed lookup leaves 0 and is retried on the next
  // call.
  if (local_port_ == 0) local_port_ = HVNetSocketBase::GetLocalPort(fd_);
  return local_port_;
}

void HVNetSocketTCP::KeepAlive(HV_SOCKET fd, int, int) {
  if (fd < 1) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV,
               "[conn] Enable KeepAlive for FD[%d] failed: Not a validate socket", fd);
    return;
  }
  const char* fn = hv_pretty_func_name(__PRETTY_FUNCTION__);
  struct Option {
    int level;
    int name;
    int value;
    const char* text;
  };
  // A dead peer is noticed after about 10 + 4 * 2 s of silence; unacknowledged data drops the
  // connection after 5 s.
  static const Option kOptions[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1, "%s setsockopt(SOL_SOCKET, SO_KEEPALIVE, %d) failed: %s"},
      {IPPROTO_TCP, TCP_KEEPCNT, 4, "%s setsockopt(IPPROTO_TCP, TCP_KEEPCNT, %d) failed: %s"},
      {IPPROTO_TCP, TCP_KEEPIDLE, 10, "%s setsockopt(IPPROTO_TCP, TCP_KEEPIDLE, %d) failed: %s"},
      {IPPROTO_TCP, TCP_KEEPINTVL, 2, "%s setsockopt(IPPROTO_TCP, TCP_KEEPINTVL, %d) failed: %s"},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, 5000,
       "%s setsockopt(IPPROTO_TCP, TCP_USER_TIMEOUT, %d) failed: %s"},
      {IPPROTO_TCP, TCP_NODELAY, 1, "%s setsockopt(IPPROTO_TCP, TCP_NODELAY, %d) failed: %s"},
  };
  // Each option is tried independently: a failure is only logged and the remaining options are
  // still applied.
  for (const auto& o : kOptions) {
    if (setsockopt(fd, o.level, o.name, &o.value, sizeof(o.value)) != 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      // The format comes from the table, hence the suppressed warning; each format takes the
      // function name, the value and the error text.
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, o.text, fn, o.value, HVSystem::ErrorText(0));
#pragma GCC diagnostic pop
    }
  }
}

int HVNetSocketTCP::ConnectTimeout(HV_SOCKET fd, const void* addr, unsigned addr_len,
                                   float timeout) {
  const sockaddr* sa = static_cast<const sockaddr*>(addr);
  // With no real time-out the connect runs in the descriptor's current mode; EINPROGRESS counts as
  // success here, which only a non-blocking descriptor returns.
  if (timeout <= 0.01f) {
    if (connect(fd, sa, addr_len) == 0 || errno == EINPROGRESS) return 0;
    return errno != 0 ? errno : ENOTCONN;
  }
  // Non-blocking, so connect returns EINPROGRESS at once and poll bounds the wait.
  SetNonBlocking(fd, true);
  if (connect(fd, sa, addr_len) != 0) {
    if (errno != EINPROGRESS) {
      int err = errno != 0 ? errno : ENOTCONN;
      SetNonBlocking(fd, false);
      return err;
    }
    // poll rather than select: a descriptor above FD_SETSIZE must not overrun an fd_set.
    pollfd pfd{fd, POLLIN | POLLOUT, 0};
    // E.g. 2.5 s becomes 2500 ms; an EINTR restarts poll with the full time-out again.
    int mills = static_cast<int>(timeout * 1000.0f);
    int rc;
    do {
      rc = poll(&pfd, 1, mills);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
      errno = ETIMEDOUT;
      return ETIMEDOUT;
    }
    if (rc < 0) return errno != 0 ? errno : -1;
    // Readiness alone does not mean success: SO_ERROR holds the outcome of the asynchronous
    // connect, such as ECONNREFUSED.
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return ENOTCONN;
    if (soerr != 0) {
      errno = soerr;
      return soerr;
    }
  }
  // Reached on an immediate or polled success; blocking mode is restored so the later SO_RCVTIMEO
  // and SO_SNDTIMEO bounds govern reads and writes.
  SetNonBlocking(fd, false);
  return 0;
}

bool HVNetSocketTCP::Open(const char* host, uint16_t port, float timeout) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "HVNetSocketTCP::Open() %s_%d, timeouts=%f", host, port,
             static_cast<double>(timeout));
  // Any earlier connection is closed first, so Open can reconnect an existing object.
  Close();
  sockaddr_storage ss{};
  int len = HVNetDNS::GetAddressByName(reinterpret_cast<sockaddr*>(&ss), host, port, SOCK_STREAM,
                                       AF_UNSPEC);
  // A result below 16 bytes, the size of a sockaddr_in, is treated as a failed resolution.
  if (len < 16) {
    CopyError(last_error_, HVSystem::ErrorText(0));
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[tcp]Connecting to %s_%d resolve name failed: %s",
               host, port, last_error_);
    return false;
  }
  // SOCK_CLOEXEC keeps the descriptor from being inherited across exec.
  HV_SOCKET fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd <= 0) {
    CopyError(last_error_, HVSystem::ErrorText(0));
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[tcp]Connecting to %s_%d create socket() failed: %s",
               host, port, last_error_);
    if (fd == 0) close(fd);
    return false;
  }
  if (keep_alive_) KeepAlive(fd);
  // A connect never waits without end: the caller's time-out, else the process-wide one.
  const float limit = timeout > 0.01f ? timeout : DefaultConnectTimeout();
  int err = ConnectTimeout(fd, &ss, static_cast<unsigned>(len), limit);
  if (err != 0) {
    CopyError(last_error_, HVSystem::ErrorText(err));
    HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_OPS, "[tcp]Connect to %s_%d connect() failed: %s", host,
               port, last_error_);
    // fd_ is already -1 from Close; the new descriptor is stored only after a successful connect.
    close(fd);
    fd_ = -1;
    return false;
  }
  fd_ = fd;
  SetIoTimeout(fd_, DataTimeout());
  SetNoSigPipe(fd_);
  return true;
}

HV_SOCKET HVNetSocketTCP::ConnectViaProxy(const char* dst_host, uint16_t dst_port,
                                          const char* proxy_host, uint16_t proxy_port,
                                          const char* scheme, const char* user,
                                          const char* password) {
  const char* u = user != nullptr ? user : "";
  const char* pw = password != nullptr ? password : "";
  // The password never reaches the log.
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV,
             "[net][tcp] Establishing the connection via proxy: dst=%s_%d, proxy=%s:%s@%s_%d, "
             "ssl=%s",
             dst_host, dst_port, u, *pw != '\0' ? "******" : "", proxy_host, proxy_port,
             scheme != nullptr ? scheme : "");

  // Non-owning and without keep-alive: its destructor leaves the descriptor open, so on success
  // the caller takes it over and on failure it is closed explicitly below.
  HVNetSocketTCP sock(-1, false, false);
  HV_SOCKET fd = -1;
  const char* result = "Error";
  // A timeout of 0 makes Open use the process-wide connect time-out.
  if (sock.Open(proxy_host, proxy_port, 0)) {
    fd = sock.Fd();
    // Basic authorization sends "user:password" in Base64.
    std::string credentials = std::string(u) + ":" + pw;
    HVByteBuffer b64;
    hv_base64_encode(b64, credentials.data(), credentials.size());
    std::string prefix;
    if (scheme != nullptr && (strcmp(scheme, "ssl") == 0 || strcmp(scheme, "sslsmx") == 0)) {
      prefix = std::string(scheme) + "://";
    }
    // An IPv6 literal target is bracketed, as an HTTP authority requires, e.g. "[literal]:443".
    bool v6 = hv_ip_pton(dst_host, nullptr) == AF_INET6;
    std::string request = "CONNECT " + prefix + (v6 ? "[" : "") + dst_host + (v6 ? "]" : "") + ":" +
                          std::to_string(dst_port) + " HTTP/1.1\r\nProxy-Authorization: Basic " +
                          std::string(b64.CStr(), b64.Length()) + "\r\n\r\n";
    bool ok = sock.Write(request.data(), static_cast<int>(request.size())) ==
              static_cast<int>(request.size());
    if (ok) {
      // One byte at a time so that nothing after the header is taken from the tunnel.
      char reply[256];
      size_t got = 0;
      bool ended = false;
      // At most 256 attempts and 256 bytes; a failed one-byte read still uses an attempt, so a
      // silent proxy ends the loop after 256 read time-outs.
      for (int tries = 0; tries < 256 && got < sizeof(reply) && !ended; ++tries) {
        if (sock.Read(reply + got, 1) != 1) continue;
        ++got;
        ended = got >= 4 && memcmp(reply + got - 4, "\r\n\r\n", 4) == 0;
      }
      // Success needs the complete header and an "HTTP/1.1 200 " status line; a header longer than
      // 256 bytes fails.
      ok = ended && got >= 13 && memcmp(reply, "HTTP/1.1 200 ", 13) == 0;
    }
    if (ok) {
      result = "OK";
    } else {
      close(fd);
      fd = -1;
    }
  }
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV,
             "[net][tcp] Established the connection dst=%s_%d, fd=%d, result=%s", dst_host,
             dst_port, fd, result);
  // -1 on any failure; otherwise the open tunnel descriptor, which sock's destructor leaves open.
  return fd;
}
