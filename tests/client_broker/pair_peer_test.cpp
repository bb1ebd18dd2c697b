// The pairing peer against a python3 stand-in for the far end of the link, which records the
// handshake and the frames it gets and writes frames in the splits a test asks for.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/broker/hv_pair_peer.h"
#include "core/runtime/hv_json.h"
#include "tests/net/http_test_peer.h"
#include "tests/support/hv_accept_peer.h"
#include "tests/support/hv_main_queue_test.h"
#include "tests/support/hv_peer_lines.h"
#include "tests/support/hv_test_process.h"
#include "tests/support/hv_wire_text.h"

namespace {

class FarEnd : public hvtest::AcceptPeer {
 public:
  FarEnd()
      : AcceptPeer(
            {"python3", std::string(HV_SOURCE_DIR) + "/tests/client_broker/pair_test_peer.py"},
            "ACCEPT ", hvtest::Stderr::kInherit) {}
};

std::string Sha256(const std::string& data) {
  std::string out;
  hvtest::Run({"sha256sum"}, &out, hvtest::Stderr::kInherit, data);
  return out.substr(0, 64);
}

class PeerRecorder : public HVPairPeerDelegate {
 public:
  void pairpeerHandleOpened(HVPairPeer& peer, int64_t port) override {
    EXPECT_TRUE(HVDispatch::isMainThread());
    opened.push_back(port);
    if (on_opened) on_opened(peer, port);
  }
  void pairpeerHandleRequest(HVPairPeer& peer, const HVJSON& request) override {
    requests.push_back(request);
    held_at_delivery.push_back(peer.offset());
  }
  std::vector<int64_t> opened;
  std::vector<HVJSON> requests;
  std::vector<size_t> held_at_delivery;  // bytes still buffered when a message was delivered
  std::function<void(HVPairPeer&, int64_t)> on_opened;
};

class PairPeerTest : public hvtest::MainQueueTest {
 protected:
  HVJSON Answer(FarEnd& end) {
    HVJSON answer = hvtest::NextJsonLine(*queue_, end);
    EXPECT_FALSE(answer.is_null()) << "no answer";
    return answer;
  }
  // A peer paired with the far end; its handshake in *handshake.
  std::shared_ptr<HVPairPeer> Pair(FarEnd& end, PeerRecorder& rec,
                                   const std::shared_ptr<PeerRecorder>& own, int64_t peer_port,
                                   const std::optional<std::string>& name, HVJSON* handshake) {
    auto peer = HVPairPeer::create();
    peer->setDelegate(own);
    peer->joinPeerName(end.port(), peer_port, name);
    const HVJSON first = Answer(end);
    if (handshake != nullptr) *handshake = first;
    EXPECT_TRUE(RunUntil([&] { return !rec.opened.empty(); }));
    return peer;
  }
  // Sends a command to the far end and waits for its answer.
  HVJSON Command(FarEnd& end, const std::string& line) {
    EXPECT_TRUE(end.WriteLine(line));
    return Answer(end);
  }
};

TEST_F(PairPeerTest, HandshakeNamesThePartnerAndMessagesArriveFramed) {
  struct Case {
    int64_t peer_port;
    std::optional<std::string> name;
    const char* sent_port;
    const char* sent_name;
  };
  for (const Case& c :
       {Case{0, "utun_control", "0", "utun_control"}, Case{40123, std::nullopt, "40123", ""}}) {
    SCOPED_TRACE(c.sent_port);
    FarEnd end;
    ASSERT_NE(end.port(), 0);
    auto rec = std::make_shared<PeerRecorder>();
    auto peer = HVPairPeer::create();
    peer->setDelegate(rec);
    peer->joinPeerName(end.port(), c.peer_port, c.name);
    // Not paired yet: nothing may go out before the handshake.
    peer->writeRequest(HVJSON(HVJSONObject{{"early", "1"}}));
    const HVJSON hello = Answer(end);
    ASSERT_TRUE(RunUntil([&] { return !rec->opened.empty(); }));
    EXPECT_EQ(hv_json_get_str(hello, "magic"), "PAIR");
    const HVJSON& handshake = hv_json_get_obj(hello, "handshake");
    EXPECT_EQ(handshake.size(), 3u) << hv_json_dump(handshake);
    EXPECT_EQ(hv_json_get_str(handshake, "peer_port"), c.sent_port);
    EXPECT_EQ(hv_json_get_str(handshake, "name"), c.sent_name);
    EXPECT_EQ(hv_json_get_str(handshake, "timeout"), "10");
    // Paired as soon as the handshake is out, with this end's source port.
    ASSERT_EQ(rec->opened.size(), 1u);
    EXPECT_EQ(rec->opened[0], peer->stream()->srcPort());
    EXPECT_GT(rec->opened[0], 0);
    EXPECT_EQ(peer->state(), HVPairPeer::kPaired);
    EXPECT_TRUE(peer->connected());

    // The next bytes on the link are one framed message: the handshake went out once.
    HVJSONObject ping{{"cmd", "utun_ping"}};
    peer->writeRequest(HVJSON(ping));
    HVJSON got = Command(end, "recv");
    EXPECT_EQ(hv_json_get_str(got, "head"), hv_json_dump(HVJSON(ping)));
  }
}

TEST_F(PairPeerTest, LongMessageGoesOutInPiecesAndArrivesWhole) {
  // {"blob": "xxx..."} of exactly 40000 bytes.
  const std::string prefix = "{\"blob\": \"";
  HVJSONObject big{{"blob", std::string(40000 - prefix.size() - 2, 'x')}};
  const std::string text = hv_json_dump(HVJSON(big));
  ASSERT_EQ(text.size(), 40000u);
  std::vector<size_t> sizes;
  for (const auto& piece : HVPairPeer::messagePieces(text)) sizes.push_back(piece.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 16384, 16384, 7232}));
  std::vector<size_t> empty_sizes;
  for (const auto& piece : HVPairPeer::messagePieces("")) empty_sizes.push_back(piece.size());
  EXPECT_EQ(empty_sizes, (std::vector<size_t>{4}));

  FarEnd end;
  ASSERT_NE(end.port(), 0);
  auto rec = std::make_shared<PeerRecorder>();
  auto peer = Pair(end, *rec, rec, 0, "utun_control", nullptr);
  peer->writeRequest(HVJSON(big));
  HVJSON got = Command(end, "recv");
  EXPECT_EQ(hv_json_get_int(got, "length"), 40000);
  EXPECT_EQ(hv_json_get_str(got, "sha256"), Sha256(text));
  // Raw bytes go out as they are; an empty buffer writes nothing.
  peer->writePackByPackRequestData({});
  const std::string raw = hvtest::LengthPrefixed("{\"raw\": 1}");
  peer->writePackByPackRequestData(std::vector<uint8_t>(raw.begin(), raw.end()));
  got = Command(end, "recv");
  EXPECT_EQ(hv_json_get_str(got, "head"), "{\"raw\": 1}");
}

