#pragma once
// Blocking client sockets for threads that may block (never the core's event loop): the
// abstract stream socket, plain TCP with a connect time-out and keep-alive tuning, the static
// socket helpers the event loop also uses, and a one-shot tunnel through an HTTP proxy.

#include <cstddef>
#include <cstdint>

typedef int HV_SOCKET;  // a descriptor; 0 or below means none

// Settings (HVSettings, seconds): how long a blocking socket waits to connect, and for each read
// and write (the TLS handshake included), when its caller gives no time-out of its own.
inline constexpr const char* kHVSettingNetConnectTimeout = "net_connect_timeout";
inline constexpr const char* kHVSettingNetDataTimeout = "net_data_timeout";
constexpr float kHVNetConnectTimeout = 20;
constexpr float kHVNetDataTimeout = 30;

class HVNetSocketBase {
 public:
  HVNetSocketBase() = default;
  virtual ~HVNetSocketBase() = default;
  HVNetSocketBase(const HVNetSocketBase&) = delete;
  HVNetSocketBase& operator=(const HVNetSocketBase&) = delete;

  virtual bool Open(const char* host, uint16_t port, float timeout) = 0;
  virtual void Close() = 0;
  // As the underlying send / receive.
  virtual int Write(const void* bytes, int length) = 0;
  virtual int Read(void* buffer, int size) = 0;
  virtual bool IsValid() = 0;

  // Writes until all is sent: the length, the bytes sent before a 0 result, or a negative
  // result unchanged.
  int WriteAll(const void* bytes, int length);
  // Reads until length bytes arrived or a Read returns less than 1; the bytes read.
  int ReadAll(void* buffer, int length);
  void SetError(const char* text);
  const char* LastError() const { return last_error_; }
  // Bounds each read and write (and a TLS handshake) of the connections opened from now on:
  // seconds, 0 for the process-wide default (kHVSettingNetDataTimeout). A read or write that
  // runs out fails (-1) with a time-out in the last error.
  void SetDataTimeout(float seconds) { data_timeout_ = seconds; }
  // The data time-out in force: the caller's, else the process-wide default.
  float DataTimeout() const;

  // Sets no-SIGPIPE on the descriptor. Linux has no SO_NOSIGPIPE: our sends use MSG_NOSIGNAL
  // and the process ignores SIGPIPE, which this ensures.
  static void SetNoSigPipe(HV_SOCKET fd);
  static void CloseSocket(HV_SOCKET fd);
  // Local / peer port in host order; 0 for no descriptor or on failure.
  static uint16_t GetLocalPort(HV_SOCKET fd);
  static uint16_t GetPeerPort(HV_SOCKET fd);
  static void SetNonBlocking(HV_SOCKET fd, bool on);
  // Bounds every blocking send and receive on the descriptor (SO_SNDTIMEO, SO_RCVTIMEO).
  static void SetIoTimeout(HV_SOCKET fd, float seconds);
  // The process-wide connect time-out, for callers that give none.
  static float DefaultConnectTimeout();

 protected:
  char last_error_[128] = {};
  float data_timeout_ = 0;
};

class HVNetSocketTCP : public HVNetSocketBase {
 public:
  // (-1, true, false) for a new connection, (descriptor, true, false) to wrap an accepted one
  // (whose reads and writes then wait at most the default data time-out); with owns_fd false
  // the destructor leaves the descriptor open.
  explicit HVNetSocketTCP(HV_SOCKET fd = -1, bool owns_fd = true, bool keep_alive = false);
  ~HVNetSocketTCP() override;

  // Resolves (HVNetDNS), connects within timeout seconds (<= 0.01: the process-wide default).
  // Reads and writes then wait at most the data time-out.
  bool Open(const char* host, uint16_t port, float timeout) override;
  void Close() override;
  int Write(const void* bytes, int length) override;
  int Read(void* buffer, int size) override;
  bool IsValid() override { return fd_ > 0; }

  HV_SOCKET Fd() const { return fd_; }
  uint16_t GetLocalPort();

  // Keep-alive (10 s idle, 2 s interval, 4 probes), a 5 s drop time for unanswered data and
  // TCP_NODELAY. The two counts are not used.
  static void KeepAlive(HV_SOCKET fd, int unused1 = 0, int unused2 = 0);
  // A descriptor tunnelled to dst through an HTTP proxy with CONNECT and basic authorization,
  // or -1. The caller owns the descriptor. scheme "ssl" or "sslsmx" is sent as a URL prefix.
  static HV_SOCKET ConnectViaProxy(const char* dst_host, uint16_t dst_port, const char* proxy_host,
                                   uint16_t proxy_port, const char* scheme, const char* user,
                                   const char* password);
  // Connect with a time-out in seconds: 0 or an error number (ETIMEDOUT when it ran out).
  static int ConnectTimeout(HV_SOCKET fd, const void* addr, unsigned addr_len, float timeout);

 private:
  HV_SOCKET fd_;
  bool owns_fd_;
  bool keep_alive_;
  uint16_t local_port_ = 0;
};
