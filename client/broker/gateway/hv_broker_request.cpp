/*
 * Builds the two gateway request frames and sends each over a new socket from the factory. It
 * reads back one length-prefixed reply frame and turns it into a JSON result and an optional error
 * for the caller's completion. Ticket requests run in order on a one-at-a-time queue made on first
 * use; dynamic-code requests go to the global dispatch pool. Each request stores its completion in
 * a slot under mu_, and the worker takes it back with TakeCompletion, so a slot that cancel() or a
 * later request has changed decides what gets called. Each queued task captures
 * shared_from_this(), which keeps the object alive until its exchange has ended.
 */
#include "client/broker/gateway/hv_broker_request.h"

#include <algorithm>

#include "client/broker/gateway/hv_client_socket.h"
#include "client/broker/gateway/hv_net_msg.h"
#include "client/broker/gateway/hv_portal_broker.h"
#include "client/kits/hv_app_log.h"
#include "client/kits/hv_data_kit.h"
#include "client/kits/hv_dictionary_kit.h"
#include "client/kits/hv_utf.h"
#include "core/runtime/hv_endian.h"

namespace {

// The reply header is read first: the tag, length and result words, 4 bytes each. The length word
// at offset 4 counts everything after the first 8 bytes, so the rest to read after these 12 is len
// - 4.
constexpr size_t kReplyHead = 12;
constexpr uint64_t kTicketMsgCapacity = 1024;
// The dynamic-code frame gets a fixed capacity, unlike the ticket frame, which grows with its
// JSON.
constexpr uint64_t kDYCodeMsgCapacity = 4096;
// The code for local failures (bad input, no reply, a short or unparsable reply), as opposed to a
// nonzero result word from the gateway.
constexpr int64_t kFailed = -1;

// No JSON, and an error in this class's domain with no text.
HVBrokerRequest::Outcome Failure(int64_t code) {
  return {std::nullopt, HVError{HVBrokerRequest::kErrorDomain, code, std::nullopt}};
}

// {"Ticket":…,"Username":…,"Password":…} without blanks; none when a value is not UTF-8.
std::optional<std::string> TicketJson(const std::string& ticket, const std::string& username,
                                      const std::string& password) {
  // Keys come out in this order, and the first value that is not valid UTF-8 drops the whole text.
  const std::pair<const char*, const std::string*> members[] = {
      {"Ticket", &ticket}, {"Username", &username}, {"Password", &password}};
  std::string json = "{";
  for (const auto& [key, value] : members) {
    if (!hv_utf8_valid(*value)) return std::nullopt;
    // json is still just "{" until a member has been added, so every member but the first gets a
    // leading comma.
    if (json.size() > 1) json += ",";
    json += hv_json_dump(HVJSON(key)) + ":" + hv_json_dump(HVJSON(*value));
  }
  return json + "}";
}

// The frame of the ticket request, sized to the JSON (at least 1,024 bytes of capacity).
HVBrokerRequest::Bytes TicketFrame(const std::string& json) {
  // 8 bytes of tag and length, 4 more, then the text rounded up to a multiple of 4. For example, a
  // 1,001-byte JSON needs 8 + 4 + 1,004 = 1,016, so the 1,024 floor wins, while a 2,000-byte JSON
  // needs 2,012.
  const uint64_t need = 8 + 4 + (json.size() + 3) / 4 * 4;
  HVNetMsg msg(std::max(kTicketMsgCapacity, need));
  msg.setTag(HVBrokerRequest::kTagSSOTicket);
  msg.beginBuild();
  msg.putStr(json);
  msg.endBuild();
  // Copies only the built length, not the whole capacity.
  return HVBrokerRequest::Bytes(msg.bytes(), msg.bytes() + msg.length());
}

// The reply as a message positioned after its header; the result word (0 is success).
uint32_t OpenReply(const HVBrokerRequest::Bytes& reply, std::unique_ptr<HVNetMsg>& msg) {
  // The capacity is the reply size plus one, capped at kMaxReplyFrame. The copy takes at most that
  // capacity, so a longer reply is cut short.
  const uint64_t capacity = std::min<uint64_t>(reply.size() + 1, HVNetMsg::kMaxReplyFrame);
  msg = std::make_unique<HVNetMsg>(capacity);
  std::copy_n(reply.begin(), std::min<uint64_t>(reply.size(), capacity), msg->mutableBytes());
  // Both callers check first that the reply holds at least 12 bytes, so all three header words are
  // present.
  msg->beginParse();
  msg->getInt32();  // tag
  msg->getInt32();  // length
  return msg->getInt32();
}

// The "retCode" as the text of an error: a text as it is, another value as JSON, "" without.
std::string RetCodeText(const HVJSON& json) {
  const HVJSON* value = hv_json_find(json, "retCode");
  if (value == nullptr) return "";
  // A text retCode such as "E1" comes back without quotes; a number such as 1001 comes back as
  // "1001".
  if (value->is_string()) return value->get_ref<const std::string&>();
  return hv_json_dump(*value);
}

}  // namespace