TEST_F(PairPeerTest, MessagesAreCutFromAnySplitOfTheStream) {
  FarEnd end;
  ASSERT_NE(end.port(), 0);
  auto rec = std::make_shared<PeerRecorder>();
  auto peer = Pair(end, *rec, rec, 0, "utun_control", nullptr);

  // Two messages in one write: both come from one read, the second still held while the
  // first is delivered.
  const std::string a = hvtest::LengthPrefixed("{\"cmd\": \"utun_alive\"}");
  const std::string b = hvtest::LengthPrefixed("{\"cmd\": \"utun_stop\", \"n\": 2}");
  Command(end, "send " + hvtest::HexOf(a + b));
  ASSERT_TRUE(RunUntil([&] { return rec->requests.size() == 2; }));
  EXPECT_EQ(hv_json_get_str(rec->requests[0], "cmd"), "utun_alive");
  EXPECT_EQ(hv_json_get_int(rec->requests[1], "n"), 2);
  EXPECT_EQ(rec->held_at_delivery[0], b.size());
  EXPECT_EQ(rec->held_at_delivery[1], 0u);

  // One message over three writes, each read before the next is sent.
  const std::string c = hvtest::LengthPrefixed("{\"cmd\": \"utun_start\", \"mtu\": \"1400\"}");
  const size_t cut1 = 2, cut2 = 19;
  Command(end, "send " + hvtest::HexOf(c.substr(0, cut1)));
  ASSERT_TRUE(RunUntil([&] { return peer->offset() == cut1; }));
  Command(end, "send " + hvtest::HexOf(c.substr(cut1, cut2 - cut1)));
  ASSERT_TRUE(RunUntil([&] { return peer->offset() == cut2; }));
  EXPECT_EQ(rec->requests.size(), 2u);
  Command(end, "send " + hvtest::HexOf(c.substr(cut2)));
  ASSERT_TRUE(RunUntil([&] { return rec->requests.size() == 3; }));
  EXPECT_EQ(hv_json_get_str(rec->requests[2], "mtu"), "1400");

  // Byte by byte, then a message of length 0 and one that is not JSON: both delivered as
  // none, and the link stays up.
  Command(end, "drip " +
                   hvtest::HexOf(hvtest::LengthPrefixed("{\"cmd\": \"utun_clean\"}") +
                                 hvtest::LengthPrefixed("") + hvtest::LengthPrefixed("{not json")));
  ASSERT_TRUE(RunUntil([&] { return rec->requests.size() == 6; }));
  EXPECT_EQ(hv_json_get_str(rec->requests[3], "cmd"), "utun_clean");
  EXPECT_TRUE(rec->requests[4].is_null());
  EXPECT_TRUE(rec->requests[5].is_null());
  EXPECT_EQ(peer->state(), HVPairPeer::kPaired);
  EXPECT_EQ(peer->offset(), 0u);
  EXPECT_EQ(rec->opened.size(), 1u);
}

