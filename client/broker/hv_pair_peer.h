#pragma once
// One end of a paired link of JSON messages through the core port. Each end connects and
// introduces itself with "PAIR", a 4-byte big-endian length and a JSON handshake
// {"name", "peer_port", "timeout"}; the first end names partner port 0 and waits, the second
// names the first end's source port, and the core joins the two connections. Then every
// message is a 4-byte big-endian length and that many bytes of JSON, end to end.
//
// Main thread only, like the stream events it runs on.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/broker/hv_client_stream.h"
#include "client/broker/hv_pair_frame_reader.h"
#include "client/broker/hv_stream_out_queue.h"
#include "core/runtime/hv_json.h"

class HVPairPeer;

class HVPairPeerDelegate {
 public:
  virtual ~HVPairPeerDelegate() = default;
  // port >= 1: the handshake went out and port is this end's source port; 0: the link closed
  // (or could not be made).
  virtual void pairpeerHandleOpened(HVPairPeer& peer, int64_t port) = 0;
  // One message; null when its text is not JSON.
  virtual void pairpeerHandleRequest(HVPairPeer& peer, const HVJSON& request) = 0;
};

class HVPairPeer : public HVClientStreamDelegate, public std::enable_shared_from_this<HVPairPeer> {
 public:
  // Size of one read and of the pieces a message is written in.
  static constexpr size_t kPieceSize = 16384;
  // Seconds a first end asks the core to wait for its partner.
  static constexpr const char* kTimeout = "10";

  enum State : int64_t { kClosed = 0, kConnected = 1, kPaired = 2 };

  static std::shared_ptr<HVPairPeer> create();
  ~HVPairPeer() override;

  // Connects to the core port on 127.0.0.1 and pairs with the end whose source port is
  // peer_port (0: be the first end). Bytes of an earlier link are dropped.
  void joinPeerName(int64_t port, int64_t peer_port, const std::optional<std::string>& name);
  // Sends one message (its JSON text); nothing goes out before the link is paired.
  void writeRequest(const HVJSON& request);
  // Writes bytes in pieces of at most kPieceSize; an empty buffer writes nothing.
  void writePackByPackRequestData(const std::vector<uint8_t>& data);
  // Closes the link; the delegate hears port 0 when the link was up or being made.
  void disconnect();
  // Closes the link and forgets delegate, stream and name without telling anybody.
  void abolish();

  void clientStreamHandleEvent(HVClientStream& stream, int64_t event) override;

  // The pieces one message goes out in: its 4-byte length, then its text in pieces of at most
  // kPieceSize.
  static std::vector<std::vector<uint8_t>> messagePieces(const std::string& text);

  // The check each connection of the link must pass before its handshake goes out (see
  // HVClientStream::setOpenCheck); a refused one closes the link.
  void setOpenCheck(HVClientStream::OpenCheck check);

  void setDelegate(std::weak_ptr<HVPairPeerDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<HVPairPeerDelegate> delegate() const { return delegate_.lock(); }
  const std::optional<std::string>& name() const { return name_; }
  void setName(const std::optional<std::string>& name) { name_ = name; }
  int64_t peerPort() const { return peer_port_; }
  int64_t state() const { return state_; }
  bool connected() const { return state_ != kClosed; }
  // Bytes received and not yet cut into messages.
  size_t offset() const { return reader_.offset(); }
  const std::shared_ptr<HVClientStream>& stream() const { return stream_; }

 private:
  HVPairPeer() = default;

  void handshake();
  void readRequest();
  void Tell(int64_t port);
  bool SendPieces(std::vector<std::vector<uint8_t>> pieces, bool handshake = false);

  std::weak_ptr<HVPairPeerDelegate> delegate_;
  std::optional<std::string> name_;
  HVPairFrameReader reader_;
  std::vector<uint8_t> read_data_ = std::vector<uint8_t>(kPieceSize);
  int64_t peer_port_ = 0;
  int64_t state_ = kClosed;
  // A join is under way: its failure is reported even before the link opened.
  bool joining_ = false;
  std::shared_ptr<HVClientStream> stream_;
  HVClientStream::OpenCheck open_check_;
  HVStreamOutQueue out_;
};
