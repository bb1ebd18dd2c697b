// bench-link: hv_core_engine hv_core_login
// Throughput of the full tunnel through the core alone: a "PTUN" client -> the core (inspection,
// framing, TLS) -> bench/gateway_peer in its tunnel mode, at 64- and 1400-byte packets, up and
// down; beside it, in the same run, a plain TLS relay (socat to socat with openssl) moving the
// same byte stream between the same kind of endpoints. Prints packets/s, Gbit/s of packet bytes
// and the ratio to the relay.
//
// Usage: bench_nc_tunnel [--peer PATH] [--packets N]
// The peer answers the handshake, counts up packets until one that starts with "END" (answered
// with the count), and sends N packets of a size on "START" + u32 N + u32 size.

#include <arpa/inet.h>
#include <event2/thread.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/hv_bench_proxy_load.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/hv_core_entry.h"
#include "core/engine/session/hv_session.h"
#include "core/runtime/hv_endian.h"
#include "core/runtime/hv_settings.h"
#include "core/security/hv_ssl_context.h"
#include "tests/support/hv_test_process.h"

namespace {

using Clock = std::chrono::steady_clock;

using hvbench::RecvAll;
using hvbench::SendAll;

// The core port or a relay once it listens, with limits: a stalled run ends with its figures
// short instead of hanging.
int Connect(uint16_t port) {
  // Tried until it listens: a probe connection would use up a socat's only one.
  int fd = -1;
  for (int i = 0; i < 500 && fd < 0; ++i) {
    fd = hvbench::ConnectTo("127.0.0.1", port);
    if (fd < 0) usleep(10000);
  }
  if (fd < 0) return -1;
  const timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  return fd;
}

// An IPv4 UDP packet of size bytes from the tunnel address into the routed block; payload text
// first.
std::vector<uint8_t> Packet(size_t size, const char* text = "") {
  std::vector<uint8_t> p(size, 0x5A);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = uint8_t(size >> 8);
  p[3] = uint8_t(size);
  p[8] = 64;
  p[9] = 17;
  const uint8_t src[4] = {10, 200, 0, 7};
  const uint8_t dst[4] = {10, 1, 2, 3};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  p[20] = 0x9C;
  p[22] = 0x27;
  p[24] = uint8_t((size - 20) >> 8);
  p[25] = uint8_t(size - 20);
  p[26] = p[27] = 0;
  std::memcpy(&p[28], text, std::min(std::strlen(text), size - 28));
  return p;
}

// One up frame of the PTUN stream.
void AppendFrame(std::vector<uint8_t>& out, const std::vector<uint8_t>& packet) {
  const size_t at = out.size();
  out.resize(at + 8 + packet.size());
  hv_be32_put(&out[at], uint32_t(packet.size() + 4));
  std::memset(&out[at + 4], 0, 4);
  std::memcpy(&out[at + 8], packet.data(), packet.size());
}

// The down frames of the stream, read many at a time: one recv() takes whatever the socket
// holds, so the reader costs little beside the core it measures.
class DownReader {
 public:
  explicit DownReader(int fd) : fd_(fd), buf_(262144) {}
  // The next frame's packet, valid until the next call (false at the end of the stream).
  bool Next(const uint8_t** packet, size_t* length) {
    for (;;) {
      const size_t held = end_ - begin_;
      if (held >= 8) {
        const uint32_t n = hv_be32_get(&buf_[begin_]);
        if (n < 4 || n + 4 > buf_.size()) return false;
        if (held >= size_t(n) + 4) {
          *packet = &buf_[begin_ + 8];
          *length = n - 4;
          begin_ += size_t(n) + 4;
          return true;
        }
      }
      // Room at the end: what is held moves to the front first.
      if (begin_ > 0) {
        std::memmove(buf_.data(), &buf_[begin_], held);
        begin_ = 0;
        end_ = held;
      }
      const ssize_t k = recv(fd_, &buf_[end_], buf_.size() - end_, 0);
      if (k <= 0) return false;
      end_ += size_t(k);
    }
  }

