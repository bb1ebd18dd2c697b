// SOCKS and CONNECT streams to a direct destination relay through pipes once bytes flow: every
// byte arrives in order both ways, a reader that stops holds the writer back, and the ends of a
// stream (half-close, reset) end it as they do on the buffered path.

#include <arpa/inet.h>
#include <event2/bufferevent.h>
#include <event2/util.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/ctx/hv_tap_ctx_ops.h"
#include "core/engine/ctx/hv_tap_splice.h"
#include "core/engine/ctx/hv_tap_splice_pipes.h"
#include "tests/engine/proxy_fixture.h"
#include "tests/net/socket_tcp_test_util.h"

namespace {

using hvtest::Bytes;
using hvtest::LocalClient;
using hvtest::PortBytes;

constexpr size_t kChunk = 64 * 1024;

// Stream `seed` repeats a pseudo-random table of a prime length, entered at an offset of its
// own: a shifted, reordered or foreign chunk never lines up with it.
constexpr size_t kPeriod = 1000003;

const std::vector<uint8_t>& Table() {
  static const std::vector<uint8_t> table = [] {
    std::vector<uint8_t> t(kPeriod);
    uint32_t x = 0x2545F491u;
    for (uint8_t& b : t) {
      x = x * 1664525u + 1013904223u;
      b = uint8_t(x >> 24);
    }
    return t;
  }();
  return table;
}

size_t TableAt(uint64_t i, uint8_t seed) {
  return size_t((i + uint64_t(seed) * 7919u) % kPeriod);
}

void FillPattern(std::vector<uint8_t>* buf, uint64_t from, uint8_t seed) {
  for (size_t k = 0; k < buf->size();) {
    const size_t at = TableAt(from + k, seed);
    const size_t n = std::min(buf->size() - k, kPeriod - at);
    std::memcpy(buf->data() + k, Table().data() + at, n);
    k += n;
  }
}

bool Matches(const uint8_t* data, size_t len, uint64_t from, uint8_t seed) {
  for (size_t k = 0; k < len;) {
    const size_t at = TableAt(from + k, seed);
    const size_t n = std::min(len - k, kPeriod - at);
    if (std::memcmp(data + k, Table().data() + at, n) != 0) return false;
    k += n;
  }
  return true;
}

// Writes n pattern bytes (from the pattern's offset `from`); false when the socket fails first.
bool SendPattern(int fd, uint64_t n, uint8_t seed, uint64_t from = 0) {
  std::vector<uint8_t> buf(kChunk);
  for (uint64_t sent = 0; sent < n;) {
    buf.resize(size_t(std::min<uint64_t>(kChunk, n - sent)));
    FillPattern(&buf, from + sent, seed);
    size_t off = 0;
    while (off < buf.size()) {
      const ssize_t w = send(fd, buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += size_t(w);
    }
    sent += buf.size();
  }
  return true;
}

// Reads until end of file (or failure): the count of bytes and whether every one matched.
struct Received {
  uint64_t bytes = 0;
  bool exact = true;
  bool ended = false;  // end of file, not an error
};

Received ReadPattern(int fd, uint8_t seed, uint64_t limit = UINT64_MAX) {
  Received got;
  std::vector<uint8_t> buf(kChunk);
  while (got.bytes < limit) {
    const ssize_t r =
        recv(fd, buf.data(), size_t(std::min<uint64_t>(buf.size(), limit - got.bytes)), 0);
    if (r == 0) got.ended = true;
    if (r <= 0) return got;
    got.exact = got.exact && Matches(buf.data(), size_t(r), got.bytes, seed);
    got.bytes += uint64_t(r);
  }
  return got;
}

// Exactly n bytes within timeout_ms (fewer when the peer closes or time runs out), matched
// against the pattern from offset `from`.
Received ReadWithin(int fd, size_t n, uint8_t seed, uint64_t from, int timeout_ms) {
  Received got;
  std::vector<uint8_t> buf(n);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got.bytes < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) != 1) break;
    const ssize_t r = recv(fd, buf.data() + got.bytes, n - size_t(got.bytes), MSG_DONTWAIT);
    if (r == 0) got.ended = true;
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (r > 0) got.bytes += uint64_t(r);
  }
  got.exact = Matches(buf.data(), size_t(got.bytes), from, seed);
  return got;
}

