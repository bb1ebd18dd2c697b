/*
 * Runs one paired link on an HVClientStream. joinPeerName() connects, and the first opened event
 * moves kClosed to kConnected. The first writable event then sends the "PAIR" handshake and moves
 * to kPaired. After that, readable events feed HVPairFrameReader and writes go through
 * HVStreamOutQueue. A close event ends in disconnect(), which tells the delegate port 0; a
 * handshake that goes out tells it the source port.
 */
#include "client/broker/hv_pair_peer.h"

#include <algorithm>
#include <utility>

#include "client/kits/hv_app_log.h"
#include "core/runtime/hv_endian.h"

namespace {

// With magic the header is 8 bytes, without it 4; e.g. no magic and length 300 gives 00 00 01 2C.
std::vector<uint8_t> Header(const char* magic, size_t length) {
  std::vector<uint8_t> header;
  if (magic != nullptr) header.assign(magic, magic + 4);
  const size_t at = header.size();
  header.resize(at + 4);
  hv_be32_put(header.data() + at, static_cast<uint32_t>(length));
  return header;
}

// Example: 40000 bytes give pieces of 16384, 16384 and 7232; zero bytes give none.
std::vector<std::vector<uint8_t>> Pieces(const uint8_t* bytes, size_t length) {
  std::vector<std::vector<uint8_t>> pieces;
  for (size_t at = 0; at < length; at += HVPairPeer::kPieceSize) {
    const size_t n = std::min(HVPairPeer::kPieceSize, length - at);
    pieces.emplace_back(bytes + at, bytes + at + n);
  }
  return pieces;
}

}  // namespace

std::shared_ptr<HVPairPeer> HVPairPeer::create() {
  std::shared_ptr<HVPairPeer> peer(new HVPairPeer());
  peer->stream_ = HVClientStream::create();
  // The shared_ptr becomes the stream's weak delegate, so the stream does not keep the peer alive.
  peer->stream_->setDelegate(peer);
  return peer;
}

HVPairPeer::~HVPairPeer() {
  // The stream closes itself when it goes.
  if (stream_ != nullptr) stream_->setDelegate({});
}

void HVPairPeer::joinPeerName(int64_t port, int64_t peer_port,
                              const std::optional<std::string>& name) {
  peer_port_ = peer_port;
  name_ = name;
  // abolish() drops the stream, so a join after it builds a new one and installs the delegate and
  // the open check again.
  if (stream_ == nullptr) {
    stream_ = HVClientStream::create();
    stream_->setDelegate(weak_from_this());
    stream_->setOpenCheck(open_check_);
  }
  // Bytes of an earlier link would break the framing of this one.
  reader_.reset();
  out_.clear();
  state_ = kClosed;
  joining_ = true;
  stream_->connectHostPort("127.0.0.1", port);
}

void HVPairPeer::setOpenCheck(HVClientStream::OpenCheck check) {
  open_check_ = std::move(check);
  if (stream_ != nullptr) stream_->setOpenCheck(open_check_);
}

void HVPairPeer::clientStreamHandleEvent(HVClientStream&, int64_t event) {
  switch (event) {
    case HV_STREAM_EVENT_CLOSED:
      // Reports port 0 when a join failed or the link was up; disconnect() ignores a close that
      // finds nothing to end.
      disconnect();
      break;
    case HV_STREAM_EVENT_OPENED:
      // One opened event comes per direction; only the first one moves the state, so that the
      // handshake goes out once per connection.
      if (state_ == kClosed && joining_) state_ = kConnected;
      break;
    case HV_STREAM_EVENT_READABLE:
      readRequest();
      break;
    case HV_STREAM_EVENT_WRITABLE:
      // In kConnected the first writable event sends the handshake; once kPaired, writable events
      // only drain queued bytes.
      if (state_ == kConnected) {
        handshake();
      } else if (stream_ != nullptr) {
        out_.flush(*stream_);
      }
      break;
    default:
      break;
  }
}

