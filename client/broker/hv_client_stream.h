#pragma once
// A non-blocking TCP client for the core port (and other loopback peers). It does no buffering
// and no framing: it tells one delegate, on the main queue, when the connection opened (1, once
// per direction), can be read (2), can be written (3) or closed (0), and the owner reads and
// writes raw bytes when told it can.
//
// Threads: every event reaches the delegate on the main thread. connectHostPort() and
// disconnect() called on another thread are posted to the main queue; readMaxLength() and
// writeMaxLength() work from any thread. Event 0 is always posted, never raised inside a read
// or a write, and a later connectHostPort() or disconnect() silences a 0 still queued.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/hv_dispatch.h"

class HVClientStream;

// Event codes.
enum : int64_t {
  HV_STREAM_EVENT_CLOSED = 0,
  HV_STREAM_EVENT_OPENED = 1,
  HV_STREAM_EVENT_READABLE = 2,
  HV_STREAM_EVENT_WRITABLE = 3,
};

class HVClientStreamDelegate {
 public:
  virtual ~HVClientStreamDelegate() = default;
  // One event of the stream; runs on the main thread.
  virtual void clientStreamHandleEvent(HVClientStream& stream, int64_t event) = 0;
};

class HVClientStream : public std::enable_shared_from_this<HVClientStream> {
 public:
  static std::shared_ptr<HVClientStream> create();
  ~HVClientStream();
  HVClientStream(const HVClientStream&) = delete;
  HVClientStream& operator=(const HVClientStream&) = delete;

  // The delegate is not owned: once it is gone, events are dropped and the stream goes on.
  void setDelegate(std::weak_ptr<HVClientStreamDelegate> delegate);
  std::shared_ptr<HVClientStreamDelegate> delegate() const;

  // Set when the connection opened; cleared by a close or disconnect().
  bool connected() const { return connected_.load(); }
  // The local port of the last connection that opened; 0 before, kept after a close.
  int64_t srcPort() const { return src_port_.load(); }
  // Host and port last given to connectHostPort().
  std::string dstHost() const;
  int64_t dstPort() const;

  // Closes any connection without an event, then connects to an address literal (or
  // "localhost") and port; the outcome arrives as events: 1, 1, 3 when it opens, else 0.
  void connectHostPort(const std::string& host, int64_t port);
  // Closes the connection; no event.
  void disconnect();

  // Bytes read (> 0); 0 at the end of the stream; -1 on an error or without a connection. With
  // nothing to read yet it returns -1 with errno EAGAIN and stays connected; at the end or on an
  // error it disconnects and posts event 0.
  int64_t readMaxLength(uint8_t* buffer, size_t max_length);
  // Bytes the socket accepted now, possibly fewer than length (0 when it is full); -1 on an
  // error (which disconnects and posts event 0) or without a connection.
  int64_t writeMaxLength(const uint8_t* bytes, size_t length);
  // The socket, or -1 without a connection.
  int getFD() const;
  // Refreshes srcPort() from the socket's local address; left as it was on failure.
  void updateLocalPort();

  // A judge of each connection once it has opened, before any byte goes out on it: a connection
  // it refuses is closed with event 0 and opens nothing; until it has passed, writes take
  // nothing. None by default. Main thread.
  using OpenCheck = std::function<bool(int fd)>;
  void setOpenCheck(OpenCheck check);

  // After the first writable event, event 3 comes only while an owner wants it (it has bytes
  // queued); the flag is dropped at every connect. Main thread.
  void setWantsWritable(bool wants);

 private:
  HVClientStream() = default;

  // Main thread.
  void ConnectNow(const std::string& host, int64_t port);
  void DisconnectNow();
  void OnReady(uint64_t generation, unsigned ready);
  void OnOpened(uint64_t generation);
  void Watch();
  void Raise(int64_t event);
  // Disconnects and posts event 0 (from any thread) unless a newer connect came first.
  void Fail(uint64_t generation);
  void PostClosed(uint64_t generation);
  bool OnMain() const;

  std::atomic<bool> connected_{false};
  // Set while a check is installed: writes wait for connected_.
  std::atomic<bool> checked_{false};
  std::atomic<int64_t> src_port_{0};
  // Bumped by every connect and disconnect: events of an older connection are dropped.
  std::atomic<uint64_t> generation_{0};

  mutable std::mutex mu_;  // fd_, the destination and the delegate
  int fd_ = -1;
  std::string dst_host_;
  int64_t dst_port_ = 0;
  std::weak_ptr<HVClientStreamDelegate> delegate_;

  // Main thread only.
  OpenCheck open_check_;
  bool opened_ = false;
  bool wants_writable_ = false;
  unsigned watching_ = 0;
  std::unique_ptr<HVQueueHandle> watch_;
};