std::shared_ptr<HVBrokerRequest> HVBrokerRequest::create() {
  // Every exchange calls this factory again, so each request gets its own socket.
  return createWithSocketFactory([] { return HVClientSocket::socketOfLocalHalvar(0); });
}

std::shared_ptr<HVBrokerRequest> HVBrokerRequest::createWithSocketFactory(SocketFactory factory) {
  // The constructor is private and the request methods need shared_from_this, so objects only
  // exist through this shared_ptr.
  return std::shared_ptr<HVBrokerRequest>(new HVBrokerRequest(std::move(factory)));
}

HVBrokerRequest::~HVBrokerRequest() {
  // Queued operations hold this object, so none is waiting any more; the queue goes quietly.
  std::shared_ptr<HVOperationQueue> queue = std::move(queue_);
  if (queue != nullptr) queue->cancelAll();
}

void HVBrokerRequest::getSSO4APortalWithHostPortSniTicketUsernamePasswordCompletion(
    const std::string&, int64_t, const std::optional<std::string>&,
    const std::optional<std::string>& ticket, const std::optional<std::string>& username,
    const std::optional<std::string>& password, Completion completion) {
  // Absent values become empty strings before the UTF-8 check. A failed check completes at once on
  // the caller's thread with code -1, without storing the completion or creating the queue.
  const std::optional<std::string> json =
      TicketJson(ticket.value_or(""), username.value_or(""), password.value_or(""));
  if (!json.has_value()) {
    if (completion) completion(std::nullopt, HVError{kErrorDomain, kFailed, std::nullopt});
    return;
  }
  std::shared_ptr<HVOperationQueue> queue;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Replaces any ticket completion still stored; whichever queued exchange finishes first takes
    // it.
    pending_ticket_ = std::move(completion);
    // A queue of width 1, made again after each cancel, so ticket exchanges run one at a time in
    // order.
    if (queue_ == nullptr) queue_ = std::make_shared<HVOperationQueue>(1);
    queue = queue_;
  }
  HVLog(2, "[trace][vpncli][HVBrokerRequest getSSO4APortal] ticket request of %zu bytes",
        json->size());
  // The operation holds the queue too: a cancel on another thread then never waits for it.
  queue->async([self = shared_from_this(), queue, frame = TicketFrame(*json)] {
    // [&self] refers to the outer lambda's captured copy. That is valid because
    // sendRequestDataComplection calls the block before it returns.
    self->sendRequestDataComplection(frame, [&self](const std::optional<Bytes>& reply) {
      const Outcome outcome = ticketOutcomeOfReply(reply);
      // Taken after the outcome is computed; it is empty when cancel() ran in the meantime, and
      // then nothing is called.
      Completion completion = self->TakeCompletion(&HVBrokerRequest::pending_ticket_);
      if (completion) completion(outcome.first, outcome.second);
    });
  });
}

void HVBrokerRequest::getSSODYCodeAndAppIdWithHostPortSniTicketCompletion(
    const std::string&, int64_t, const std::optional<std::string>&,
    const std::optional<std::string>& ticket, Completion completion) {
  // Unlike the ticket request, there is no input check here: the hex is converted and the frame is
  // always sent.
  const HVData raw = HVDataKit::dataWithHexString(ticket.value_or(""));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stored before the task is posted, so the worker's TakeCompletion finds it. cancel() leaves
    // this slot alone.
    pending_dycode_ = std::move(completion);
  }
  HVNetMsg msg(kDYCodeMsgCapacity);
  msg.setTag(kTagSSODYCode);
  msg.beginBuild();
  msg.putTicket(raw);
  msg.endBuild();
  Bytes frame(msg.bytes(), msg.bytes() + msg.length());
  // Runs on the global pool, not the ticket queue, so several dynamic-code exchanges may overlap.
  HVDispatch::async([self = shared_from_this(), frame = std::move(frame)] {
    self->sendRequestDataComplection(frame, [&self](const std::optional<Bytes>& reply) {
      const Outcome outcome = dyCodeOutcomeOfReply(reply);
      Completion completion = self->TakeCompletion(&HVBrokerRequest::pending_dycode_);
      if (completion) completion(outcome.first, outcome.second);
    });
  });
}

void HVBrokerRequest::sendRequestDataComplection(const Bytes& request, const ReplyBlock& block) {
  // A missing factory or a null socket is handled like a tunnel that failed to open.
  std::unique_ptr<HVClientSocket> socket = factory_ ? factory_() : nullptr;
  if (socket == nullptr || !socket->openTunnel()) {
    block(std::nullopt);
    return;
  }
  // The relay keeps the connection open after the reply: the frame's own length ends the read.
  socket->setDataTimeout(HVPortalBroker::dataTimeout());
  // A short write counts as a failure, and the socket is closed before it is reported.
  if (socket->sendEx(request.data(), request.size()) != static_cast<int64_t>(request.size())) {
    socket->closeEx();
    block(std::nullopt);
    return;
  }
  Bytes reply(kReplyHead);
  // recvAll reports the bytes it actually got, which may be fewer than asked.
  size_t got = socket->recvAll(reply.data(), kReplyHead);
  if (got == kReplyHead) {
    // The length word is big-endian. For example, len 20 means a 28-byte frame, with 16 bytes
    // still to read after the 12-byte header.
    const uint64_t len = hv_be32_get(reply.data() + 4);
    // A len below 4 would make len - 4 wrap around; the upper bound keeps the buffer within
    // kMaxReplyFrame.
    if (len < 4 || 8 + len > HVNetMsg::kMaxReplyFrame) {
      socket->closeEx();
      block(std::nullopt);
      return;
    }
    reply.resize(8 + len);
    got += socket->recvAll(reply.data() + kReplyHead, len - 4);
  }
  socket->closeEx();
  // Trims to what actually arrived, so a partial header or body is passed on as it is for the
  // outcome functions to judge; only zero bytes becomes none.
  reply.resize(got);
  block(got > 0 ? std::optional<Bytes>(std::move(reply)) : std::nullopt);
}

