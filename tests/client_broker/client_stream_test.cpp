// The loopback stream client against socat peers and a port where nothing listens.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/broker/hv_client_stream.h"
#include "client/broker/hv_stream_out_queue.h"
#include "tests/net/http_test_peer.h"
#include "tests/support/hv_accept_peer.h"
#include "tests/support/hv_main_queue_test.h"

namespace {

// socat listening on 127.0.0.1 at a port it picks, serving each connection with a shell
// command.
class SocatPeer : public hvtest::AcceptPeer {
 public:
  explicit SocatPeer(const std::string& command)
      : AcceptPeer({"socat", "-d", "-d", "TCP4-LISTEN:0,bind=127.0.0.1,fork", "SYSTEM:" + command},
                   "listening on ", hvtest::Stderr::kMerge) {}
};

// Records the events it hears, and what it read on readable events.
class Recorder : public HVClientStreamDelegate {
 public:
  void clientStreamHandleEvent(HVClientStream& stream, int64_t event) override {
    EXPECT_TRUE(HVDispatch::isMainThread());
    EXPECT_FALSE(in_call) << "event " << event << " raised inside a read or a write";
    events.push_back(event);
    if (event == HV_STREAM_EVENT_OPENED) opened_connected.push_back(stream.connected());
    if (event == HV_STREAM_EVENT_READABLE && read_on_readable) {
      uint8_t buf[4096];
      in_call = true;
      const int64_t n = stream.readMaxLength(buf, sizeof(buf));
      in_call = false;
      reads.push_back(n);
      if (n > 0) data.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
    if (event == HV_STREAM_EVENT_WRITABLE && out != nullptr) out->flush(stream);
  }
  size_t Count(int64_t event) const {
    size_t n = 0;
    for (int64_t e : events) n += e == event ? 1 : 0;
    return n;
  }

  bool read_on_readable = true;
  bool in_call = false;
  HVStreamOutQueue* out = nullptr;
  std::vector<int64_t> events;
  std::vector<bool> opened_connected;
  std::vector<int64_t> reads;
  std::string data;
};

class ClientStreamTest : public hvtest::MainQueueTest {
 protected:
  // A stream with the recorder as delegate, connecting to 127.0.0.1:port.
  std::shared_ptr<HVClientStream> Connect(int port, const std::shared_ptr<Recorder>& rec) {
    auto stream = HVClientStream::create();
    stream->setDelegate(rec);
    stream->connectHostPort("127.0.0.1", port);
    return stream;
  }
};

TEST_F(ClientStreamTest, OpensWithTwoOpenedEventsThenWritableAndEchoes) {
  SocatPeer echo("cat");
  ASSERT_NE(echo.port(), 0);
  auto rec = std::make_shared<Recorder>();
  auto stream = Connect(echo.port(), rec);
  EXPECT_EQ(stream->dstHost(), "127.0.0.1");
  EXPECT_EQ(stream->dstPort(), echo.port());
  ASSERT_TRUE(RunUntil([&] { return rec->events.size() >= 3; }));
  EXPECT_EQ(rec->events, (std::vector<int64_t>{1, 1, 3}));
  EXPECT_EQ(rec->opened_connected, (std::vector<bool>{true, true}));
  EXPECT_TRUE(stream->connected());

  // The source port is the socket's own local port, as the peer sees it.
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  ASSERT_EQ(getsockname(stream->getFD(), reinterpret_cast<sockaddr*>(&local), &len), 0);
  EXPECT_EQ(stream->srcPort(), ntohs(local.sin_port));
  EXPECT_NE(stream->srcPort(), echo.port());

  const std::string text = "ping through socat";
  EXPECT_EQ(stream->writeMaxLength(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
            static_cast<int64_t>(text.size()));
  ASSERT_TRUE(RunUntil([&] { return rec->data.size() >= text.size(); }));
  EXPECT_EQ(rec->data, text);
  // Nobody wants to write: no more writable events after the first.
  EXPECT_EQ(rec->Count(HV_STREAM_EVENT_WRITABLE), 1u);

  const int64_t port = stream->srcPort();
  stream->disconnect();
  EXPECT_FALSE(stream->connected());
  EXPECT_EQ(stream->srcPort(), port);
  RunFor(20);
  EXPECT_EQ(rec->Count(HV_STREAM_EVENT_CLOSED), 0u) << "disconnect raises nothing";
  uint8_t byte;
  EXPECT_EQ(stream->readMaxLength(&byte, 1), -1);
  EXPECT_EQ(stream->writeMaxLength(&byte, 1), -1);
}

TEST_F(ClientStreamTest, RefusedConnectionClosesOnceAndReadsFail) {
  // A closed port, port 0 and a text that is no address literal all end the same way.
  for (const auto& [host, port] : std::vector<std::pair<std::string, int>>{
           {"127.0.0.1", hvtest::FreePort()}, {"127.0.0.1", 0}, {"gateway.example", 443}}) {
    SCOPED_TRACE(host + ":" + std::to_string(port));
    auto rec = std::make_shared<Recorder>();
    auto stream = HVClientStream::create();
    stream->setDelegate(rec);
    stream->connectHostPort(host, port);
    ASSERT_TRUE(RunUntil([&] { return !rec->events.empty(); }));
    RunFor(20);
    EXPECT_EQ(rec->events, (std::vector<int64_t>{0}));
    EXPECT_FALSE(stream->connected());
    EXPECT_EQ(stream->srcPort(), 0);
    uint8_t byte;
    errno = 0;
    EXPECT_EQ(stream->readMaxLength(&byte, 1), -1);
    EXPECT_EQ(errno, ENOTCONN);
  }
}

TEST_F(ClientStreamTest, PeerCloseReadsZeroThenClosesThenReadsFail) {
  // The peer echoes five bytes and goes.
  SocatPeer five("head -c 5");
  ASSERT_NE(five.port(), 0);
  auto rec = std::make_shared<Recorder>();
  auto stream = Connect(five.port(), rec);
  ASSERT_TRUE(RunUntil([&] { return rec->events.size() >= 3; }));
  const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(stream->writeMaxLength(hello, sizeof(hello)), 5);
  ASSERT_TRUE(RunUntil([&] { return rec->Count(HV_STREAM_EVENT_CLOSED) > 0; }));
  RunFor(20);
  EXPECT_EQ(rec->data, "hello");
  ASSERT_GE(rec->reads.size(), 2u);
  EXPECT_EQ(rec->reads.back(), 0) << "the end of the stream reads 0";
  EXPECT_EQ(rec->events.back(), HV_STREAM_EVENT_CLOSED);
  EXPECT_EQ(rec->Count(HV_STREAM_EVENT_CLOSED), 1u);
  EXPECT_FALSE(stream->connected());
  uint8_t byte;
  EXPECT_EQ(stream->readMaxLength(&byte, 1), -1);
}

TEST_F(ClientStreamTest, ReconnectRaisesNoCloseEvenWithOneQueued) {
  SocatPeer echo("cat");
  ASSERT_NE(echo.port(), 0);
  auto rec = std::make_shared<Recorder>();
  auto stream = HVClientStream::create();
  stream->setDelegate(rec);
  // The refusal's event 0 is queued; the reconnect comes before it runs.
  stream->connectHostPort("127.0.0.1", 0);
  stream->connectHostPort("127.0.0.1", echo.port());
  ASSERT_TRUE(RunUntil([&] { return rec->events.size() >= 3; }));
  // Connected: a second connect replaces the connection silently.
  const int64_t first_port = stream->srcPort();
  stream->connectHostPort("127.0.0.1", echo.port());
  ASSERT_TRUE(RunUntil([&] { return rec->events.size() >= 6; }));
  RunFor(20);
  EXPECT_EQ(rec->events, (std::vector<int64_t>{1, 1, 3, 1, 1, 3}));
  EXPECT_NE(stream->srcPort(), first_port);
}

TEST_F(ClientStreamTest, VanishedDelegateHearsNothingAndTheStreamGoesOn) {
  SocatPeer echo("cat");
  ASSERT_NE(echo.port(), 0);
  auto stream = HVClientStream::create();
  {
    auto gone = std::make_shared<Recorder>();
    stream->setDelegate(gone);
    stream->connectHostPort("127.0.0.1", echo.port());
  }
  ASSERT_TRUE(RunUntil([&] { return stream->connected(); }));
  EXPECT_EQ(stream->delegate(), nullptr);
  // A new delegate hears the echo of what is written now.
  auto rec = std::make_shared<Recorder>();
  stream->setDelegate(rec);
  const uint8_t text[] = {'a', 'b', 'c'};
  ASSERT_EQ(stream->writeMaxLength(text, sizeof(text)), 3);
  ASSERT_TRUE(RunUntil([&] { return rec->data == "abc"; }));
  EXPECT_EQ(rec->events, (std::vector<int64_t>{2}));
}

TEST_F(ClientStreamTest, CallsFromOtherThreadsRunOnTheMainQueue) {
  SocatPeer echo("cat");
  ASSERT_NE(echo.port(), 0);
  auto rec = std::make_shared<Recorder>();
  auto stream = HVClientStream::create();
  stream->setDelegate(rec);
  std::thread([&] { stream->connectHostPort("127.0.0.1", echo.port()); }).join();
  ASSERT_TRUE(RunUntil([&] { return rec->events.size() >= 3; }));
  EXPECT_EQ(rec->events, (std::vector<int64_t>{1, 1, 3}));
  // Writes work from any thread; a disconnect from another thread is done on the main queue.
  std::thread([&] {
    const uint8_t text[] = {'x', 'y'};
    EXPECT_EQ(stream->writeMaxLength(text, sizeof(text)), 2);
  }).join();
  ASSERT_TRUE(RunUntil([&] { return rec->data == "xy"; }));
  std::thread([&] { stream->disconnect(); }).join();
  ASSERT_TRUE(RunUntil([&] { return !stream->connected(); }));
  RunFor(20);
  EXPECT_EQ(rec->Count(HV_STREAM_EVENT_CLOSED), 0u);
}

TEST_F(ClientStreamTest, OutQueueCompletesLargeWritesInOrder) {
  // The peer digests exactly what it is sent and answers with the digest: every byte must
  // arrive once and in order although the socket takes only part of each write.
  constexpr size_t kSize = 1u << 20;
  SocatPeer digest("head -c " + std::to_string(kSize) + " | sha256sum");
  ASSERT_NE(digest.port(), 0);
  auto rec = std::make_shared<Recorder>();
  HVStreamOutQueue out;
  rec->out = &out;
  auto stream = Connect(digest.port(), rec);
  ASSERT_TRUE(RunUntil([&] { return stream->connected(); }));
  // A small send buffer, so that the socket takes only part of each piece.
  const int small = 4096;
  ASSERT_EQ(setsockopt(stream->getFD(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);

  std::string all;
  for (int piece = 0; piece < 8; ++piece) {
    std::vector<uint8_t> bytes(kSize / 8);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + piece);
    all.append(bytes.begin(), bytes.end());
    // Pieces handed over and bytes lent in turn: the lent ones join what waits, in order.
    if (piece % 2 == 1) {
      ASSERT_TRUE(out.write(*stream, bytes.data(), bytes.size()));
    } else {
      ASSERT_TRUE(out.write(*stream, std::move(bytes)));
    }
  }
  EXPECT_GT(out.pendingBytes(), 0u) << "the socket took everything at once";
  ASSERT_TRUE(RunUntil([&] { return rec->data.size() >= 64; }, 20000));
  EXPECT_TRUE(out.empty());
  std::string expected;
  ASSERT_EQ(hvtest::Run({"sha256sum"}, &expected, hvtest::Stderr::kInherit, all), 0);
  EXPECT_EQ(rec->data.substr(0, 64), expected.substr(0, 64));
}

}  // namespace