// CPU seconds a clock has counted.
double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The connection the core opened to the destination, within ten seconds.
int AcceptWithin(const hvtest::Listener& dest) {
  pollfd p{dest.fd, POLLIN, 0};
  return poll(&p, 1, 10000) == 1 ? dest.Accept() : -1;
}

// Every one of n pattern bytes, in order, then the end of the stream.
void ExpectAllThenEnd(int fd, uint64_t n, uint8_t seed) {
  const Received got = ReadPattern(fd, seed);
  EXPECT_EQ(got.bytes, n);
  EXPECT_TRUE(got.exact);
  EXPECT_TRUE(got.ended);
}

enum class Via { kSocks5, kConnect };

class ProxySpliceIntegration : public hvtest::ProxyCore {
 protected:
  size_t Spliced() const { return Log().Lines("Splicing the two sides").size(); }

  // CPU seconds the core thread uses over the next second.
  double CoreCpuOverASecond() {
    pthread_t core{};
    OnCore([&] { core = pthread_self(); });
    clockid_t clock{};
    EXPECT_EQ(pthread_getcpuclockid(core, &clock), 0);
    const double start = CpuSeconds(clock);
    hvtest::WaitFor([] { return false; }, 1000, 100);  // the measuring window itself
    return CpuSeconds(clock) - start;
  }

