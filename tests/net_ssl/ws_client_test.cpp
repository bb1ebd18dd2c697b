/*
 * Tests the WebSocket client in two layers. Unit tests work on one end of a socketpair or feed
 * byte buffers straight to ReadFrames, and integration tests talk over ws and wss to a Python echo
 * server started as a child process. Recorder installs both handlers and keeps what they receive
 * under a mutex, because the handlers run on the client's reading thread while the test polls with
 * WaitFor. Event 1 follows a successful open and event 2 the end of a connection. Frame builds
 * unmasked frames as a server sends them, and ReadClientFrame parses and unmasks the frames the
 * client writes.
 */
#include "core/net/ssl/hv_ws_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/security/hv_ssl_context.h"
#include "tests/net/http_test_peer.h"

namespace {

using hvtest::WaitFor;

// Collects what a client hands out.
struct Recorder {
  void Attach(HVWSClient& c) {
    c.message_handler = [this](void*, const uint8_t* data, size_t n) {
      std::lock_guard<std::mutex> lock(mu);
      messages.emplace_back(reinterpret_cast<const char*>(data), n);
      return 0;
    };
    c.event_handler = [this](void*, int event) {
      std::lock_guard<std::mutex> lock(mu);
      events.push_back(event);
    };
  }
  // Returns a copy, so callers can scan the list without holding the lock while the reading thread
  // appends.
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mu);
    return messages;
  }
  std::vector<int> Events() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
  bool Has(const std::string& m) {
    auto all = Messages();
    return std::find(all.begin(), all.end(), m) != all.end();
  }
  std::mutex mu;
  std::vector<std::string> messages;
  std::vector<int> events;
};

// The first byte carries the final bit and the opcode. Payloads up to 125 bytes have their length
// inline, and longer ones get 126 plus a 16-bit big-endian length, so a payload must stay below
// 65536 bytes. For example, 200 bytes gives 0x7E 0x00 0xC8.
std::string Frame(uint8_t first, const std::string& payload) {
  std::string f(1, static_cast<char>(first));
  if (payload.size() <= 125) {
    f += static_cast<char>(payload.size());
  } else {
    f += static_cast<char>(126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
  }
  return f + payload;
}

// Unmasks one client frame read from the peer end; returns its payload and opcode byte.
std::string ReadClientFrame(int fd, uint8_t* first, size_t* header = nullptr) {
  // Large enough for the two fixed bytes plus the longest, eight-byte, extended length.
  uint8_t h[14];
  if (recv(fd, h, 2, MSG_WAITALL) != 2) return "";
  *first = h[0];
  EXPECT_TRUE(h[1] & 0x80) << "client frames are masked";
  // hl counts the header without the four-byte mask key, which is read separately below.
  size_t len = h[1] & 0x7F, hl = 2;
  if (len == 126) {
    recv(fd, h + 2, 2, MSG_WAITALL);
    len = (h[2] << 8) | h[3];
    hl = 4;
  } else if (len == 127) {
    recv(fd, h + 2, 8, MSG_WAITALL);
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | h[2 + i];
    hl = 10;
  }
  if (header != nullptr) *header = hl;
  uint8_t key[4];
  recv(fd, key, 4, MSG_WAITALL);
  std::string p(len, '\0');
  if (len > 0) recv(fd, p.data(), len, MSG_WAITALL);
  // Each payload byte is XORed with the mask key byte at its position modulo 4.
  for (size_t i = 0; i < len; ++i) p[i] = static_cast<char>(p[i] ^ key[i % 4]);
  return p;
}

TEST(WsClient, Keys) {
  EXPECT_EQ(hv_ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Each generated key is 24 characters long, and two calls give different keys.
  std::string a = hv_ws_make_key(), b = hv_ws_make_key();
  EXPECT_EQ(a.size(), 24u);
  EXPECT_NE(a, b);
}

TEST(WsClient, FramesItSends) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  HVWSClient client;
  client.socket = std::make_unique<HVNetSocketTCP>(sv[0], true, false);

  // Send refuses with -1 before the connection is marked connected; the next line sets the flag
  // directly, with no handshake.
  EXPECT_EQ(client.Send(reinterpret_cast<const uint8_t*>("x"), 1, true), -1);  // not connected
  client.connected = true;

  struct {
    size_t length;
    size_t header;
    int total;
  } cases[] = {{5, 2, 11}, {125, 2, 131}, {300, 4, 308}, {70000, 10, 70014}};
  for (const auto& c : cases) {
    std::string payload(c.length, 'p');
    // A position-dependent pattern makes any unmasking or ordering error show up as a payload
    // mismatch.
    for (size_t i = 0; i < c.length; ++i) payload[i] = static_cast<char>(i * 7);
    EXPECT_EQ(client.Send(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), false),
              c.total);
    uint8_t first = 0;
    size_t header = 0;
    EXPECT_EQ(ReadClientFrame(sv[1], &first, &header), payload);
    EXPECT_EQ(first, 0x82);
    EXPECT_EQ(header, c.header);
  }
  uint8_t first = 0;
  client.SendClose();
  // The close payload is status 1000 in big-endian form, the status seen again after SendClose in
  // the integration test.
  EXPECT_EQ(ReadClientFrame(sv[1], &first), std::string("\x03\xE8", 2));
  EXPECT_EQ(first, 0x88);
  client.SendPing();
  // The client's ping carries no payload.
  EXPECT_EQ(ReadClientFrame(sv[1], &first), "");
  EXPECT_EQ(first, 0x89);
  close(sv[1]);
}

