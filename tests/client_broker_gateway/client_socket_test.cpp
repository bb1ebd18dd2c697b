// The blocking socket client: connect failures and their codes, the connect time-out against a
// listener whose backlog is full, whole sends and receives under time-outs, and one ping-pong
// exchange with a python3 peer.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/broker/gateway/hv_client_socket.h"
#include "client/broker/gateway/hv_net_msg.h"
#include "tests/net/http_test_peer.h"
#include "tests/support/hv_accept_peer.h"
#include "tests/support/hv_main_queue_test.h"
#include "tests/support/hv_peer_lines.h"
#include "tests/support/hv_wire_text.h"

namespace {

using Clock = std::chrono::steady_clock;

// A loopback listener that never accepts; its port.
struct Listener {
  // Binds loopback port 0 so the kernel picks a free port, which getsockname reads back. A failing
  // step is recorded as a test failure, but the object is still built.
  explicit Listener(int backlog) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << strerror(errno);
    }
    port = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

class RawFramePeer : public hvtest::AcceptPeer {
 public:
  RawFramePeer()
      : AcceptPeer({"python3",
                    std::string(HV_SOURCE_DIR) + "/tests/client_broker_gateway/raw_frame_peer.py"},
                   "ACCEPT ", hvtest::Stderr::kInherit) {}
};

// The constructor only stores the address; nothing is resolved or connected until a connect call.
TEST(ClientSocketTest, NewSocketsHaveNoDescriptorAndAnEmptyError) {
  HVClientSocket socket("127.0.0.1", "1", 0);
  EXPECT_FALSE(socket.isConnected());
  EXPECT_EQ(socket.sockfd(), -1);
  // The buffer size is 362 times the system page size, whatever size a page has.
  EXPECT_EQ(socket.size(), 362 * sysconf(_SC_PAGESIZE));
  EXPECT_EQ(socket.lastError().domain, "HVClientSocket");
  EXPECT_EQ(socket.lastError().code, 0);
  // Descriptions start with "[host:port] " even while no error has happened.
  EXPECT_EQ(socket.lastError().description, "[127.0.0.1:1] ");
  // closeEx reports success when no descriptor is open.
  EXPECT_TRUE(socket.closeEx()) << "nothing to close";
}

TEST(ClientSocketTest, FailedConnectsGiveTheirCodes) {
  struct Case {
    const char* what;
    std::string host;
    std::string port;
    int64_t code;
    std::string text;
  } cases[] = {
      {"closed port", "127.0.0.1", std::to_string(hvtest::FreePort()), 1,
       "Could not contact server"},
      {"no such service name", "127.0.0.1", "no-such-service-here", EAI_SERVICE,
       gai_strerror(EAI_SERVICE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A zero and a 3-second connect time-out must both fail the same way.
    for (int64_t seconds : {0, 3}) {
      HVClientSocket socket(c.host, c.port, 0);
      EXPECT_FALSE(socket.connectEx(seconds));
      EXPECT_FALSE(socket.isConnected()) << "a failed attempt leaves no socket";
      EXPECT_EQ(socket.lastError().code, c.code);
      EXPECT_EQ(socket.lastError().description, "[" + c.host + ":" + c.port + "] " + c.text);
    }
  }
}

TEST(ClientSocketTest, FullBacklogTimesOutAfterFiveSeconds) {
  // Once the listener's queue of finished connections is full, further SYNs get no answer.
  // Bare connects fill it; the first that times out reports ETIMEDOUT and closes its socket.
  Listener listener(0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(listener.port);
  std::vector<int> fillers;
  int fd = -1;
  int result = 0;
  // Up to four bare connects with a 1-second time-out each. The loop stops at the first that
  // fails, so every filler stays open and holds a place in the queue.
  for (int i = 0; i < 4 && result == 0; ++i) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // hv_connect_with_timeout takes the descriptor by pointer and leaves -1 in it on failure, as
    // the checks below require.
    result = hv_connect_with_timeout(&fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr), 1);
    if (result == 0) fillers.push_back(fd);
  }
  ASSERT_EQ(result, -1) << "the backlog never filled";
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(fd, -1);
  EXPECT_FALSE(fillers.empty());

  HVClientSocket socket("127.0.0.1", std::to_string(listener.port), 0);
  const auto start = Clock::now();
  // openTunnel uses its own 5-second connect time-out, so the wait must land between 4.9 and 9
  // seconds.
  EXPECT_FALSE(socket.openTunnel());
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::seconds(9));
  EXPECT_EQ(socket.timeout(), 5);
  EXPECT_EQ(socket.lastError().code, 1) << "the time-out is replaced when no address is left";
  EXPECT_FALSE(socket.isConnected());
  // The fillers are closed only now, so the backlog stays full for the whole openTunnel wait.
  for (int filler : fillers) close(filler);
}

class ClientSocketPeerTest : public hvtest::MainQueueTest {
 protected:
  // Reads the peer's next JSON report through the main queue.
  HVJSON PeerLine() { return hvtest::NextJsonLine(*queue_, peer_); }
  // Connects with a 2-second time-out; data_timeout decides whether data time-outs are enabled. A
  // non-zero sockname shows the socket got a local address.
  std::unique_ptr<HVClientSocket> Connected(bool data_timeout = false) {
    auto socket = std::make_unique<HVClientSocket>("127.0.0.1", std::to_string(peer_.port()), 0);
    EXPECT_TRUE(socket->connectExDataTimeoutEnabled(2, data_timeout));
    EXPECT_TRUE(socket->isConnected());
    EXPECT_NE(socket->sockname(), 0);
    return socket;
  }
  // A 64-byte message with one string item, "ping". The peer reports its tag and text back.
  static HVNetMsg Request() {
    HVNetMsg msg(64);
    msg.setTag(0x02000036);
    msg.beginBuild();
    msg.putStr("ping");
    msg.endBuild();
    return msg;
  }
  // gtest builds a new fixture for each test, so each test gets its own peer process.
  RawFramePeer peer_;
};

TEST_F(ClientSocketPeerTest, PingPongReadsTheBodyOrReturnsTheResultWord) {
  struct Case {
    const char* what;
    const char* command;
    int64_t result;
    std::string body_hex;
  } cases[] = {
      {"body after a zero result", "split 0200003600000010000000000000000568656c6c6f000000 7", 0,
       "0000000568656c6c6f000000"},
      {"a result word, converted", "reply 02000036000000040200041a", 0x0200041A, ""},
      {"a length below the result word", "reply 020000360000000300000000", 0x0FFFFFFF, ""},
      {"a cut header", "reply 0200003600", 0x0FFFFFFF, ""},
      {"a cut body", "reply 0200003600000010000000000000", 0x0FFFFFFF, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto socket = Connected();
    HVNetMsg msg = Request();
    const HVNetMsg sent = msg;
    // -2 is neither 0 nor any expected code, so a result that was never set shows.
    int64_t result = -2;
    // pingpong blocks, so it runs on a worker while this thread reads the peer's report and
    // answers it.
    std::thread worker([&] { result = socket->pingpong(msg); });
    const HVJSON frame = PeerLine();
    EXPECT_EQ(hv_json_get_str(frame, "tag"), "0x02000036");
    EXPECT_EQ(hv_json_get_str(frame, "text"), "ping");
    ASSERT_TRUE(peer_.WriteLine(c.command));
    worker.join();
    EXPECT_EQ(result, c.result);
    if (result == 0) {
      // On success the message holds the reply: 0x10 from the length word plus the 8-byte header.
      EXPECT_EQ(msg.tag(), 0x02000036u);
      EXPECT_EQ(msg.length(), 0x10u + 8);
      // The body is compared from just behind the 8-byte header, and the zero result word is not
      // part of it.
      EXPECT_EQ(hvtest::HexOf(std::string(reinterpret_cast<const char*>(msg.bytes()) + 8,
                                          c.body_hex.size() / 2)),
                c.body_hex);
    }
  }
}

TEST_F(ClientSocketPeerTest, ReceiveTimeOutIsAnErrorNotTheEndOfTheStream) {
  auto socket = Connected(true);
  // A 1-second receive time-out on a connection that was opened with data time-outs enabled.
  ASSERT_TRUE(socket->setDataTimeout(1));
  HVNetMsg msg = Request();
  ASSERT_EQ(socket->sendEx(msg.bytes(), msg.length()), static_cast<int64_t>(msg.length()));
  PeerLine();
  ASSERT_TRUE(peer_.WriteLine("stall"));
  uint8_t buf[16];
  // A time-out returns -1 with EAGAIN; only a stream that has ended returns 0.
  EXPECT_EQ(socket->recvEx(buf, sizeof(buf)), -1);
  EXPECT_EQ(socket->lastError().code, EAGAIN);
  EXPECT_TRUE(socket->closeEx());
  EXPECT_FALSE(socket->isConnected());
  // After closeEx the peer sees the end of the stream.
  EXPECT_TRUE(PeerLine()["eof"] == true);
}

TEST_F(ClientSocketPeerTest, SendsToAPeerThatLeftFailWithoutASignal) {
  auto socket = Connected();
  HVNetMsg msg = Request();
  ASSERT_EQ(socket->sendEx(msg.bytes(), msg.length()), static_cast<int64_t>(msg.length()));
  PeerLine();
  ASSERT_TRUE(peer_.WriteLine("close"));
  uint8_t buf[4];
  EXPECT_EQ(socket->recvEx(buf, sizeof(buf)), 0) << "the end of the stream";
  // The first send may still be taken; the reset that answers it fails the next, with EPIPE or
  // ECONNRESET, and no SIGPIPE ends the test.
  const std::vector<uint8_t> block(1 << 16, 0x55);
  int64_t sent = 0;
  // Up to 20 sends of 64 KiB each; the loop ends at the first send that fails.
  for (int i = 0; i < 20 && sent >= 0; ++i) sent = socket->sendEx(block.data(), block.size());
  EXPECT_EQ(sent, -1);
  EXPECT_TRUE(socket->lastError().code == EPIPE || socket->lastError().code == ECONNRESET)
      << socket->lastError().code;
}

}  // namespace
