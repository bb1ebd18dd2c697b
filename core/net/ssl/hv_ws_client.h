#pragma once
// RFC 6455 WebSocket client on a thread of its own: connects to a "ws" or "wss" URL over a
// blocking TCP or TLS socket, shakes hands, then reads frames until the server closes, stops or
// misbehaves. Messages go to message_handler; event_handler hears 1 (connected) and 2 (ended).
// Other threads may send; sends are serialised.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/net/hv_net_socket.h"
#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_thread.h"

// A stream that runs on its own thread; no operations of its own.
class HVAsyncStream : public HVThread {
 public:
  using HVThread::HVThread;
};

enum : uint8_t {
  HV_WS_CONTINUATION = 0,
  HV_WS_TEXT = 1,
  HV_WS_BINARY = 2,
  HV_WS_CLOSE = 8,
  HV_WS_PING = 9,
  HV_WS_PONG = 10,
};

enum { HV_WS_EVENT_CONNECTED = 1, HV_WS_EVENT_ENDED = 2 };

class HVWSClient : public HVAsyncStream {
 public:
  static constexpr uint16_t kDefaultPort = 50999;
  static constexpr size_t kReadStep = 65536;
  // Largest frame and largest reassembled message accepted; more ends the connection.
  static constexpr uint64_t kMaxMessage = 16777216;

  HVWSClient();
  // Ends the connection and waits for the thread.
  ~HVWSClient() override;

  // Stores the URL and time-out and starts the thread.
  void Open(const char* url, float timeout);
  // One final text or binary frame when connected; the socket write's result, else -1.
  int Send(const uint8_t* data, size_t length, bool text);
  int SendPing(const uint8_t* data = nullptr, size_t length = 0);
  int SendPong(const uint8_t* data = nullptr, size_t length = 0);
  // A final close frame with status 1000.
  int SendClose();
  // Builds and writes one masked frame; the socket write's result (-1 without a socket).
  int SendFrame(const uint8_t* data, size_t length, uint8_t opcode, uint8_t fin);
  // Closes the connection; a running thread sees it end and finishes.
  void Disconnect();

  void Run() override;
  // The opening handshake; bytes of the server that follow its head stay in `buffer` (their
  // count in `buffered`).
  bool Handshake(std::vector<uint8_t>& buffer, size_t& buffered);
  // Handles every complete frame at the front of data; returns how many bytes are left there
  // (moved to the front). Clears the running flag on a close, a masked or an oversized frame.
  size_t ReadFrames(uint8_t* data, size_t n);

  HVByteBuffer url;
  float connect_timeout = 5.0f;
  std::unique_ptr<HVNetSocketBase> socket;
  HVByteBuffer send_buffer;
  std::atomic<bool> connected{false};
  HVByteBuffer fragments;
  uint64_t fragment_length = 0;
  std::function<void(void*, int)> event_handler;
  std::function<int(void*, const uint8_t*, size_t)> message_handler;
  HVLogger logger;
  int close_status = 0;  // status of the server's close frame, 0 when none came

 private:
  void StopReading();
  bool AppendFragment(const uint8_t* data, size_t n);

  std::recursive_mutex send_mu_;  // one frame at a time; also guards `socket` against Disconnect
};

// 24 base64 characters of 16 random bytes.
std::string hv_ws_make_key();
// base64(SHA-1(key + the RFC 6455 GUID)).
std::string hv_ws_accept_key(const std::string& key);