TEST(WsClient, ReadsFramesFromAStream) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  HVWSClient client;
  client.socket = std::make_unique<HVNetSocketTCP>(sv[0], true, false);
  Recorder rec;
  rec.Attach(client);

  // A 200-byte frame (4-byte header) followed by a small one, fed in random-sized pieces.
  std::string stream = Frame(0x82, std::string(200, 'z')) + Frame(0x81, "next") +
                       Frame(0x01, "a") + Frame(0x00, "b") + Frame(0x89, "ping-data") +
                       Frame(0x80, "c") + Frame(0x8A, "unsolicited") + Frame(0x81, "tail");
  std::vector<uint8_t> buf;
  // ReadFrames gets the bytes held back from earlier calls followed by the new piece. It must
  // leave any incomplete frame at the start of buf and return its length, which becomes kept.
  size_t kept = 0;
  unsigned seed = 7;
  for (size_t off = 0; off < stream.size();) {
    // A fixed linear congruential sequence gives pieces of 1 to 9 bytes, so frame headers and
    // payloads are split at many points, the same way on every run.
    seed = seed * 1103515245 + 12345;
    size_t piece = std::min<size_t>(1 + (seed >> 16) % 9, stream.size() - off);
    buf.resize(kept + piece);
    memcpy(buf.data() + kept, stream.data() + off, piece);
    off += piece;
    kept = client.ReadFrames(buf.data(), kept + piece);
  }
  // Zero left over means every frame, the last one included, was consumed whole.
  EXPECT_EQ(kept, 0u);
  // Control frames are not messages; fragments join around the ping.
  EXPECT_EQ(rec.Messages(),
            (std::vector<std::string>{std::string(200, 'z'), "next", "abc", "tail"}));
  uint8_t first = 0;
  // The pong goes out through the socket, so the peer end reads it; the unsolicited 0x8A frame in
  // the stream produced no message.
  EXPECT_EQ(ReadClientFrame(sv[1], &first), "ping-data");  // the pong echoes the ping
  EXPECT_EQ(first, 0x8A);

  // An empty final frame still ends a fragmented message.
  std::string frag = Frame(0x01, "x") + Frame(0x00, "y") + Frame(0x80, "");
  std::vector<uint8_t> f(frag.begin(), frag.end());
  EXPECT_EQ(client.ReadFrames(f.data(), f.size()), 0u);
  EXPECT_EQ(rec.Messages().back(), "xy");
  close(sv[1]);
}

// Each byte string ends the client: a close frame with or without a status, a frame masked by the
// server, and a frame whose 64-bit length is too large. close_status records the close code, or
// stays 0 when none is given.
TEST(WsClient, FramesThatEndTheClient) {
  struct {
    std::string bytes;
    int close_status;
  } cases[] = {
      {Frame(0x88, std::string("\x03\xE9", 2)), 1001},
      {Frame(0x88, ""), 0},
      {std::string("\x81\x85\x01\x02\x03\x04hello", 11), 0},           // masked by the server
      {std::string("\x82\x7F\x00\x00\x00\x01\x00\x00\x00\x01", 10), 0},  // 4 GiB frame
  };
  for (const auto& c : cases) {
    HVWSClient client;
    Recorder rec;
    rec.Attach(client);
    // The frame appended after each one must not be delivered, which shows reading stops where the
    // client ended.
    std::string stream = c.bytes + Frame(0x81, "after");
    std::vector<uint8_t> buf(stream.begin(), stream.end());
    EXPECT_EQ(client.ReadFrames(buf.data(), buf.size()), 0u);
    EXPECT_TRUE(rec.Messages().empty());
    EXPECT_EQ(client.close_status, c.close_status);
    EXPECT_FALSE(client.IsRunning());
  }
}

