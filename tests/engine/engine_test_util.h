#pragma once
// Shared pieces of the engine tests: an event loop on the test thread that plays the core
// thread (with a dock opened on it), a recording tunnel handler, a test hub that listens on
// 127.0.0.1 through HVTapHubBase::Listen, and a log capture.

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/ctx/hv_tap_delegate.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/hub/hv_tap_hub_base.h"
#include "core/net/hv_net_addr.h"
#include "core/runtime/hv_log.h"

namespace hvtest {

// Captures every log line (all levels) while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // Lines so far that contain needle.
  std::vector<std::string> Lines(const std::string& needle = "") const;
  bool Contains(const std::string& needle) const { return !Lines(needle).empty(); }

 private:
  static int Hook(const char* line);
  int old_level_;
  HVLogCallback old_callback_;
};

// An event base and DNS base on the test thread, which is marked as the core thread, with a
// dock opened on them (unless told otherwise).
class CoreLoop {
 public:
  explicit CoreLoop(bool open_dock = true);
  ~CoreLoop();
  event_base* base() const { return base_; }
  evdns_base* dns() const { return dns_; }
  HVTapDock* dock() const { return HVTapDock::Instance(); }
  // Runs the loop until cond holds or timeout_ms pass; returns cond().
  bool RunUntil(const std::function<bool()>& cond, int timeout_ms = 5000);
  // Runs the loop for pending work only (a few passes).
  void Spin();

 private:
  event_base* base_ = nullptr;
  evdns_base* dns_ = nullptr;
};

// A tunnel that records what the event layer raises and does what the test sets.
class RecordingTunnel : public HVTapTunnelBase {
 public:
  RecordingTunnel() { SetName("RecordingTunnel"); }
  bool OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  void OnTapVpnRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  void OnTapVpnEvent(HV_TAP_CTX* ctx, bufferevent* bev, short events) override;
  void OnTapAppEvent(HV_TAP_CTX* ctx, bufferevent* bev, short events) override;
  bool OnTapVpnFailed(HV_TAP_CTX* ctx, int code) override;
  void OnTapDropped(HV_TAP_CTX* ctx, uint8_t mode) override;
  void OnTapDnsResolved(HV_TAP_CTX* ctx, const sockaddr* addr, int addr_len, const char* ip,
                        const char* host) override;

  // Relay mode: local input goes to the remote side and remote input to the local side; the
  // local side stops being read while the remote output holds more than app_stop_at bytes.
  bool relay = false;
  size_t app_stop_at = 1 << 20;
  bool vpn_failed_result = false;
  std::string failed_answer;  // written to the local side by OnTapVpnFailed

  std::vector<short> vpn_events;
  std::vector<short> app_events;
  std::vector<int> failed_codes;
  std::vector<uint8_t> dropped_modes;
  std::string vpn_data;  // what OnTapVpnRead took (outside relay mode)
  std::string app_data;  // what OnTapAppRead took (outside relay mode)
  int resolved = 0;
  int resolved_len = -1;
  std::string resolved_ip;
};

// A hub that listens on 127.0.0.1 (and ::1) at port 0 and publishes the port as the core port;
// it counts its opens and closes and echoes what it reads.
class TestHub : public HVTapHubBase {
 public:
  TestHub() { SetName("TestHub"); }
  bool OnDelegateOpen(HVTapCtxManager* mgr, event_base* base, evdns_base* dns) override;
  void OnDelegateClose() override;
  bool OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  void OnInnerEvent(short what) override;

  static std::atomic<int> opens;
  static std::atomic<int> closes;
  static std::atomic<int> accepts;
  static std::atomic<int> inner_events;  // the last OnInnerEvent code
};

// Installs TestHub in the dock's hub slot for the life of the object.
class TestHubInstalled {
 public:
  TestHubInstalled();
  ~TestHubInstalled();
};

// A connected pair of stream sockets with small kernel buffers (so that output piles up in
// the buffered event); first() for the engine, second() for the test.
class SocketPair {
 public:
  explicit SocketPair(int buffer_bytes = 4096);
  ~SocketPair();
  int first() const { return fds_[0]; }
  int second() const { return fds_[1]; }
  int release_first() {
    int fd = fds_[0];
    fds_[0] = -1;
    return fd;
  }
  // Reads what is there now (non-blocking) up to max bytes.
  std::string ReadSome(size_t max);
  // Writes as much as the socket takes now; returns the bytes written.
  size_t WriteSome(const std::string& data, size_t offset);

 private:
  int fds_[2] = {-1, -1};
};

// Bytes 0..n-1 of a fixed pattern.
std::string Pattern(size_t n, int seed = 0);

// The peer address of ip (a literal, checked) and port.
HV_PEER_ADDR PeerAddr(const char* ip, uint16_t port);

}  // namespace hvtest
