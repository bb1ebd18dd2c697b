#pragma once
// The core running on its own thread for tests that talk to its port as real clients do:
// a fixture that starts it with chosen handlers in chosen dock slots, thread-safe recording
// handlers, and a blocking loopback client.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/cmd/hv_tap_tunnel_httpd.h"
#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/tunnel/hv_tap_tunnel_proxy.h"

namespace hvtest {

// What a recording handler saw of one connection.
struct Caught {
  uint8_t mode = 0;
  uint32_t msgtag = 0;
  uint16_t flags = 0;
  uint8_t no_proxy_auth = 0;
  std::string bytes;           // everything it was offered, in order
  std::vector<size_t> offers;  // the length of each offer
  bool dropped = false;
};

// Records, under a lock, what reaches it (it runs on the core thread). Takes every byte.
class Catcher : public HVTapTunnelBase {
 public:
  explicit Catcher(const char* tag) { SetName(tag); }
  bool OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  void OnTapDropped(HV_TAP_CTX* ctx, uint8_t mode) override;

  // Every connection so far, in order of first sight.
  std::vector<Caught> Seen();

 private:
  std::mutex mu_;
  std::map<HV_TAP_CTX*, size_t> index_;
  std::vector<Caught> seen_;
};

// Takes proxy clients as if their destination answered: records the target, writes the
// proxy's success answer and, for requests that carry their head, a short HTTP reply.
class ProxyCatcher : public HVTapTunnelProxy {
 public:
  struct Target {
    std::string host;
    uint16_t port = 0;
    uint32_t svcid = 0;
    int method = 0;
    uint16_t bypass = 0;
  };
  bool ConnectRemote(HV_TAP_CTX* ctx, const char* host, uint16_t port, uint32_t svcid) override;
  bool ConnectHost(HV_TAP_CTX* ctx, const char* host, uint16_t port, const HV_PEER_ADDR* endpoint,
                   uint32_t svcid) override;
  bool OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  std::vector<Target> Targets();

 private:
  bool Take(HV_TAP_CTX* ctx, const char* host, uint16_t port, uint32_t svcid);
  std::mutex mu_;
  std::vector<Target> targets_;
};

// Answers local HTTP requests: POST /_inner/control/<name> runs the command interpreter, any
// other path gets 200 with a short text. Records paths and the context's facts.
class HttpdCatcher : public HVTapTunnelHTTPD {
 public:
  struct Request {
    std::string path;
    std::string host;
    uint16_t port = 0;
    uint16_t flags = 0;
    uint8_t mode = 0;
  };
  bool OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  std::vector<Request> Requests();

 private:
  std::mutex mu_;
  std::vector<Request> requests_;
};

// The handler factories of the dock as the system has them, with a test's replacements.
using SlotFactories = std::map<HVDockSlot, HVTapDock::HandlerFactory>;

// A Catcher in each slot that a magic or a relayed frame reaches (named "nc", "msg", "pair",
// "qdns", "jrpc", "relay").
SlotFactories CatcherSlots();

// Starts the core thread (after installing the given handlers) and stops it afterwards. The
// DNS base never reaches a public resolver; the local TLS server key lives in a scratch folder.
class CoreThread : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Replacements to install before the core starts (override to add).
  virtual SlotFactories Handlers() { return {}; }
  // The dock's handler of a slot, as T (null when the dock is closed); only inside a task.
  template <typename T>
  static T* Handler(HVDockSlot slot) {
    HVTapDock* dock = HVTapDock::Instance();
    return dock != nullptr ? dock->HandlerAs<T>(slot) : nullptr;
  }
  // Runs fn on the core thread and waits for it.
  static void OnCore(const std::function<void()>& fn);
  // The dock's handler of a slot as T, fetched on the core thread (valid until the dock goes).
  template <typename T>
  static T* Get(HVDockSlot slot) {
    T* out = nullptr;
    OnCore([&] { out = Handler<T>(slot); });
    return out;
  }
  // Starts the core (again) and waits for the dock.
  void Resume();

  uint16_t port_ = 0;
  std::string scratch_;
};

// A blocking loopback client of the core port.
class LocalClient {
 public:
  explicit LocalClient(uint16_t port, bool ipv6 = false);
  ~LocalClient();
  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint16_t LocalPort() const;
  bool Send(const std::string& bytes);
  // Exactly n bytes within timeout_ms, or what came before the peer closed or time ran out.
  std::string Read(size_t n, int timeout_ms = 5000);
  // One length-prefixed frame (4-byte big-endian length); empty when none came.
  std::string ReadFrame(int timeout_ms = 5000);
  // True when the peer closes within timeout_ms; what it sent before goes to *rest.
  bool WaitClosed(int timeout_ms = 5000, std::string* rest = nullptr);
  // Ends the sending direction (the peer reads end of file).
  void ShutdownWrite();
  void Close();

 private:
  int fd_ = -1;
};

// A 4-byte big-endian length followed by body.
std::string Framed(const std::string& body);
// Magic + framed body.
std::string Framed(const char* magic, const std::string& body);

}  // namespace hvtest