// ---- real peer ----------------------------------------------------------------------------------

class WsClientIntegration : public ::testing::Test {
 protected:
  // Starts the Python echo server on a free port, with optional certificate and key arguments for
  // TLS, and waits until the port accepts connections.
  void StartServer(const std::vector<std::string>& tls = {}) {
    port_ = hvtest::FreePort();
    std::vector<std::string> argv = {"python3",
                                     hvtest::SourceDir() + "/tests/net_ssl/ws_echo_server.py",
                                     std::to_string(port_)};
    argv.insert(argv.end(), tls.begin(), tls.end());
    server_ = std::make_unique<hvtest::Child>(argv);
    ASSERT_TRUE(WaitFor([&] { return hvtest::PortAccepts(port_); }, 10000));
  }
  std::string Url(const std::string& path, const char* scheme = "ws") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  bool Connect(HVWSClient& c, Recorder& rec, const std::string& url) {
    rec.Attach(c);
    c.Open(url.c_str(), 5.0f);
    // Open reports its outcome through the event handler, so the first event tells whether the
    // handshake succeeded.
    return WaitFor([&] { return !rec.Events().empty(); }) && rec.Events()[0] == 1;
  }
  void SendText(HVWSClient& c, const std::string& s) {
    ASSERT_GT(c.Send(reinterpret_cast<const uint8_t*>(s.data()), s.size(), true), 0);
  }
  uint16_t port_ = 0;
  std::unique_ptr<hvtest::Child> server_;
};

TEST_F(WsClientIntegration, EchoFragmentsPingAndClose) {
  StartServer();
  HVWSClient client;
  Recorder rec;
  ASSERT_TRUE(Connect(client, rec, Url("/chat")));
  SendText(client, "hello");
  ASSERT_TRUE(WaitFor([&] { return rec.Has("hello"); }));
  std::string bin("\x00\x01\x02\xFF", 4);
  client.Send(reinterpret_cast<const uint8_t*>(bin.data()), bin.size(), false);
  ASSERT_TRUE(WaitFor([&] { return rec.Has(bin); }));

  SendText(client, "frag");
  ASSERT_TRUE(WaitFor([&] { return rec.Has("abc"); }));
  SendText(client, "frag-ping");
  ASSERT_TRUE(WaitFor([&] { return rec.Has("ab") && rec.Has("pong:p1"); }));
  SendText(client, "ping");
  ASSERT_TRUE(WaitFor([&] { return rec.Has("pong:hello-ping"); }));
  SendText(client, "big");
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& m : rec.Messages()) {
      // A 300000-byte reply needs the 64-bit length form, and its last byte matches the low byte
      // of its index.
      if (m.size() == 300000 && static_cast<uint8_t>(m[299999]) == (299999 & 0xFF)) return true;
    }
    return false;
  }));
  for (const auto& m : rec.Messages()) EXPECT_NE(m, "hello-ping");  // control frames stay out

  // Sends from several threads at once arrive whole.
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&client, t] {
      for (int i = 0; i < 25; ++i) {
        std::string m = "t" + std::to_string(t) + "-" + std::to_string(i) + std::string(500, 'x');
        client.Send(reinterpret_cast<const uint8_t*>(m.data()), m.size(), true);
      }
    });
  }
  for (auto& s : senders) s.join();
  // 7 earlier messages (hello, the binary one, abc, ab, pong:p1, pong:hello-ping and the big one)
  // plus 4 threads times 25 sends gives 107.
  ASSERT_TRUE(WaitFor([&] { return rec.Messages().size() == 7u + 100u; }));
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(rec.Has("t" + std::to_string(t) + "-24" + std::string(500, 'x')));

  SendText(client, "close");
  ASSERT_TRUE(WaitFor([&] { return rec.Events().size() == 2; }));
  EXPECT_EQ(rec.Events()[1], 2);
  // The server's close carries status 1001, which the client keeps.
  EXPECT_EQ(client.close_status, 1001);
}