  // A client through the core's proxy to the destination, answered; and the accepted socket.
  bool Open(Via via, const hvtest::Listener* dest, std::unique_ptr<LocalClient>* client,
            int* server) {
    *client = std::make_unique<LocalClient>(port_);
    if (via == Via::kSocks5) {
      if (!(*client)->Send(Bytes({5, 1, 0})) || (*client)->Read(2) != Bytes({5, 0})) return false;
      if (!(*client)->Send(Bytes({5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(dest->port))) {
        return false;
      }
    } else if (!(*client)->Send("CONNECT " + std::string(hvtest::kPeerName) + ":" +
                                std::to_string(dest->port) + " HTTP/1.1\r\n\r\n")) {
      return false;
    }
    *server = AcceptWithin(*dest);
    if (*server < 0) return false;
    if (via == Via::kSocks5) return (*client)->Read(10) == hvtest::kSocks5Success;
    std::string reply;
    while (reply.size() < 4 || reply.compare(reply.size() - 4, 4, "\r\n\r\n") != 0) {
      const std::string byte = (*client)->Read(1);
      if (byte.empty()) return false;
      reply += byte;
    }
    return reply.find(" 200 ") != std::string::npos;
  }
  // Open, then a first chunk from the client that reaches the destination and moves the stream
  // to the kernel-side relay.
  bool OpenSpliced(Via via, const hvtest::Listener* dest, std::unique_ptr<LocalClient>* client,
                   int* server, uint8_t seed) {
    const size_t before = Spliced();
    return Open(via, dest, client, server) && SendPattern((*client)->fd(), kChunk, seed) &&
           ReadWithin(*server, kChunk, seed, 0, 10000).exact && Spliced() > before;
  }
};

const char* Name(Via via) {
  return via == Via::kSocks5 ? "SOCKS5" : "CONNECT";
}

TEST_F(ProxySpliceIntegration, SixtyFourMebibytesEachWayArriveExactly) {
  constexpr uint64_t kBytes = 64ull << 20;
  for (const Via via : {Via::kSocks5, Via::kConnect}) {
    SCOPED_TRACE(Name(via));
    hvtest::Listener dest;
    std::unique_ptr<LocalClient> client;
    int server = -1;
    const size_t before = Spliced();
    ASSERT_TRUE(Open(via, &dest, &client, &server));
    const int up = client->fd();
    Received at_server;
    Received at_client;
    // Either end of file ends the whole stream, so each side reads its count before it closes.
    std::thread server_reader([&] { at_server = ReadPattern(server, 1, kBytes); });
    std::thread client_reader([&] { at_client = ReadPattern(up, 2, kBytes); });
    std::thread server_writer([&] { EXPECT_TRUE(SendPattern(server, kBytes, 2)); });
    EXPECT_TRUE(SendPattern(up, kBytes, 1));
    server_writer.join();
    server_reader.join();
    client_reader.join();
    EXPECT_EQ(at_server.bytes, kBytes);
    EXPECT_TRUE(at_server.exact);
    EXPECT_EQ(at_client.bytes, kBytes);
    EXPECT_TRUE(at_client.exact);
    EXPECT_GT(Spliced(), before);
    close(server);
  }
}

// Sends pattern bytes without blocking until the socket has had no room for two seconds; the
// count sent.
uint64_t SendUntilHeldBack(int fd, uint8_t seed, uint64_t from = 0) {
  std::vector<uint8_t> buf(kChunk);
  uint64_t sent = from;
  for (;;) {
    FillPattern(&buf, sent, seed);
    const ssize_t w = send(fd, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      sent += uint64_t(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN) return sent;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 2000) == 0) return sent;
  }
}

TEST_F(ProxySpliceIntegration, AReaderThatStopsHoldsTheWriterBackAndLosesNothing) {
  for (const Via via : {Via::kSocks5, Via::kConnect}) {
    SCOPED_TRACE(Name(via));
    hvtest::Listener dest;
    std::unique_ptr<LocalClient> client;
    int server = -1;
    ASSERT_TRUE(Open(via, &dest, &client, &server));
    // Bytes flow first, so that the stream is on the pipes when the destination stops reading.
    ASSERT_TRUE(SendPattern(client->fd(), kChunk, 3));
    std::vector<uint8_t> first(kChunk);
    ASSERT_EQ(recv(server, first.data(), first.size(), MSG_WAITALL), ssize_t(kChunk));
    const size_t spliced = Spliced();
    EXPECT_GT(spliced, 0u);
    // Nothing is read now: what the client gets rid of is what the sockets' buffers and one pipe
    // hold, never an unbounded amount in the core.
    const uint64_t held = SendUntilHeldBack(client->fd(), 4);
    EXPECT_LT(held, 48ull << 20);
    EXPECT_GT(held, 0u);
    // Reading again, every held byte comes, in order.
    client->ShutdownWrite();
    ExpectAllThenEnd(server, held, 4);
    close(server);
  }
}

TEST_F(ProxySpliceIntegration, HalfCloseAndResetEndASplicedStreamAsBefore) {
  constexpr uint64_t kBytes = 1u << 20;
  for (const Via via : {Via::kSocks5, Via::kConnect}) {
    SCOPED_TRACE(Name(via));
    hvtest::Listener dest;
    {
      SCOPED_TRACE("the client ends its sending side: the destination reads all, then the end");
      std::unique_ptr<LocalClient> client;
      int server = -1;
      ASSERT_TRUE(Open(via, &dest, &client, &server));
      ASSERT_TRUE(SendPattern(client->fd(), kBytes, 5));
      client->ShutdownWrite();
      ExpectAllThenEnd(server, kBytes, 5);
      close(server);
    }
    {
      SCOPED_TRACE("the destination sends and closes: the client reads all, then the end");
      std::unique_ptr<LocalClient> client;
      int server = -1;
      ASSERT_TRUE(Open(via, &dest, &client, &server));
      ASSERT_TRUE(SendPattern(server, kBytes, 6));
      close(server);
      ExpectAllThenEnd(client->fd(), kBytes, 6);
    }
    {
      SCOPED_TRACE("the destination resets mid-stream: the client's connection ends");
      std::unique_ptr<LocalClient> client;
      int server = -1;
      ASSERT_TRUE(Open(via, &dest, &client, &server));
      const size_t before = Spliced();
      ASSERT_TRUE(SendPattern(client->fd(), kChunk, 7));
      std::vector<uint8_t> some(kChunk);
      ASSERT_EQ(recv(server, some.data(), some.size(), MSG_WAITALL), ssize_t(kChunk));
      EXPECT_GT(Spliced(), before);
      std::thread writer([&] { SendPattern(client->fd(), 256ull << 20, 7); });
      const linger reset{1, 0};
      setsockopt(server, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
      close(server);
      EXPECT_TRUE(client->WaitClosed(10000));
      shutdown(client->fd(), SHUT_RDWR);
      writer.join();
    }
  }
}

// An urgent byte (what a Telnet or FTP "Synch" sends) is not part of the stream: on the
// buffered path a read steps over it. A spliced stream meets it as a mark that splice(2) does
// not pass, and must still deliver every ordinary byte after it, with the core idle after.
TEST_F(ProxySpliceIntegration, AnUrgentByteFromTheDestinationNeitherStallsNorSpins) {
  for (const Via via : {Via::kSocks5, Via::kConnect}) {
    SCOPED_TRACE(Name(via));
    hvtest::Listener dest;
    std::unique_ptr<LocalClient> client;
    int server = -1;
    ASSERT_TRUE(OpenSpliced(via, &dest, &client, &server, 10));
    ASSERT_TRUE(SendPattern(server, 1000, 11));
    ASSERT_EQ(send(server, "!", 1, MSG_OOB), 1);
    ASSERT_TRUE(SendPattern(server, 1400, 11, 1000));
    const Received down = ReadWithin(client->fd(), 2400, 11, 0, 5000);
    EXPECT_EQ(down.bytes, 2400u);
    EXPECT_TRUE(down.exact);
    EXPECT_LT(CoreCpuOverASecond(), 0.2) << "the core thread kept running";
    // The stream goes on both ways.
    ASSERT_TRUE(SendPattern(client->fd(), kChunk, 10, kChunk));
    EXPECT_TRUE(ReadWithin(server, kChunk, 10, kChunk, 10000).exact);
    ASSERT_TRUE(SendPattern(server, kChunk, 11, 2400));
    EXPECT_TRUE(ReadWithin(client->fd(), kChunk, 11, 2400, 10000).exact);
    close(server);
  }
}

TEST_F(ProxySpliceIntegration, AnUrgentByteToADestinationThatStreamsToASlowClient) {
  constexpr uint64_t kDown = 8ull << 20;
  for (const Via via : {Via::kSocks5, Via::kConnect}) {
    SCOPED_TRACE(Name(via));
    hvtest::Listener dest;
    std::unique_ptr<LocalClient> client;
    int server = -1;
    ASSERT_TRUE(OpenSpliced(via, &dest, &client, &server, 12));
    // The destination streams more than the sockets and a pipe hold; the client reads nothing
    // for now, so that direction stands still while the urgent byte goes the other way.
    std::thread streamer([&] { EXPECT_TRUE(SendPattern(server, kDown, 13)); });
    ASSERT_EQ(send(client->fd(), "!", 1, MSG_OOB), 1);
    ASSERT_TRUE(SendPattern(client->fd(), 1400, 12, kChunk));
    const Received up = ReadWithin(server, 1400, 12, kChunk, 5000);
    EXPECT_EQ(up.bytes, 1400u);
    EXPECT_TRUE(up.exact);
    EXPECT_LT(CoreCpuOverASecond(), 0.2) << "the core thread kept running";
    const Received down = ReadPattern(client->fd(), 13, kDown);
    streamer.join();
    EXPECT_EQ(down.bytes, kDown);
    EXPECT_TRUE(down.exact);
    close(server);
  }
}

// An urgent byte that is the last byte one side sent, while the other side streams: the mark
// is stepped over where it is, so the bulk stays on the pipes (the stream is not handed back
// and spliced again at every read of the streaming side), arrives exactly, and the core is idle
// once nothing moves.
TEST_F(ProxySpliceIntegration, AnUrgentByteLastFromOneSideLeavesTheBulkSpliced) {
  constexpr uint64_t kBytes = 64ull << 20;
  for (const Via via : {Via::kSocks5, Via::kConnect}) {
    SCOPED_TRACE(Name(via));
    hvtest::Listener dest;
    std::unique_ptr<LocalClient> client;
    int server = -1;
    ASSERT_TRUE(Open(via, &dest, &client, &server));
    // The destination's only byte is urgent, and it waits: its socket is marked, never readable
    // for poll, so only a splice that starts finds the mark.
    ASSERT_EQ(send(server, "!", 1, MSG_OOB), 1);
    const size_t spliced = Spliced();
    const size_t ended = Log().Lines("Splice ended").size();
    Received at_server;
    std::thread reader([&] { at_server = ReadPattern(server, 20, kBytes); });
    EXPECT_TRUE(SendPattern(client->fd(), kBytes, 20));
    reader.join();
    EXPECT_EQ(at_server.bytes, kBytes);
    EXPECT_TRUE(at_server.exact);
    EXPECT_EQ(Spliced(), spliced + 1) << "spliced again and again";
    EXPECT_EQ(Log().Lines("Splice ended").size(), ended);
    EXPECT_LT(CoreCpuOverASecond(), 0.2) << "the core thread kept running";
    // The destination's stream goes on past its mark.
    ASSERT_TRUE(SendPattern(server, kChunk, 21));
    EXPECT_TRUE(ReadWithin(client->fd(), kChunk, 21, 0, 10000).exact);
    close(server);
  }
}

// While the account is past its pipe budget the kernel refuses the relay's pipes: a stream
// stays buffered and loses nothing, and a refused pipe is not asked for again at every read.
TEST_F(ProxySpliceIntegration, ARefusedPipeIsNotAskedForAgainAtEveryRead) {
  hvtest::Listener dest;
  std::unique_ptr<LocalClient> client;
  int server = -1;
  ASSERT_TRUE(Open(Via::kSocks5, &dest, &client, &server));
  constexpr size_t kReads = 50;
  size_t asked = 0;
  OnCore([&] {
    hv_tap_splice_close_spares();
    hv_tap_splice_refuse_pipes_for_testing(int(kReads));
    asked = hv_tap_splice_pipe_attempts_for_testing();
  });
  const size_t spliced = Spliced();
  for (size_t i = 0; i < kReads; ++i) {
    ASSERT_TRUE(SendPattern(client->fd(), 1000, 22, i * 1000));
    ASSERT_TRUE(ReadWithin(server, 1000, 22, i * 1000, 5000).exact) << i;
  }
  OnCore([&] {
    asked = hv_tap_splice_pipe_attempts_for_testing() - asked;
    hv_tap_splice_refuse_pipes_for_testing(0);
  });
  // Once (twice, should the machine stall past the pause between two reads), not per read.
  EXPECT_LE(asked, 2u);
  EXPECT_GE(asked, 1u);
  EXPECT_EQ(Spliced(), spliced);
  close(server);
}

// The spliced contexts' count, and `fn` run on each (core thread).
size_t ForEachSpliced(const std::function<void(HV_TAP_CTX*)>& fn) {
  size_t count = 0;
  HVTapDock::Instance()->CtxMgr().ForEach([&](HV_TAP_CTX* ctx) {
    if (ctx->splice == nullptr) return;
    ++count;
    fn(ctx);
  });
  return count;
}

// A pipe whose bytes cannot be read back when the stream returns to the buffers would leave a
// gap: the stream is reset instead, and what the client got is an exact prefix.
TEST_F(ProxySpliceIntegration, AFailedHandBackResetsTheStreamInsteadOfLeavingAGap) {
  hvtest::Listener dest;
  std::unique_ptr<LocalClient> client;
  int server = -1;
  ASSERT_TRUE(OpenSpliced(Via::kSocks5, &dest, &client, &server, 14));
  // The destination fills the client's socket and the pipe towards it: the pipe holds bytes.
  // A core thread slowed past the sender's pause may not have filled them yet, or may be about
  // to empty the pipe into room still left: it sends on until the pipe held bytes twice running,
  // the sender held back in between.
  uint64_t held = 0;
  int full_rounds = 0;
  for (int round = 0; round < 20 && full_rounds < 2; ++round) {
    held = SendUntilHeldBack(server, 15, held);
    size_t in_pipes = 0;
    OnCore([&] {
      ForEachSpliced([&](HV_TAP_CTX* ctx) { in_pipes += hv_tap_splice_held_for_testing(ctx); });
    });
    full_rounds = in_pipes > 0 ? full_rounds + 1 : 0;
  }
  ASSERT_EQ(full_rounds, 2) << "the pipe towards the client never stayed full";
  OnCore([] { hv_tap_splice_fail_returns_for_testing(1); });
  // The client ends its sending side: the stream goes back to the buffers.
  client->ShutdownWrite();
  const timeval bound{10, 0};
  setsockopt(client->fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  const Received got = ReadPattern(client->fd(), 15);
  OnCore([] { hv_tap_splice_fail_returns_for_testing(0); });
  EXPECT_TRUE(got.exact);
  EXPECT_LT(got.bytes, held);
  EXPECT_FALSE(got.ended) << "the stream ended cleanly with bytes missing";
  EXPECT_EQ(Log().Lines("splice hand-back failed").size(), 1u);
  close(server);
}

// How the peer's stream ends within timeout_ms, whatever it still had to read: 0 for an end of
// file, else the error; none when it goes on.
std::optional<int> EndWithin(int fd, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) != 1) return std::nullopt;
    const ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (r == 0) return 0;
    if (r < 0 && errno != EAGAIN && errno != EINTR) return errno;
  }
}

