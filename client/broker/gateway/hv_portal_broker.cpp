/*
 * Gateway message requests sent through the core. Each request is a JSON object built from host,
 * port, SNI, the shared time-outs and the caller's parameters; it goes out as a "PMSG" frame on an
 * HVBrokerStream, and its reply becomes an HVPortalBrokerMsgRsp. The asynchronous path posts the
 * work with HVDispatch::async and hands the response to a completion, and the blocking path waits
 * for that completion on a semaphore. messageBrokerHostPortSniMsgidParamBufsize calls
 * HVBrokerMessage directly with a reply buffer instead. HVPortalBrokerMsgReq ties a request to its
 * stream so that an abort can stop it and ask the core to drop that connection's exchange.
 */
#include "client/broker/gateway/hv_portal_broker.h"

#include <utility>

#include "client/kits/hv_app_log.h"
#include "client/kits/hv_dictionary_kit.h"
#include "core/login/hv_broker_entry.h"
#include "core/runtime/hv_endian.h"
#include "platform/dispatch/hv_dispatch.h"

// Time-outs in seconds, sent as text with every request built afterward; atomic so that
// setTimeoutOfConnectionReadWrite may run on any thread.
std::atomic<int64_t> HVPortalBroker::connection_timeout_{30};
std::atomic<int64_t> HVPortalBroker::data_timeout_{30};

std::shared_ptr<HVPortalBrokerMsgReq> HVPortalBrokerMsgReq::create() {
  return createWithStream(HVBrokerStream::create());
}

std::shared_ptr<HVPortalBrokerMsgReq> HVPortalBrokerMsgReq::createWithStream(
    std::shared_ptr<HVBrokerStream> stream) {
  return std::shared_ptr<HVPortalBrokerMsgReq>(new HVPortalBrokerMsgReq(std::move(stream)));
}

void HVPortalBrokerMsgReq::abort() {
  // exchange lets only the first abort act.
  if (stream_ == nullptr || aborted_.exchange(true)) return;
  const int64_t port = stream_->abort();
  // A port below 1 means the connection never opened, so the core has nothing to drop.
  if (port < 1) return;
  // The core drops the exchange of that connection (and its gateway connection with it).
  HVDispatch::async([port] {
    const std::string params =
        hv_json_dump(HVJSON(HVJSONObject{{"app_port", std::to_string(port)}}));
    HVBrokerControl("sys_drop_tunnel", params.c_str(), nullptr, 0);
  });
}

std::string HVPortalBroker::errorTextForCode(int64_t code) {
  // Code 0 is success and has no text.
  if (code == 0) return "";
  const char* text = HVBrokerErrorText(static_cast<int>(code));
  return text != nullptr ? text : "";
}

HVJSON HVPortalBroker::msgreqWithHostPortSniBody(const std::string& host, int64_t port,
                                                 const std::optional<std::string>& sni,
                                                 const std::optional<HVJSON>& body) {
  HVJSONObject request;
  request["vpn_host"] = host;
  request["vpn_sni"] = sni.value_or(host);
  // A port below 1 stands for the default, 443.
  request["vpn_port"] = port < 1 ? "443" : std::to_string(port);
  request["vpn_timeout_conn"] = std::to_string(connection_timeout_.load());
  request["vpn_timeout_data"] = std::to_string(data_timeout_.load());
  if (body.has_value() && body->is_object()) {
    // The caller's keys are copied last and replace the defaults, so a body holding "vpn_port"
    // overrides the port given.
    for (const auto& [key, value] : body->get_ref<const HVJSONObject&>()) request[key] = value;
  }
  return HVJSON(std::move(request));
}

std::vector<HVBrokerStream::Piece> HVPortalBroker::requestPieces(const std::string& msgid,
                                                                 const std::string& json) {
  const std::string name = msgid + ",";
  std::vector<HVBrokerStream::Piece> pieces;
  pieces.emplace_back(HVBrokerStream::Piece{'P', 'M', 'S', 'G'});
  HVBrokerStream::Piece length(4);
  // The length word counts the name with its comma and the JSON, not the tag or itself: msgid
  // "login" with json "{}" gives 6 + 2 = 8.
  hv_be32_put(length.data(), static_cast<uint32_t>(name.size() + json.size()));
  pieces.push_back(std::move(length));
  pieces.emplace_back(name.begin(), name.end());
  pieces.emplace_back(json.begin(), json.end());
  return pieces;
}

std::shared_ptr<HVPortalBrokerMsgReq> HVPortalBroker::messageHostPortSniMsgidParamCompletion(
    const std::string& host, int64_t port, const std::optional<std::string>& sni,
    const std::string& msgid, const std::optional<HVJSON>& param, Completion completion) {
  auto request = HVPortalBrokerMsgReq::create();
  sendRequestHostPortSniMsgidParamCompletion(request, host, port, sni, msgid, param,
                                             std::move(completion));
  // The request is returned at once so that the caller can abort it.
  return request;
}

