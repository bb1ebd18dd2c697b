/*
 * Keeps one non-blocking TCP connection to a literal address, with every socket registration and
 * state change made on the main thread and calls from other threads posted there. A generation
 * counter, bumped by each disconnect, makes every posted task and readiness callback check it
 * still belongs to the current connection before acting. The weak delegate receives OPENED twice,
 * then WRITABLE, later READABLE and WRITABLE as the watch reports them, and CLOSED after a failed
 * connect or I/O error. An optional open check can refuse a connection after the TCP handshake,
 * and writes return 0 until it passes.
 */
#include "client/broker/hv_client_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "client/kits/hv_app_log.h"

namespace {

// Address literals only (and "localhost"): a name lookup would block the main thread.
bool LiteralAddress(const std::string& host, int64_t port, sockaddr_storage* ss, socklen_t* len) {
  // Ports outside 0..65535 fail here, so the later cast to uint16_t cannot wrap.
  if (port < 0 || port > 65535) return false;
  std::string text = host == "localhost" ? "127.0.0.1" : host;
  // Strips IPv6 brackets: "[::1]" becomes "::1"; "[]" is too short and stays.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  *ss = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(ss);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    // IPv4 is tried first; a name other than "localhost" fails both parses and ConnectNow reports
    // EINVAL.
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(ss);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<HVClientStream> HVClientStream::create() {
  return std::shared_ptr<HVClientStream>(new HVClientStream());
}

// The descriptor is taken under the lock so no concurrent read or write can use it after this
// point.
HVClientStream::~HVClientStream() {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fd = fd_;
    fd_ = -1;
  }
  if (OnMain()) {
    watch_.reset();
    if (fd >= 0) close(fd);
    return;
  }
  // The watch belongs to the main thread: it stops there, before its descriptor is closed.
  if (watch_ == nullptr && fd < 0) return;
  std::shared_ptr<HVQueueHandle> watch(std::move(watch_));
  HVDispatch::asyncMain([watch, fd]() mutable {
    watch.reset();
    if (fd >= 0) close(fd);
  });
}

bool HVClientStream::OnMain() const {
  return HVDispatch::isMainThread();
}

void HVClientStream::setDelegate(std::weak_ptr<HVClientStreamDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mu_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<HVClientStreamDelegate> HVClientStream::delegate() const {
  std::lock_guard<std::mutex> lock(mu_);
  return delegate_.lock();
}

std::string HVClientStream::dstHost() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dst_host_;
}

int64_t HVClientStream::dstPort() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dst_port_;
}

void HVClientStream::connectHostPort(const std::string& host, int64_t port) {
  if (OnMain()) {
    ConnectNow(host, port);
    return;
  }
  std::weak_ptr<HVClientStream> weak = weak_from_this();
  HVDispatch::asyncMain([weak, host, port] {
    if (auto self = weak.lock()) self->ConnectNow(host, port);
  });
}

void HVClientStream::disconnect() {
  if (OnMain()) {
    DisconnectNow();
    return;
  }
  std::weak_ptr<HVClientStream> weak = weak_from_this();
  HVDispatch::asyncMain([weak] {
    if (auto self = weak.lock()) self->DisconnectNow();
  });
}

void HVClientStream::ConnectNow(const std::string& host, int64_t port) {
  // Disconnecting first bumps the generation, so callbacks of any earlier connection are dropped,
  // and the generation read next is the one this connection's callbacks will carry.
  DisconnectNow();
  const uint64_t generation = generation_.load();
  {
    std::lock_guard<std::mutex> lock(mu_);
    dst_host_ = host;
    dst_port_ = port;
  }
  sockaddr_storage ss;
  socklen_t len = 0;
  int fd = -1;
  int err = EINVAL;
  if (LiteralAddress(host, port, &ss, &len)) {
    fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // err is used only when fd < 0, in which case errno is socket's failure.
    err = errno;
    // EINPROGRESS is the normal answer of a non-blocking connect; completion is detected later as
    // writability.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 &&
        errno != EINPROGRESS) {
      err = errno;
      close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    HVLog(2, "[trace][vpncli][HVClientStream connectHostPort] %s:%lld: %s", host.c_str(),
          static_cast<long long>(port), strerror(err));
    // CLOSED is posted rather than raised, so the delegate never hears it from inside its own
    // connect call.
    PostClosed(generation);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    fd_ = fd;
  }
  Watch();
}

void HVClientStream::DisconnectNow() {
  // DisconnectNow raises no CLOSED event itself; it only invalidates pending callbacks and resets
  // the open state.
  ++generation_;
  watch_.reset();
  watching_ = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  connected_.store(false);
  opened_ = false;
  wants_writable_ = false;
}

void HVClientStream::Watch() {
  // Only the main thread changes fd_, so it reads it here without the lock.
  if (fd_ < 0) return;
  const unsigned events =
      !opened_ ? HV_FD_WRITE : HV_FD_READ | (wants_writable_ ? HV_FD_WRITE : 0u);
  // An unchanged event set keeps the existing registration.
  if (watch_ != nullptr && events == watching_) return;
  watch_.reset();
  watching_ = events;
  const uint64_t generation = generation_.load();
  std::weak_ptr<HVClientStream> weak = weak_from_this();
  watch_ = HVDispatch::main()->watchFd(fd_, events, [weak, generation](unsigned ready) {
    if (auto self = weak.lock()) self->OnReady(generation, ready);
  });
}

