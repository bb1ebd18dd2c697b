#pragma once
// One "PMSG" exchange with the core port: the request pieces go out once the connection
// opens, one length-prefixed JSON reply comes back, and the completion hears the outcome once,
// on the main thread. Every way the exchange can end completes it: a refused or closed
// connection and a reply that is cut, too long or not a JSON object give 0x0FFFFFFF with
// {"errcode": "268435455"}; only an abort silences it.
//
// Threads: the pieces and the completion may be posted from any thread; they are taken over on
// the main queue, where the events are handled. abort() and close() work from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/broker/gateway/hv_pmsg_reply_reader.h"
#include "client/broker/hv_client_stream.h"
#include "client/broker/hv_stream_out_queue.h"
#include "core/runtime/hv_json.h"

class HVBrokerStream : public HVClientStreamDelegate,
                       public std::enable_shared_from_this<HVBrokerStream> {
 public:
  using Completion = std::function<void(int64_t code, const HVJSON& reply)>;
  using Piece = std::vector<uint8_t>;

  // Connects at once to the core port (HVLibHalvar's loopbackIP and getPort).
  static std::shared_ptr<HVBrokerStream> create();
  // Connects at once to host:port.
  static std::shared_ptr<HVBrokerStream> createHostPort(const std::string& host, int64_t port);
  ~HVBrokerStream() override;

  // Hands over the request pieces and the completion (taken once; a later call's completion
  // replaces one not yet called).
  void postRequestsCompletion(std::vector<Piece> requests, Completion completion);
  void postRequestCompletion(Piece request, Completion completion);
  // Stops the exchange for good: the completion is dropped and never called. Returns the
  // connection's local port (0 before it opened).
  int64_t abort();
  // Closes the connection; a completion not yet called stays.
  void close();
  bool aborted() const { return aborted_.load(); }

  void clientStreamHandleEvent(HVClientStream& stream, int64_t event) override;

 private:
  HVBrokerStream() = default;
  void Connect(const std::string& host, int64_t port);

  // Main thread.
  void ping();
  void readResponse();
  void pong(int64_t code);
  void CloseNow();

  std::atomic<bool> aborted_{false};
  mutable std::mutex mu_;  // completion_ and stream_
  Completion completion_;
  std::shared_ptr<HVClientStream> stream_;

  // Main thread only.
  bool connected_ = false;
  bool finished_ = false;  // the connection closed or failed; nothing more will come
  std::vector<Piece> reqdatas_;
  HVStreamOutQueue out_;
  HVPmsgReplyReader reader_;
};