TEST_F(WsClientIntegration, HandshakeOutcomes) {
  StartServer();
  {
    HVWSClient client;
    Recorder rec;
    ASSERT_TRUE(Connect(client, rec, Url("/extra")));
    // The frame that came in the same packet as the 101 head is not lost.
    ASSERT_TRUE(WaitFor([&] { return rec.Has("early"); }));
    client.SendClose();
    ASSERT_TRUE(WaitFor([&] { return rec.Events().size() == 2; }));
    EXPECT_EQ(client.close_status, 1000);
  }
  for (const char* path : {"/badkey", "/notfound"}) {
    HVWSClient client;
    Recorder rec;
    EXPECT_FALSE(Connect(client, rec, Url(path)));
    // A refused handshake yields only the closing event, never the opening one.
    EXPECT_EQ(rec.Events(), std::vector<int>{2}) << path;
    EXPECT_FALSE(client.connected);
  }
  {
    HVWSClient client;
    Recorder rec;
    ASSERT_TRUE(Connect(client, rec, Url("/")));
    SendText(client, "masked");
    ASSERT_TRUE(WaitFor([&] { return rec.Events().size() == 2; }));
    // The masked frame from the server ends the connection, and its payload is never delivered.
    EXPECT_FALSE(rec.Has("hidden"));
  }
  {
    // A handler may end the connection from the reading thread.
    HVWSClient client;
    Recorder rec;
    rec.Attach(client);
    // Replaces the message handler set by Attach, while the event handler still records opening
    // and closing.
    client.message_handler = [&client](void*, const uint8_t* data, size_t n) {
      if (std::string(reinterpret_cast<const char*>(data), n) == "bye") client.Disconnect();
      return 0;
    };
    client.Open(Url("/").c_str(), 5.0f);
    ASSERT_TRUE(WaitFor([&] { return !rec.Events().empty(); }));
    SendText(client, "bye");
    ASSERT_TRUE(WaitFor([&] { return rec.Events().size() == 2; }));
  }
  {
    // The owner may drop a connected client at any time.
    auto client = std::make_unique<HVWSClient>();
    Recorder rec;
    ASSERT_TRUE(Connect(*client, rec, Url("/")));
    client.reset();
    // Checked with no wait, so destroying a connected client delivers the closing event before the
    // destructor returns.
    EXPECT_EQ(rec.Events(), (std::vector<int>{1, 2}));
  }
  {
    HVWSClient client;
    Recorder rec;
    // No server listens on a freshly chosen free port, so the connection attempt fails.
    EXPECT_FALSE(Connect(client, rec, "ws://127.0.0.1:" + std::to_string(hvtest::FreePort()) + "/"));
  }
}

TEST_F(WsClientIntegration, WssChecksThePeer) {
  const std::string dir = testing::TempDir() + "/ws_tls";
  mkdir(dir.c_str(), 0700);
  const std::string key = dir + "/key.pem", cert = dir + "/cert.pem";
  // Creates a self-signed certificate for localhost, valid for two days, that the server uses for
  // wss.
  const int rc = hvtest::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                              key, "-out", cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                              "subjectAltName=DNS:localhost"});
  ASSERT_EQ(rc, 0);
  StartServer({cert, key});
  {
    HVWSClient client;
    Recorder rec;
    EXPECT_FALSE(Connect(client, rec, Url("/", "wss")));  // self-signed, not pinned
  }
  std::string fp =
      hvtest::RunOutput({"openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha1"});
  // openssl prints a label before '='; only the fingerprint after it is kept for the pin.
  fp = fp.substr(fp.find('=') + 1);
  // The pin is for the address and port that Url uses, so the same self-signed server is accepted
  // on the next connection.
  ASSERT_NE(hv_ssl_fingerprint_put("127.0.0.1", port_, fp.c_str(), "sha1"), nullptr);
  HVWSClient client;
  Recorder rec;
  ASSERT_TRUE(Connect(client, rec, Url("/", "wss")));
  SendText(client, "over tls");
  EXPECT_TRUE(WaitFor([&] { return rec.Has("over tls"); }));
  client.SendClose();
  EXPECT_TRUE(WaitFor([&] { return rec.Events().size() == 2; }));
  hv_ssl_fingerprint_put("", 0, "", "sha1");
}

}  // namespace