TEST_F(PairPeerTest, LengthAboveTheBoundClosesTheLink) {
  FarEnd end;
  ASSERT_NE(end.port(), 0);
  auto rec = std::make_shared<PeerRecorder>();
  auto peer = Pair(end, *rec, rec, 0, "utun_control", nullptr);
  // 16 MiB + 1 announced; a few bytes follow.
  Command(end, "send 01000001" + hvtest::HexOf("{\"a\": 1}"));
  ASSERT_TRUE(RunUntil([&] { return rec->opened.size() == 2; }));
  EXPECT_EQ(rec->opened[1], 0);
  EXPECT_TRUE(rec->requests.empty());
  EXPECT_EQ(peer->state(), HVPairPeer::kClosed);
  EXPECT_FALSE(peer->stream()->connected());
}

TEST_F(PairPeerTest, ClosingCallbacks) {
  // Never joined: disconnect does nothing and tells nobody.
  {
    auto rec = std::make_shared<PeerRecorder>();
    auto peer = HVPairPeer::create();
    peer->setDelegate(rec);
    peer->disconnect();
    RunFor(10);
    EXPECT_TRUE(rec->opened.empty());
  }
  // A join that is refused reports the closed link once.
  {
    auto rec = std::make_shared<PeerRecorder>();
    auto peer = HVPairPeer::create();
    peer->setDelegate(rec);
    peer->joinPeerName(hvtest::FreePort(), 0, "utun_control");
    ASSERT_TRUE(RunUntil([&] { return !rec->opened.empty(); }));
    RunFor(20);
    EXPECT_EQ(rec->opened, (std::vector<int64_t>{0}));
  }
  // Paired: disconnect tells once (also when the stream's own close event follows); the
  // partner sees the end of the link.
  {
    FarEnd end;
    auto rec = std::make_shared<PeerRecorder>();
    auto peer = Pair(end, *rec, rec, 0, "utun_control", nullptr);
    peer->disconnect();
    peer->disconnect();
    EXPECT_TRUE(Command(end, "recv").contains("error"));
    RunFor(20);
    EXPECT_EQ(rec->opened.size(), 2u);
    EXPECT_EQ(rec->opened.back(), 0);
    EXPECT_FALSE(peer->connected());
  }
  // Paired, and the partner goes: one report of the closed link.
  {
    FarEnd end;
    auto rec = std::make_shared<PeerRecorder>();
    auto peer = Pair(end, *rec, rec, 0, "utun_control", nullptr);
    Command(end, "close");
    ASSERT_TRUE(RunUntil([&] { return rec->opened.size() == 2; }));
    RunFor(20);
    EXPECT_EQ(rec->opened, (std::vector<int64_t>{rec->opened[0], 0}));
  }
  // Paired: abolish tells nobody and lets go of delegate, stream and name.
  {
    FarEnd end;
    auto rec = std::make_shared<PeerRecorder>();
    auto peer = Pair(end, *rec, rec, 0, "utun_control", nullptr);
    peer->abolish();
    EXPECT_TRUE(Command(end, "recv").contains("error"));
    RunFor(20);
    EXPECT_EQ(rec->opened.size(), 1u);
    EXPECT_EQ(peer->delegate(), nullptr);
    EXPECT_EQ(peer->stream(), nullptr);
    EXPECT_FALSE(peer->name().has_value());
  }
}

TEST_F(PairPeerTest, JoiningAgainDropsBytesOfTheOldLink) {
  FarEnd first;
  auto rec = std::make_shared<PeerRecorder>();
  auto peer = Pair(first, *rec, rec, 0, "utun_control", nullptr);
  // Half a message is held when the old link closes.
  const std::string msg = hvtest::LengthPrefixed("{\"cmd\": \"utun_alive\"}");
  Command(first, "send " + hvtest::HexOf(msg.substr(0, 7)));
  ASSERT_TRUE(RunUntil([&] { return peer->offset() == 7; }));
  Command(first, "close");
  ASSERT_TRUE(RunUntil([&] { return rec->opened.size() == 2; }));

  FarEnd second;
  peer->joinPeerName(second.port(), 0, "utun_control");
  EXPECT_EQ(peer->offset(), 0u);
  Answer(second);  // the handshake
  ASSERT_TRUE(RunUntil([&] { return rec->opened.size() == 3; }));
  Command(second, "send " + hvtest::HexOf(msg));
  ASSERT_TRUE(RunUntil([&] { return rec->requests.size() == 1; }));
  EXPECT_EQ(hv_json_get_str(rec->requests[0], "cmd"), "utun_alive");
}

}  // namespace
