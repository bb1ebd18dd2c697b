/*
 * Sends request pieces over an event-driven client stream and hands the single reply, assembled by
 * HVPmsgReplyReader, to one stored completion. Requests are queued on the main thread and written
 * once the stream has reported writable. Readable events feed the reader until it is done or has
 * failed. pong then calls the completion at most once, and close tears the stream down on the main
 * thread. abort sets a flag that stops later pongs, and the stream holds only a weak delegate, so
 * the caller's shared_ptr keeps the object alive.
 */
#include "client/broker/gateway/hv_broker_stream.h"

#include <cerrno>
#include <utility>

#include "client/facade/hv_lib_halvar.h"
#include "client/kits/hv_app_log.h"
#include "platform/dispatch/hv_dispatch.h"

namespace {

// Runs task on the main thread: now when called there, else posted.
void OnMain(HVTask task) {
  if (HVDispatch::isMainThread()) {
    task();
  } else {
    HVDispatch::asyncMain(std::move(task));
  }
}

}  // namespace

std::shared_ptr<HVBrokerStream> HVBrokerStream::create() {
  return createHostPort(HVLibHalvar::loopbackIP(), HVLibHalvar::getPort());
}

std::shared_ptr<HVBrokerStream> HVBrokerStream::createHostPort(const std::string& host,
                                                               int64_t port) {
  std::shared_ptr<HVBrokerStream> broker(new HVBrokerStream());
  broker->Connect(host, port);
  return broker;
}

HVBrokerStream::~HVBrokerStream() {
  // Detaches the delegate so no events reach a dying object; the stream is not disconnected here.
  if (stream_ != nullptr) stream_->setDelegate({});
}

void HVBrokerStream::Connect(const std::string& host, int64_t port) {
  auto stream = HVClientStream::create();
  // weak_from_this works because createHostPort already owns the object in a shared_ptr. stream_
  // is set before connecting, so the first events find it.
  stream->setDelegate(weak_from_this());
  {
    std::lock_guard<std::mutex> lock(mu_);
    stream_ = stream;
  }
  stream->connectHostPort(host, port);
}

void HVBrokerStream::postRequestsCompletion(std::vector<Piece> requests, Completion completion) {
  auto self = shared_from_this();
  OnMain([self, requests = std::move(requests), completion = std::move(completion)]() mutable {
    if (self->aborted()) return;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      // A second post replaces a completion that has not yet been called.
      self->completion_ = std::move(completion);
    }
    // finished_ is set by a close event or by CloseNow, so a post after either fails at once
    // instead of queuing.
    if (self->finished_) {
      // Refused or closed before the request was handed over.
      self->pong(HVPmsgReplyReader::kFailure);
      return;
    }
    for (Piece& piece : requests) self->reqdatas_.push_back(std::move(piece));
    // Does nothing until the first writable event has set connected_; that event calls ping
    // itself.
    self->ping();
  });
}

void HVBrokerStream::postRequestCompletion(Piece request, Completion completion) {
  std::vector<Piece> requests;
  requests.push_back(std::move(request));
  postRequestsCompletion(std::move(requests), std::move(completion));
}

void HVBrokerStream::ping() {
  if (aborted() || reqdatas_.empty() || !connected_) return;
  // Moved out first. Pieces after a refused write are dropped, not kept for a later ping.
  std::vector<Piece> pieces = std::move(reqdatas_);
  reqdatas_.clear();
  for (Piece& piece : pieces) {
    // A refused write closes the stream; its close event finishes the exchange.
    if (!out_.write(*stream_, std::move(piece))) return;
  }
}

void HVBrokerStream::clientStreamHandleEvent(HVClientStream& stream, int64_t event) {
  switch (event) {
    case HV_STREAM_EVENT_WRITABLE:
      connected_ = true;
      // Whatever out_ still holds is flushed before ping writes newer pieces.
      if (!out_.empty()) out_.flush(stream);
      ping();
      break;
    case HV_STREAM_EVENT_READABLE:
      readResponse();
      break;
    case HV_STREAM_EVENT_CLOSED:
      connected_ = false;
      finished_ = true;
      pong(HVPmsgReplyReader::kFailure);
      break;
    default:
      break;
  }
}

void HVBrokerStream::readResponse() {
  uint8_t buf[16384];
  while (stream_ != nullptr && reader_.wanted() > 0) {
    // Asks for no more than the reader wants, so bytes past the reply frame stay in the stream.
    const size_t want = reader_.wanted() < sizeof(buf) ? reader_.wanted() : sizeof(buf);
    const int64_t n = stream_->readMaxLength(buf, want);
    // No data yet is not an error: the next readable event resumes the read.
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      pong(HVPmsgReplyReader::kFailure);
      return;
    }
    // The length is logged once, on the read that moves the reader past its length state.
    const bool had_length = reader_.state() != HVPmsgReplyReader::State::kLength;
    reader_.put(buf, static_cast<size_t>(n));
    if (!had_length && reader_.state() != HVPmsgReplyReader::State::kLength) {
      HVLog(2, "[trace][vpncli][HVBrokerStream readResponse] Message response length: %u",
            reader_.length());
    }
  }
  if (reader_.state() == HVPmsgReplyReader::State::kFailed) {
    pong(HVPmsgReplyReader::kFailure);
  } else if (reader_.state() == HVPmsgReplyReader::State::kDone) {
    pong(0);
  }
}

void HVBrokerStream::pong(int64_t code) {
  // A success before the reader is done is ignored, so a partial body is never delivered.
  if (code == 0 && reader_.state() != HVPmsgReplyReader::State::kDone) return;
  Completion completion;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // abort sets the flag under this same lock, so once abort has returned no completion is taken.
    if (aborted()) return;
    completion = std::move(completion_);
    completion_ = nullptr;
  }
  if (!completion) return;
  // Keeps the object alive while the completion runs, since it may drop the caller's last
  // reference.
  std::shared_ptr<HVBrokerStream> keep = shared_from_this();
  if (code != 0) {
    completion(code, HVPmsgReplyReader::FailureReply(code));
  } else {
    const auto [result, reply] = HVPmsgReplyReader::Interpret(reader_.body());
    completion(result, reply);
  }
  // Every delivered reply, success or failure, ends with the stream closed.
  close();
}

int64_t HVBrokerStream::abort() {
  Completion dropped;
  int64_t port = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    aborted_.store(true);
    dropped = std::move(completion_);
    completion_ = nullptr;
    // The port is read before close() clears stream_; it is 0 when there is no stream.
    if (stream_ != nullptr) port = stream_->srcPort();
  }
  close();
  return port;
}

void HVBrokerStream::close() {
  // A weak capture: an object that is gone by the time the main thread runs this is left alone.
  std::weak_ptr<HVBrokerStream> weak = weak_from_this();
  OnMain([weak] {
    if (auto self = weak.lock()) self->CloseNow();
  });
}

void HVBrokerStream::CloseNow() {
  connected_ = false;
  finished_ = true;
  reqdatas_.clear();
  out_.clear();
  reader_.reset();
  std::shared_ptr<HVClientStream> stream;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taken under the lock; it is detached and disconnected outside it.
    stream = std::move(stream_);
    stream_ = nullptr;
  }
  if (stream != nullptr) {
    stream->setDelegate({});
    stream->disconnect();
  }
}