void HVClientStream::OnReady(uint64_t generation, unsigned ready) {
  if (generation != generation_.load()) return;
  if (!opened_) {
    OnOpened(generation);
    return;
  }
  if ((ready & HV_FD_READ) != 0) Raise(HV_STREAM_EVENT_READABLE);
  // The readable handler may disconnect or reconnect, so the generation is checked again before
  // the writable event.
  if (generation != generation_.load()) return;
  if ((ready & HV_FD_WRITE) != 0 && wants_writable_) Raise(HV_STREAM_EVENT_WRITABLE);
}

void HVClientStream::OnOpened(uint64_t generation) {
  int err = 0;
  socklen_t len = sizeof(err);
  // SO_ERROR yields the outcome of the asynchronous connect; a failed getsockopt is treated as a
  // failure too.
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    HVLog(2, "[trace][vpncli][HVClientStream connectHostPort] %s:%lld: %s", dstHost().c_str(),
          static_cast<long long>(dstPort()), strerror(err));
    Fail(generation);
    return;
  }
  if (open_check_ && !open_check_(fd_)) {
    HVLog(2, "[trace][vpncli][HVClientStream connectHostPort] %s:%lld: refused by its check",
          dstHost().c_str(), static_cast<long long>(dstPort()));
    Fail(generation);
    return;
  }
  opened_ = true;
  connected_.store(true);
  // The source port is recorded before any event, so a delegate reacting to OPENED can already
  // read it.
  updateLocalPort();
  // Re-registers with the read set now that opened_ is true.
  Watch();
  // Both directions opened, then the first chance to write; the delegate may close the
  // stream in between.
  for (int64_t event : {HV_STREAM_EVENT_OPENED, HV_STREAM_EVENT_OPENED, HV_STREAM_EVENT_WRITABLE}) {
    if (generation != generation_.load()) return;
    Raise(event);
  }
}

void HVClientStream::Raise(int64_t event) {
  std::shared_ptr<HVClientStreamDelegate> target = delegate();
  if (target == nullptr) return;
  // Holds the stream alive through the delegate call in case the delegate drops the last outside
  // reference; the stream must be owned by a shared_ptr, which create() ensures.
  std::shared_ptr<HVClientStream> keep = shared_from_this();
  target->clientStreamHandleEvent(*this, event);
}

void HVClientStream::Fail(uint64_t generation) {
  // DisconnectNow touches the watch, which belongs to the main thread, so off-main callers are
  // posted there with their generation.
  if (!OnMain()) {
    std::weak_ptr<HVClientStream> weak = weak_from_this();
    HVDispatch::asyncMain([weak, generation] {
      if (auto self = weak.lock()) self->Fail(generation);
    });
    return;
  }
  if (generation != generation_.load()) return;
  DisconnectNow();
  // The generation read after the bump is posted, so CLOSED is raised unless another connect or
  // disconnect happens first.
  PostClosed(generation_.load());
}

void HVClientStream::PostClosed(uint64_t generation) {
  std::weak_ptr<HVClientStream> weak = weak_from_this();
  HVDispatch::asyncMain([weak, generation] {
    auto self = weak.lock();
    if (self != nullptr && generation == self->generation_.load()) {
      self->Raise(HV_STREAM_EVENT_CLOSED);
    }
  });
}

int64_t HVClientStream::readMaxLength(uint8_t* buffer, size_t max_length) {
  std::unique_lock<std::mutex> lock(mu_);
  if (fd_ < 0 || buffer == nullptr) {
    errno = ENOTCONN;
    return -1;
  }
  if (max_length == 0) return 0;
  ssize_t n;
  do {
    n = recv(fd_, buffer, max_length, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return n;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    errno = EAGAIN;
    return -1;
  }
  const int saved = errno;
  const uint64_t generation = generation_.load();
  // The lock is released before Fail, because on the main thread Fail reaches DisconnectNow, which
  // takes mu_ again.
  lock.unlock();
  Fail(generation);
  // errno is restored because Fail may overwrite it; the caller sees the recv error, or 0 at end
  // of stream.
  errno = saved;
  return n == 0 ? 0 : -1;
}

int64_t HVClientStream::writeMaxLength(const uint8_t* bytes, size_t length) {
  std::unique_lock<std::mutex> lock(mu_);
  if (fd_ < 0 || (bytes == nullptr && length > 0)) {
    errno = ENOTCONN;
    return -1;
  }
  if (length == 0) return 0;
  // A checked connection takes nothing before its check passed.
  if (checked_.load() && !connected_.load()) return 0;
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE return instead of a SIGPIPE
    // signal.
    n = send(fd_, bytes, length, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN) {
    // Full, or (before the first writable event) still connecting: nothing taken yet.
    return 0;
  }
  const int saved = errno;
  const uint64_t generation = generation_.load();
  lock.unlock();
  Fail(generation);
  errno = saved;
  return -1;
}

int HVClientStream::getFD() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fd_;
}

void HVClientStream::updateLocalPort() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  // On a getsockname failure the previously stored source port is left as it was.
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
  if (ss.ss_family == AF_INET) {
    src_port_.store(ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
  } else if (ss.ss_family == AF_INET6) {
    src_port_.store(ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port));
  }
}

void HVClientStream::setOpenCheck(OpenCheck check) {
  // An empty function clears checked_, so writes stop waiting for connected_.
  checked_.store(static_cast<bool>(check));
  open_check_ = std::move(check);
}

void HVClientStream::setWantsWritable(bool wants) {
  if (wants_writable_ == wants) return;
  wants_writable_ = wants;
  // Before opening the watch covers writability anyway, so only an opened stream needs
  // re-registering.
  if (opened_) Watch();
}