void HVPortalBroker::sendRequestHostPortSniMsgidParamCompletion(
    const std::shared_ptr<HVPortalBrokerMsgReq>& request, const std::string& host, int64_t port,
    const std::optional<std::string>& sni, const std::string& msgid,
    const std::optional<HVJSON>& param, Completion completion) {
  HVDispatch::async(
      [request, host, port, sni, msgid, param, completion = std::move(completion)]() mutable {
        HVPortalBrokerMsgRsp rsp;
        rsp.host = host;
        rsp.port = port;
        const std::string json = hv_json_dump(msgreqWithHostPortSniBody(host, port, sni, param));
        // The stream's completion holds the request, which holds the stream: the pair lives until
        // the completion is taken or an abort drops it.
        request->stream()->postRequestsCompletion(
            requestPieces(msgid, json), [request, rsp, completion = std::move(completion)](
                                            int64_t code, const HVJSON& reply) mutable {
              // code is the stream's outcome: kFailure for a local failure, else the reply's
              // errcode.
              rsp.errcode = code;
              rsp.errmsg = errorTextForCode(code);
              const HVJSON* data = hv_json_find(reply, "data");
              // A missing or non-object "data" gives an empty object.
              rsp.data = data != nullptr && data->is_object() ? *data : HVJSON(HVJSONObject());
              // An abort that comes after the reply still keeps the completion from being called.
              if (!request->aborted() && completion) completion(rsp);
              request->stream()->close();
            });
      });
}

HVPortalBrokerMsgRsp HVPortalBroker::messageHostPortSniMsgidParam(
    const std::string& host, int64_t port, const std::optional<std::string>& sni,
    const std::string& msgid, const std::optional<HVJSON>& param) {
  if (HVDispatch::isMainThread()) {
    // The reply is delivered on this thread's queue: waiting here would never end.
    HVLog(2,
          "[trace][vpncli][HVPortalBroker messageHostPortSniMsgidParam] %s refused on the "
          "main thread",
          msgid.c_str());
    HVPortalBrokerMsgRsp rsp;
    rsp.host = host;
    rsp.port = port;
    // Nothing is sent; errcode keeps its default and errmsg gets that code's text.
    rsp.errmsg = errorTextForCode(rsp.errcode);
    return rsp;
  }
  HVSemaphore done;
  HVPortalBrokerMsgRsp kept;
  // kept and done are captured by reference; done.wait() returns only after the completion has
  // signaled.
  messageHostPortSniMsgidParamCompletion(host, port, sni, msgid, param,
                                         [&](const HVPortalBrokerMsgRsp& rsp) {
                                           kept = rsp;
                                           done.signal();
                                         });
  done.wait();
  return kept;
}

HVPortalBrokerMsgRsp HVPortalBroker::messageBrokerHostPortSniMsgidParamBufsize(
    const std::string& host, int64_t port, const std::optional<std::string>& sni,
    const std::string& msgid, const std::optional<HVJSON>& param, int64_t bufsize) {
  if (HVDispatch::isMainThread()) throw HVNetworkOnMainThreadException();
  HVPortalBrokerMsgRsp rsp;
  rsp.host = host;
  rsp.port = port;
  const std::string json = hv_json_dump(msgreqWithHostPortSniBody(host, port, sni, param));
  if (bufsize > 0) {
    // The buffer holds at least 1024 bytes: bufsize 100 gives 1024.
    std::string buffer(static_cast<size_t>(bufsize < 1024 ? 1024 : bufsize), '\0');
    rsp.errcode = HVBrokerMessage(msgid.c_str(), json.c_str(), buffer.data(), buffer.size());
    if (rsp.errcode != HVPmsgReplyReader::kFailure) {
      HVJSON reply;
      std::string error;
      // The buffer is read as text up to its first zero byte; a parse failure keeps
      // HVBrokerMessage's code and no data.
      if (hv_json_parse_text(reply, buffer.c_str(), error)) {
        rsp.errcode = HVDictionaryKit::dictionaryIntegerForKeyWithDefault(
            reply, "errcode", HVPmsgReplyReader::kFailure);
        const HVJSON* data = hv_json_find(reply, "data");
        rsp.data = data != nullptr && data->is_object() ? *data : HVJSON(HVJSONObject());
      }
    }
  } else {
    // With no buffer only the code comes back.
    rsp.errcode = HVBrokerMessage(msgid.c_str(), json.c_str(), nullptr, 0);
  }
  rsp.errmsg = errorTextForCode(rsp.errcode);
  return rsp;
}

void HVPortalBroker::setTimeoutOfConnectionReadWrite(int64_t connection, int64_t read_write) {
  // The values go into requests built after this call.
  connection_timeout_.store(connection);
  data_timeout_.store(read_write);
}