std::optional<HVJSON> HVBrokerRequest::parserJsonStringFilterNoVisibleChar(const std::string& text,
                                                                           bool filter) {
  // A copy, because the filter edits it in place.
  std::string source = text;
  if (filter) {
    // Bytes of multi-byte characters are all 0x80 or above, so whole characters go.
    source.erase(std::remove_if(source.begin(), source.end(),
                                [](char c) {
                                  const auto u = static_cast<unsigned char>(c);
                                  // Drops control bytes, DEL and every byte of 0x80 or above.
                                  return u < 0x20 || u > 0x7E;
                                }),
                 source.end());
  }
  if (source.empty()) return std::nullopt;
  HVJSON json;
  std::string error;
  // A parse failure and a non-object value such as an array both give none; the parser's error
  // text is dropped.
  if (!hv_json_parse_text(json, source, error) || !json.is_object()) return std::nullopt;
  return json;
}

HVBrokerRequest::Outcome HVBrokerRequest::ticketOutcomeOfReply(const std::optional<Bytes>& reply) {
  // Anything shorter than the 12-byte header fails here, before OpenReply reads its three words.
  if (!reply.has_value() || reply->size() < kReplyHead) return Failure(kFailed);
  std::unique_ptr<HVNetMsg> msg;
  const uint32_t result = OpenReply(*reply, msg);
  // A nonzero result word becomes the error code as an unsigned value, with no JSON.
  if (result != 0) return Failure(result);
  const std::optional<std::string> text = msg->getStr();
  if (!text.has_value() || text->empty()) return Failure(kFailed);
  std::optional<HVJSON> json = parserJsonStringFilterNoVisibleChar(*text, false);
  // The raw text is tried first, so valid JSON with non-ASCII strings keeps them; the stripped
  // text is only the fallback.
  if (!json.has_value()) json = parserJsonStringFilterNoVisibleChar(*text, true);
  if (!json.has_value()) return Failure(kFailed);
  // Only a retCode of 1000 is success. Any other value still returns the JSON, with an error of
  // code 0 whose text is RetCodeText ("" when retCode is missing).
  if (HVDictionaryKit::dictionaryIntegerForKey(*json, "retCode") == 1000)
    return {json, std::nullopt};
  return {json, HVError{kErrorDomain, 0, RetCodeText(*json)}};
}

HVBrokerRequest::Outcome HVBrokerRequest::dyCodeOutcomeOfReply(const std::optional<Bytes>& reply) {
  if (!reply.has_value() || reply->size() < kReplyHead) return Failure(kFailed);
  std::unique_ptr<HVNetMsg> msg;
  const uint32_t result = OpenReply(*reply, msg);
  if (result != 0) return Failure(result);
  HVJSONObject url;
  // A missing string item gives "" rather than an error, so a reply with only its header still
  // succeeds.
  url["url"] = msg->getStr().value_or("");
  return {HVJSON(std::move(url)), std::nullopt};
}

void HVBrokerRequest::cancel() {
  std::shared_ptr<HVOperationQueue> queue;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue = std::move(queue_);
    // The next ticket request builds a new queue. cancelAll runs after the lock is released, so
    // mu_ is not held while operations are dropped.
    queue_ = nullptr;
    // Only the ticket slot is cleared; a stored dynamic-code completion stays.
    pending_ticket_ = nullptr;
  }
  if (queue != nullptr) queue->cancelAll();
}

HVBrokerRequest::Completion HVBrokerRequest::TakeCompletion(Completion HVBrokerRequest::*slot) {
  std::lock_guard<std::mutex> lock(mu_);
  // The member pointer picks the slot. Assigning nullptr after the move leaves the slot surely
  // empty, because a moved-from std::function has an unspecified state.
  Completion completion = std::move(this->*slot);
  this->*slot = nullptr;
  return completion;
}

bool HVBrokerRequest::hasOperationQueue() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_ != nullptr;
}

bool HVBrokerRequest::hasPendingGetSSOTicketComplection() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Only a snapshot: another thread may change it as soon as the lock is released.
  return static_cast<bool>(pending_ticket_);
}

bool HVBrokerRequest::hasPendingGetSSODYCodeComplection() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<bool>(pending_dycode_);
}
