#pragma once
// A pairing client on a thread of its own: it joins a waiting endpoint through the core port's
// "PAIR" splice with a blocking socket, then reads length-framed JSON-RPC requests and writes
// JSON-RPC messages back. Its own thread only reads; sends come from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/net/hv_net_socket.h"
#include "core/runtime/hv_json.h"
#include "core/runtime/hv_thread.h"

class HVPairLinkEx : public HVThread {
 public:
  enum LinkState { kClosed = 0, kConnecting = 1, kLinked = 2 };
  // Gets 1 once linked and 2 once the link is closed.
  using StateCallback = std::function<void(int event)>;
  // Gets each request other than "utun_ping"; false ends the link.
  using RequestCallback = std::function<bool(const HVJSON& request)>;
  // The largest frame taken, the receive buffer's size.
  static constexpr size_t kReceiveMax = 64 * 1024;

  explicit HVPairLinkEx(const char* name, StateCallback on_state = nullptr,
                        RequestCallback on_request = nullptr);
  ~HVPairLinkEx() override;

  // Does nothing while connecting or linked; otherwise keeps the ports and starts the thread.
  void Start(uint16_t core_port, uint16_t peer_port);
  // Closes the link and waits for the thread.
  void Close();
  // Writes {"jsonrpc": "2.0", "method": method} plus "error" {code, message} when code is not
  // 0, else "result" (as_result) or "params": the given object, or the parameter map without
  // one. Only while connecting or linked; a failed write closes the link.
  bool Send(const char* method, const HVJSON* object, int code = 0, const char* message = nullptr,
            bool as_result = false);
  void SetParam(const std::string& key, const HVJSON& value);
  int State() const { return state_.load(); }
  const std::string& Prefix() const { return prefix_; }

 protected:
  void Run() override;

 private:
  // One frame (after magic when given), whole, under the write lock.
  bool WriteFrame(const std::string& body, const char* magic = nullptr);
  bool ReadExactly(uint8_t* out, size_t n);
  void Closed();

  const std::string prefix_;  // "[plink]<name>"
  StateCallback on_state_;
  RequestCallback on_request_;
  uint16_t core_port_ = 0;
  uint16_t peer_port_ = 0;
  std::atomic<int> state_{kClosed};
  std::mutex mu_;  // guards socket_ writes, the socket's replacement and params_
  std::unique_ptr<HVNetSocketTCP> socket_;
  std::atomic<int> fd_{-1};  // the socket's descriptor, for Close to wake a blocked read
  std::map<std::string, HVJSON> params_;
  std::vector<uint8_t> receive_;
};