// Whether the peer's stream fails with a reset within timeout_ms; an end of file is not one.
bool ResetWithin(int fd, int timeout_ms) {
  return EndWithin(fd, timeout_ms) == std::optional<int>(ECONNRESET);
}

// The bytes after an urgent mark are taken from the source before they go into the pipe: when
// that write fails they are gone, and the stream is reset both ways instead of going on with a
// gap.
TEST_F(ProxySpliceIntegration, AFailedWriteAtTheUrgentMarkResetsBothSides) {
  hvtest::Listener dest;
  std::unique_ptr<LocalClient> client;
  int server = -1;
  ASSERT_TRUE(OpenSpliced(Via::kSocks5, &dest, &client, &server, 24));
  ASSERT_TRUE(SendPattern(server, 1000, 25));
  ASSERT_TRUE(ReadWithin(client->fd(), 1000, 25, 0, 10000).exact);
  const size_t ended = Log().Lines("Splice ended on the remote side").size();
  OnCore([] { hv_tap_splice_fail_urgent_writes_for_testing(1); });
  ASSERT_EQ(send(server, "!", 1, MSG_OOB), 1);
  ASSERT_TRUE(SendPattern(server, 1400, 25, 1000));
  ASSERT_TRUE(hvtest::WaitFor(
      [&] { return Log().Lines("Splice ended on the remote side").size() > ended; }, 10000));
  OnCore([] { hv_tap_splice_fail_urgent_writes_for_testing(0); });
  EXPECT_TRUE(ResetWithin(server, 10000)) << "the destination was not reset";
  // Whatever the destination sends now must not reach the client after the gap.
  SendPattern(server, 1000, 25, 2400);
  shutdown(server, SHUT_WR);
  const timeval bound{10, 0};
  setsockopt(client->fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  const Received got = ReadPattern(client->fd(), 25);
  const int client_error = errno;
  EXPECT_EQ(got.bytes, 0u) << "bytes from past the gap";
  EXPECT_FALSE(got.ended) << "the stream ended cleanly with bytes missing";
  EXPECT_EQ(client_error, ECONNRESET);
  close(server);
}

// An answer the core writes to the local side of a spliced stream comes after every byte the
// pipe toward it still holds.
TEST_F(ProxySpliceIntegration, AnAnswerToTheClientNeverOvertakesThePipe) {
  hvtest::Listener dest;
  std::unique_ptr<LocalClient> client;
  int server = -1;
  ASSERT_TRUE(OpenSpliced(Via::kSocks5, &dest, &client, &server, 16));
  // The destination fills the client's socket and the pipe towards it: the pipe holds bytes.
  const uint64_t held = SendUntilHeldBack(server, 17);
  ASSERT_GT(held, 0u);
  // Every byte the core has taken from the destination by then goes ahead of the answer;
  // what it takes after follows it.
  size_t spliced = 0;
  uint64_t taken = 0;
  OnCore([&] {
    spliced = ForEachSpliced([&](HV_TAP_CTX* ctx) {
      taken = ctx->dl_bytes;
      hv_tap_app_write(ctx, "ANSWER", 6);
    });
  });
  ASSERT_EQ(spliced, 1u);
  ASSERT_LE(taken, held);
  const Received before = ReadWithin(client->fd(), size_t(taken), 17, 0, 10000);
  EXPECT_EQ(before.bytes, taken);
  EXPECT_TRUE(before.exact);
  EXPECT_EQ(client->Read(6), "ANSWER");
  const Received after = ReadWithin(client->fd(), size_t(held - taken), 17, taken, 10000);
  EXPECT_EQ(after.bytes, held - taken);
  EXPECT_TRUE(after.exact);
  close(server);
}

// A loopback TCP connection: the end that stays with the test, and the one given to the core;
// with `small`, little room on the way to the test's end (set before the connection exists,
// so that no larger window was offered first).
struct TcpPair {
  int peer = -1;
  int core = -1;
  explicit TcpPair(bool small = false) {
    hvtest::Listener listener;
    peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int bytes = 4096;
    if (small) {
      setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
      setsockopt(listener.fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(listener.port);
    if (connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      core = listener.Accept();
    }
    if (core >= 0) evutil_make_socket_nonblocking(core);
  }
  ~TcpPair() {
    if (peer >= 0) close(peer);
  }
};

// Whether the peer's stream ends (end of file or an error) within timeout_ms.
bool EndsWithin(int fd, int timeout_ms) {
  return EndWithin(fd, timeout_ms).has_value();
}

// A pipe whose bytes cannot be read back, in a context no table holds (no owner, no dock to
// find one by): the sockets still close at once, reset, instead of both peers waiting on a
// stream that cannot go on until some timer ends it.
TEST(SpliceHandBack, WithoutATableBothPeersSeeTheStreamFailAtOnce) {
  hvtest::CoreLoop loop(false);
  HVTapCtxManager table;
  HV_TAP_CTX* ctx = table.GetTap(0, 0, true);
  ASSERT_NE(ctx, nullptr);
  // Little room toward the local peer, which reads nothing: the pipe toward it keeps bytes.
  TcpPair app(true);
  TcpPair vpn;
  ASSERT_GE(app.core, 0);
  ASSERT_GE(vpn.core, 0);
  constexpr int kOptions = BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS;
  ctx->app_bev = bufferevent_socket_new(loop.base(), app.core, kOptions);
  ctx->vpn_bev = bufferevent_socket_new(loop.base(), vpn.core, kOptions);
  // All of it waits at the core's socket first, so that one read takes it into the pipe:
  // more than the way to the local peer holds.
  constexpr uint64_t kBytes = 32 * 1024;
  ASSERT_TRUE(SendPattern(vpn.peer, kBytes, 23));
  ASSERT_TRUE(hv_tap_splice_start(ctx));
  ASSERT_TRUE(loop.RunUntil([&] { return ctx->dl_bytes == kBytes; }));
  hv_tap_splice_fail_returns_for_testing(1);
  EXPECT_FALSE(hv_tap_splice_stop(ctx));
  hv_tap_splice_fail_returns_for_testing(0);
  loop.Spin();  // freed sides close their sockets from the loop
  EXPECT_TRUE(EndsWithin(app.peer, 5000)) << "the local peer was left waiting";
  EXPECT_TRUE(EndsWithin(vpn.peer, 5000)) << "the remote peer was left waiting";
  table.DropTap(ctx, "test");
}

}  // namespace
