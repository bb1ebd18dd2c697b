#pragma once
// Gateway messages in their binary form, sent as raw frames over a fresh core-port connection,
// which the core relays to the session's gateway: the single sign-on ticket request (tag
// 0x02000216, a JSON text) and the dynamic-code request (tag 0x02000036, the raw ticket).
//
// Threads: ticket requests run one after another on the object's own operation queue,
// dynamic-code requests on the global pool; the completions run there too. cancel() and a
// completion's hand-off take the stored completion under one lock, so a cancelled request never
// completes; a second ticket request replaces the first one's completion, and only the latest is
// called, once. The object lives until its queued work has ended, whether or not the caller keeps
// it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/broker/gateway/hv_error.h"
#include "core/runtime/hv_json.h"
#include "platform/dispatch/hv_dispatch.h"

class HVClientSocket;

class HVBrokerRequest : public std::enable_shared_from_this<HVBrokerRequest> {
 public:
  static constexpr const char* kErrorDomain = "HVBbrokerRequest";
  static constexpr uint32_t kTagSSOTicket = 0x02000216;
  static constexpr uint32_t kTagSSODYCode = 0x02000036;

  using Bytes = std::vector<uint8_t>;
  using Completion =
      std::function<void(const std::optional<HVJSON>& result, const std::optional<HVError>& error)>;
  using ReplyBlock = std::function<void(const std::optional<Bytes>& reply)>;
  // Makes the (not yet connected) socket of one exchange.
  using SocketFactory = std::function<std::unique_ptr<HVClientSocket>()>;
  // What a reply amounts to: the result, the error, or both (a "retCode" other than 1000).
  using Outcome = std::pair<std::optional<HVJSON>, std::optional<HVError>>;

  // Exchanges go to the core port.
  static std::shared_ptr<HVBrokerRequest> create();
  // Exchanges go wherever the factory's sockets point.
  static std::shared_ptr<HVBrokerRequest> createWithSocketFactory(SocketFactory factory);
  // Drops the operations that have not started.
  ~HVBrokerRequest();
  HVBrokerRequest(const HVBrokerRequest&) = delete;
  HVBrokerRequest& operator=(const HVBrokerRequest&) = delete;

  // {"Ticket", "Username", "Password"} (absent values as "") as one string item of a frame with
  // tag 0x02000216, on the operation queue. The completion gets the answer's JSON with no error
  // when its "retCode" is 1000; the JSON with error (domain, 0, the "retCode" as text)
  // otherwise; no JSON with (domain, the gateway's result word) or (domain, -1) when the
  // exchange or the reply fails. Host, port and sni are not used: the core relays to the
  // session's gateway.
  void getSSO4APortalWithHostPortSniTicketUsernamePasswordCompletion(
      const std::string& host, int64_t port, const std::optional<std::string>& sni,
      const std::optional<std::string>& ticket, const std::optional<std::string>& username,
      const std::optional<std::string>& password, Completion completion);
  // The hex ticket as the 32 raw bytes of a frame with tag 0x02000036, on the global pool. The
  // completion gets {"url": the answer's text} or an error as above.
  void getSSODYCodeAndAppIdWithHostPortSniTicketCompletion(const std::string& host, int64_t port,
                                                           const std::optional<std::string>& sni,
                                                           const std::optional<std::string>& ticket,
                                                           Completion completion);

  // One exchange on the calling thread: sends the request and reads one reply frame (its
  // 12-byte header, then the rest that the header announces) under the data time-out, stopping
  // early at the end of the stream. The block gets the bytes received, or none when nothing
  // came, the exchange failed, or the header announced a length below 4 or a frame over
  // 1,048,576 bytes.
  void sendRequestDataComplection(const Bytes& request, const ReplyBlock& block);

  // The JSON object of the text, or none (empty text, no JSON, not an object). With filter,
  // every character outside U+0020..U+007E is removed first.
  static std::optional<HVJSON> parserJsonStringFilterNoVisibleChar(const std::string& text,
                                                                   bool filter);
  // The reply handling of the two requests.
  static Outcome ticketOutcomeOfReply(const std::optional<Bytes>& reply);
  static Outcome dyCodeOutcomeOfReply(const std::optional<Bytes>& reply);

  // Drops the ticket operations that have not started and the stored ticket completion: a
  // running exchange finishes and completes nothing. Any thread.
  void cancel();

  const std::optional<std::string>& serverHost() const { return server_host_; }
  void setServerHost(std::optional<std::string> host) { server_host_ = std::move(host); }
  const std::optional<std::string>& serverPort() const { return server_port_; }
  void setServerPort(std::optional<std::string> port) { server_port_ = std::move(port); }
  // Whether the operation queue exists (made by the first ticket request, gone after cancel).
  bool hasOperationQueue() const;
  bool hasPendingGetSSOTicketComplection() const;
  bool hasPendingGetSSODYCodeComplection() const;

 private:
  explicit HVBrokerRequest(SocketFactory factory) : factory_(std::move(factory)) {}
  // Takes the stored completion (and clears it); empty when cancelled or already taken.
  Completion TakeCompletion(Completion HVBrokerRequest::*slot);

  const SocketFactory factory_;
  std::optional<std::string> server_host_;
  std::optional<std::string> server_port_;

  mutable std::mutex mu_;  // the completions and the queue
  std::shared_ptr<HVOperationQueue> queue_;
  Completion pending_ticket_;
  Completion pending_dycode_;
};
