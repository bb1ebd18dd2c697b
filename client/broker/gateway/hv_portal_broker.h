#pragma once
// Gateway requests by message name through the core port: the request body (transport keys
// first, the caller's parameters over them), the "PMSG" pieces, and three ways to wait for the
// reply: asynchronous (completion on the main thread, abortable), blocking (never on the main
// thread, whose queue delivers the reply) and direct (the core's own blocking entry).

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/broker/gateway/hv_broker_stream.h"
#include "core/runtime/hv_json.h"

// Raised by the direct request on the main thread.
class HVNetworkOnMainThreadException : public std::exception {
 public:
  const char* what() const noexcept override { return "Network On Main Thread Exception"; }
};

// A gateway reply as the application sees it.
struct HVPortalBrokerMsgRsp {
  std::optional<std::string> host;
  int64_t port = 0;
  int64_t errcode = HVPmsgReplyReader::kFailure;
  // The local catalogue's text of errcode ("" for 0), never the peer's wording.
  std::string errmsg =
      "\xE7\xBD\x91\xE7\xBB\x9C\xE6\x95\x85\xE9\x9A\x9C\xEF\xBC\x8C\xE8\xAF\xB7"
      "\xE9\x87\x8D\xE6\x96\xB0\xE8\xBF\x9E\xE6\x8E\xA5\xE6\x88\x96\xE8\x81\x94"
      "\xE7\xB3\xBB\xE7\xAE\xA1\xE7\x90\x86\xE5\x91\x98";
  // The reply's "data" when it is an object, else an empty object.
  HVJSON data = HVJSONObject();
};

// A pending asynchronous request; abort() stops it for good.
class HVPortalBrokerMsgReq {
 public:
  // A request on a new broker stream, which connects to the core port at once.
  static std::shared_ptr<HVPortalBrokerMsgReq> create();
  // A request on the given broker stream.
  static std::shared_ptr<HVPortalBrokerMsgReq> createWithStream(
      std::shared_ptr<HVBrokerStream> stream);

  // The completion is never called afterwards; the core is told (from the global pool, with
  // "sys_drop_tunnel") to drop the exchange of this connection once it has a source port.
  // Later calls do nothing. Any thread.
  void abort();
  bool aborted() const { return aborted_.load(); }
  const std::shared_ptr<HVBrokerStream>& stream() const { return stream_; }

 private:
  explicit HVPortalBrokerMsgReq(std::shared_ptr<HVBrokerStream> stream)
      : stream_(std::move(stream)) {}

  std::atomic<bool> aborted_{false};
  const std::shared_ptr<HVBrokerStream> stream_;
};

class HVPortalBroker {
 public:
  using Completion = std::function<void(const HVPortalBrokerMsgRsp&)>;

  HVPortalBroker() = delete;

  // "" for 0, else the error catalogue's text of the code.
  static std::string errorTextForCode(int64_t code);
  // {"vpn_host", "vpn_sni" (the host when none), "vpn_port" ("443" below 1),
  // "vpn_timeout_conn", "vpn_timeout_data"}, then every member of body over them.
  static HVJSON msgreqWithHostPortSniBody(const std::string& host, int64_t port,
                                          const std::optional<std::string>& sni,
                                          const std::optional<HVJSON>& body);
  // "PMSG", the payload's length (4 bytes, big-endian), "<msgid>," and the JSON text.
  static std::vector<HVBrokerStream::Piece> requestPieces(const std::string& msgid,
                                                          const std::string& json);

  // Asynchronous: returns at once; the completion runs on the main thread unless aborted. The
  // request keeps itself alive until it ends.
  static std::shared_ptr<HVPortalBrokerMsgReq> messageHostPortSniMsgidParamCompletion(
      const std::string& host, int64_t port, const std::optional<std::string>& sni,
      const std::string& msgid, const std::optional<HVJSON>& param, Completion completion);
  // The same on a given request (its stream connected wherever the caller chose).
  static void sendRequestHostPortSniMsgidParamCompletion(
      const std::shared_ptr<HVPortalBrokerMsgReq>& request, const std::string& host, int64_t port,
      const std::optional<std::string>& sni, const std::string& msgid,
      const std::optional<HVJSON>& param, Completion completion);
  // Blocking: waits for the reply. On the main thread, whose queue would deliver it, it
  // returns the 0x0FFFFFFF reply at once.
  static HVPortalBrokerMsgRsp messageHostPortSniMsgidParam(const std::string& host, int64_t port,
                                                           const std::optional<std::string>& sni,
                                                           const std::string& msgid,
                                                           const std::optional<HVJSON>& param);

  // Direct: one blocking exchange through the core's own message entry, the reply read into a
  // buffer of bufsize bytes (at least 1024; none read with 0). Throws
  // HVNetworkOnMainThreadException on the main thread.
  static HVPortalBrokerMsgRsp messageBrokerHostPortSniMsgidParamBufsize(
      const std::string& host, int64_t port, const std::optional<std::string>& sni,
      const std::string& msgid, const std::optional<HVJSON>& param, int64_t bufsize);

  // Connection and data time-outs in seconds sent with every request (30 and 30 at start).
  static void setTimeoutOfConnectionReadWrite(int64_t connection, int64_t read_write);
  static int64_t dataTimeout() { return data_timeout_.load(); }

 private:
  static std::atomic<int64_t> connection_timeout_;
  static std::atomic<int64_t> data_timeout_;
};