 private:
  int fd_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

struct Figure {
  double pps = 0;
  double gbps = 0;
};

Figure Figures(size_t packets, size_t size, Clock::duration took) {
  const double s = std::chrono::duration<double>(took).count();
  return {double(packets) / s, double(packets) * double(size) * 8 / s / 1e9};
}

// The tunnel: up = packets written to the stream until the peer has counted them all.
Figure TunnelUp(int fd, DownReader& reader, size_t packets, size_t size) {
  std::vector<uint8_t> batch;
  const std::vector<uint8_t> packet = Packet(size);
  const size_t per_batch = std::max<size_t>(1, 262144 / (size + 8));
  for (size_t i = 0; i < per_batch; ++i) AppendFrame(batch, packet);
  std::vector<uint8_t> end;
  AppendFrame(end, Packet(64, "END"));
  const auto start = Clock::now();
  size_t sent = 0;
  while (sent < packets) {
    const size_t n = std::min(per_batch, packets - sent);
    SendAll(fd, batch.data(), n * (size + 8));
    sent += n;
  }
  SendAll(fd, end.data(), end.size());
  std::vector<uint8_t> reply;
  const uint8_t* packet_in = nullptr;
  size_t length = 0;
  while (reader.Next(&packet_in, &length)) {
    if (length >= 32 && std::memcmp(packet_in + 28, "END", 3) == 0) {
      reply.assign(packet_in, packet_in + length);
      break;
    }
  }
  const auto took = Clock::now() - start;
  if (reply.size() >= 36 && hv_be32_get(&reply[32]) != packets) {
    std::fprintf(stderr, "peer counted %u of %zu packets\n", hv_be32_get(&reply[32]), packets);
  }
  return Figures(packets, size, took);
}

Figure TunnelDown(int fd, DownReader& reader, size_t packets, size_t size) {
  std::vector<uint8_t> start_packet = Packet(64, "START");
  hv_be32_put(&start_packet[36], uint32_t(packets));
  hv_be32_put(&start_packet[40], uint32_t(size));
  std::vector<uint8_t> frame;
  AppendFrame(frame, start_packet);
  const auto start = Clock::now();
  SendAll(fd, frame.data(), frame.size());
  const uint8_t* packet = nullptr;
  size_t length = 0;
  size_t got = 0;
  while (got < packets && reader.Next(&packet, &length)) ++got;
  return Figures(got, size, Clock::now() - start);
}

// The plain relay: client -> socat (TCP in, TLS out) -> socat (TLS in, TCP out) -> a counting
// sink in this process, or the reverse with a source here.
struct Relay {
  pid_t in = -1;
  pid_t out = -1;
  uint16_t client_port = 0;
  int listener = -1;
  uint16_t sink_port = 0;
};

Relay StartRelay(const std::string& dir) {
  Relay r;
  r.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(r.listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  listen(r.listener, 4);
  socklen_t len = sizeof(sa);
  getsockname(r.listener, reinterpret_cast<sockaddr*>(&sa), &len);
  r.sink_port = ntohs(sa.sin_port);
  const uint16_t tls_port = hvbench::FreePort();
  r.client_port = hvbench::FreePort();
  r.out = hvtest::Spawn(
      {"socat",
       "OPENSSL-LISTEN:" + std::to_string(tls_port) + ",bind=127.0.0.1,reuseaddr,cert=" + dir +
           "/cert.pem,key=" + dir + "/key.pem,verify=0",
       "TCP:127.0.0.1:" + std::to_string(r.sink_port)},
      nullptr, hvtest::Stderr::kDiscard);
  r.in = hvtest::Spawn(
      {"socat", "TCP-LISTEN:" + std::to_string(r.client_port) + ",bind=127.0.0.1,reuseaddr,nodelay",
       "OPENSSL:127.0.0.1:" + std::to_string(tls_port) +
           ",verify=0,nodelay,retry=200,interval=0.01"},
      nullptr, hvtest::Stderr::kDiscard);
  return r;
}

void StopRelay(Relay& r) {
  hvtest::Stop(r.in);
  hvtest::Stop(r.out);
  close(r.listener);
}

// The same bytes as the tunnel run moves (frames of size + 8), one way.
Figure RelayRun(const std::string& dir, size_t packets, size_t size, bool up) {
  Relay r = StartRelay(dir);
  const int client = Connect(r.client_port);
  // The far socat connects once its TLS side is up; it may never come when it failed.
  pollfd waiting{r.listener, POLLIN, 0};
  const int far =
      client >= 0 && poll(&waiting, 1, 10000) == 1 ? accept(r.listener, nullptr, nullptr) : -1;
  if (far < 0) {
    std::fprintf(stderr, "the plain relay did not connect\n");
    if (client >= 0) close(client);
    StopRelay(r);
    return {};
  }
  const timeval limit{30, 0};
  setsockopt(far, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  setsockopt(far, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  const size_t total = packets * (size + 8);
  std::vector<uint8_t> chunk(262144, 0x5A);
  const int writer = up ? client : far;
  const int reader = up ? far : client;
  const auto start = Clock::now();
  std::thread write_side([&] {
    size_t left = total;
    while (left > 0) {
      const size_t n = std::min(left, chunk.size());
      if (!SendAll(writer, chunk.data(), n)) break;
      left -= n;
    }
  });
  std::vector<uint8_t> in(262144);
  size_t got = 0;
  while (got < total) {
    const ssize_t k = recv(reader, in.data(), in.size(), 0);
    if (k <= 0) break;
    got += size_t(k);
  }
  const auto took = Clock::now() - start;
  write_side.join();
  close(client);
  close(far);
  StopRelay(r);
  return Figures(got / (size + 8), size, took);
}

}  // namespace

int main(int argc, char** argv) {
  std::string peer = (std::filesystem::path(argv[0]).parent_path() / "gateway_peer").string();
  size_t packets = 1000000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--peer") == 0) peer = argv[i + 1];
    if (std::strcmp(argv[i], "--packets") == 0) packets = std::strtoul(argv[i + 1], nullptr, 10);
  }
  signal(SIGPIPE, SIG_IGN);
  evthread_use_pthreads();
  char templ[] = "/tmp/hv_bench_nc_XXXXXX";
  const std::string dir = mkdtemp(templ);
  hvtest::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
               "/CN=gateway.test", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"},
              nullptr, hvtest::Stderr::kDiscard);
  int peer_out = -1;
  const pid_t peer_pid = hvtest::Spawn(
      {peer, "--cert", dir + "/cert.pem", "--key", dir + "/key.pem", "--tunnel"}, &peer_out);
  char line[64] = "";
  const ssize_t n = read(peer_out, line, sizeof(line) - 1);
  unsigned peer_port = 0;
  if (n <= 0 || std::sscanf(line, "PORT %u", &peer_port) != 1) {
    std::fprintf(stderr, "the gateway peer did not start: %s\n", peer.c_str());
    return 1;
  }

  HVSettings::SetString(kHVSettingPrivateDir, dir);
  HVSettings::SetString(kHVSettingDockFallbackResolvers, "127.0.0.71");
  HVMainStart();
  HVTapDock::IsOpened(true);
  const uint16_t core_port = uint16_t(HVGetPort(nullptr, 0));
  std::string fingerprint;
  hvtest::Run({"openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in", dir + "/cert.pem"},
              &fingerprint);
  fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
  while (!fingerprint.empty() && fingerprint.back() == '\n') fingerprint.pop_back();
  hv_ssl_fingerprint_put("127.0.0.1", uint16_t(peer_port), fingerprint.c_str(), "sha1");
  HVSession* session = g_hv_session;
  session->SetVpnServer("127.0.0.1", uint16_t(peer_port), "gateway.test");
  session->SetTicket(std::string(64, 'a').c_str());
  session->SetUid(1);
  auto filter = std::make_shared<HV_SESSION_TABLES>();
  filter->v4.AddRangeText("10.0.0.0", "10.255.255.255");
  session->NC().SetFilter(filter);

  const int fd = Connect(core_port);
  const std::string request = R"({"utun_ip": "10.200.0.7"})";
  std::vector<uint8_t> hello(8 + request.size());
  std::memcpy(hello.data(), "PTUN", 4);
  hv_be32_put(&hello[4], uint32_t(request.size()));
  std::memcpy(&hello[8], request.data(), request.size());
  SendAll(fd, hello.data(), hello.size());
  uint8_t head[4];
  RecvAll(fd, head, 4);
  std::string answer(hv_be32_get(head), '\0');
  RecvAll(fd, reinterpret_cast<uint8_t*>(answer.data()), answer.size());
  if (answer.find("\"errcode\": \"0\"") == std::string::npos) {
    std::fprintf(stderr, "handshake failed: %s\n", answer.c_str());
    return 1;
  }

  DownReader reader(fd);
  std::printf("%-10s %-5s %14s %10s %14s %10s %8s\n", "direction", "size", "tunnel pkt/s", "Gbit/s",
              "relay pkt/s", "Gbit/s", "ratio");
  for (size_t size : {size_t(64), size_t(1400)}) {
    for (bool up : {true, false}) {
      const size_t count = size == 64 ? packets : packets / 2;
      const Figure tunnel =
          up ? TunnelUp(fd, reader, count, size) : TunnelDown(fd, reader, count, size);
      const Figure relay = RelayRun(dir, count, size, up);
      std::printf("%-10s %-5zu %14.0f %10.2f %14.0f %10.2f %8.2f\n", up ? "up" : "down", size,
                  tunnel.pps, tunnel.gbps, relay.pps, relay.gbps, tunnel.gbps / relay.gbps);
      std::fflush(stdout);
    }
  }
  close(fd);
  hv_run_loop_free();
  hvtest::Stop(peer_pid);
  std::filesystem::remove_all(dir);
  return 0;
}