void HVPairPeer::handshake() {
  HVJSONObject object;
  object["timeout"] = kTimeout;
  object["name"] = name_.value_or("");
  object["peer_port"] = std::to_string(peer_port_);
  // With no name and peer_port 0 the values are "", "0" and "10"; every value is a string.
  const std::string text = hv_json_dump(HVJSON(object));
  std::vector<std::vector<uint8_t>> pieces;
  pieces.push_back(Header("PAIR", text.size()));
  pieces.emplace_back(text.begin(), text.end());
  if (!SendPieces(std::move(pieces), true)) return;  // the close event follows
  state_ = kPaired;
  joining_ = false;
  // Tell() hands over srcPort(), the local port a second end names as its peer_port.
  Tell(stream_->srcPort());
}

std::vector<std::vector<uint8_t>> HVPairPeer::messagePieces(const std::string& text) {
  std::vector<std::vector<uint8_t>> pieces;
  pieces.push_back(Header(nullptr, text.size()));
  for (auto& piece : Pieces(reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

void HVPairPeer::writeRequest(const HVJSON& request) {
  const std::string text = hv_json_dump(request);
  // The same bound HVPairFrameReader enforces when reading; a longer message is logged and
  // dropped, and the link stays up.
  if (text.size() > HVPairFrameReader::kMaxMessage) {
    HVLog(2, "[trace][vpncli][HVPairPeer writeRequest] A message of %zu bytes is too long",
          text.size());
    return;
  }
  SendPieces(messagePieces(text));
}

void HVPairPeer::writePackByPackRequestData(const std::vector<uint8_t>& data) {
  SendPieces(Pieces(data.data(), data.size()));
}

bool HVPairPeer::SendPieces(std::vector<std::vector<uint8_t>> pieces, bool handshake) {
  // Until the handshake is out, nothing may precede it on the link.
  const bool allowed = handshake ? state_ == kConnected : state_ == kPaired;
  if (stream_ == nullptr || !allowed) {
    HVLog(2, "[trace][vpncli][HVPairPeer writeRequest] The link is not paired; nothing sent");
    return false;
  }
  for (auto& piece : pieces) {
    // False means the stream refused the bytes: out_ has already been cleared, and the stream
    // posts event 0, which runs disconnect().
    if (!out_.write(*stream_, std::move(piece))) return false;
  }
  return true;
}

void HVPairPeer::readRequest() {
  if (stream_ == nullptr) return;
  // One read of at most kPieceSize bytes per readable event; the frame reader keeps partial
  // messages across events.
  const int64_t n = stream_->readMaxLength(read_data_.data(), read_data_.size());
  if (n <= 0) return;  // the end and errors come as event 0
  reader_.put(read_data_.data(), static_cast<size_t>(n));
  // Keeps the peer alive while the delegate runs, in case the delegate drops its last reference.
  std::shared_ptr<HVPairPeer> keep = shared_from_this();
  std::string text;
  while (reader_.next(&text)) {
    HVJSON request;
    std::string error;
    if (!hv_json_parse_text(request, text, error)) request = nullptr;
    if (auto target = delegate()) target->pairpeerHandleRequest(*this, request);
    // The delegate may have closed or re-joined the link.
    if (state_ == kClosed) return;
  }
  if (reader_.failed()) {
    HVLog(2, "[trace][vpncli][HVPairPeer readRequest] A message above %u bytes; link closed",
          HVPairFrameReader::kMaxMessage);
    disconnect();
  }
}

void HVPairPeer::disconnect() {
  HVLog(2, "[trace][vpncli][HVPairPeer disconnect]");
  // Returning early means port 0 is told at most once per link, and not after abolish().
  if (state_ == kClosed && !joining_) return;
  state_ = kClosed;
  joining_ = false;
  out_.clear();
  if (stream_ != nullptr) stream_->disconnect();
  Tell(0);
}

void HVPairPeer::abolish() {
  delegate_.reset();
  state_ = kClosed;
  joining_ = false;
  out_.clear();
  reader_.reset();
  if (stream_ != nullptr) {
    stream_->setDelegate({});
    stream_->disconnect();
    stream_.reset();
  }
  name_.reset();
}

void HVPairPeer::Tell(int64_t port) {
  std::shared_ptr<HVPairPeerDelegate> target = delegate();
  if (target == nullptr) return;
  std::shared_ptr<HVPairPeer> keep = shared_from_this();
  target->pairpeerHandleOpened(*this, port);
}
