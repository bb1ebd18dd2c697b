// A fast stand-in for the gateway's proxy service, for throughput runs only: TLS on 127.0.0.1,
// every proxy-authorisation request answered with success, then the connection relayed to one
// target, raw or in tunnel-data frames. Its frame reading and writing are its own (a few lines of
// big-endian code), independent of the client's codec.
//
// With --tunnel it is the full tunnel's gateway instead: the tunnel handshake answered with
// success and the client's tunnel address (--client-ip), then tunnel-data frames counted up and
// sent down on request (see Tunnel below), or with --tun NAME carried to and from the TUN device
// NAME (no packet header), so that a benchmark can move the device into a namespace that stands
// for the intranet.
//
// Usage: gateway_peer --cert PEM --key PEM (--target IPV4:PORT [--tlv] | --tunnel [--tun NAME]
//                     [--client-ip IPV4])
// Prints "PORT <n>" and serves until killed; one thread per connection.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kAuth = 0x01000001;
constexpr uint32_t kAuthAgent = 0x11000003;
constexpr uint32_t kData = 0x0100000A;
constexpr uint32_t kNCTunnel = 0x01000002;
constexpr size_t kDownPayload = 16368;
constexpr uint32_t kBodyMax = 1 << 20;

uint16_t g_target = 0;
in_addr g_target_ip{htonl(INADDR_LOOPBACK)};
bool g_tlv = false;
bool g_tunnel = false;
int g_tun = -1;
std::string g_client_ip = "10.200.0.7";

uint32_t Get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

bool ReadAll(SSL* ssl, uint8_t* out, size_t n) {
  while (n > 0) {
    const int got = SSL_read(ssl, out, int(n));
    if (got <= 0) return false;
    out += got;
    n -= size_t(got);
  }
  return true;
}

bool WriteAll(SSL* ssl, const uint8_t* data, size_t n) {
  while (n > 0) {
    const int put = SSL_write(ssl, data, int(n));
    if (put <= 0) return false;
    data += put;
    n -= size_t(put);
  }
  return true;
}

bool SendAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t put = send(fd, data, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    data += put;
    n -= size_t(put);
  }
  return true;
}

int ConnectTarget() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(g_target);
  sa.sin_addr = g_target_ip;
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Client bytes to the target (raw, or the payloads of tunnel-data frames) and back. A TUN device
// as target (packets) takes one packet per write and gives one per read; all that one readiness
// of it gives goes down in one TLS write, and frames other than tunnel data (a heartbeat) are
// passed over.
void Relay(SSL* ssl, int client_fd, int target, bool packets = false) {
  const bool framed = g_tlv || packets;
  std::vector<uint8_t> up;  // framed bytes not yet complete
  std::vector<uint8_t> down;
  uint8_t buf[65536];
  for (;;) {
    pollfd fds[2] = {{client_fd, POLLIN, 0}, {target, POLLIN, 0}};
    if (SSL_pending(ssl) == 0 && poll(fds, 2, 60000) <= 0) return;
    if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const int got = SSL_read(ssl, buf, sizeof(buf));
      if (got <= 0) return;
      if (!framed) {
        if (!SendAll(target, buf, size_t(got))) return;
      } else {
        up.insert(up.end(), buf, buf + got);
        size_t at = 0;
        while (up.size() - at >= 12) {
          const uint32_t len = Get32(&up[at + 4]);
          const bool data = (Get32(&up[at]) & 0x7FFFFFFF) == kData;
          if (len < 4 || len > kBodyMax || (!data && !packets)) return;
          if (up.size() - at < 8 + size_t(len)) break;
          if (data && packets) {
            (void)!write(target, &up[at + 12], len - 4);  // a full device drops it
          } else if (data && !SendAll(target, &up[at + 12], len - 4)) {
            return;
          }
          at += 8 + len;
        }
        up.erase(up.begin(), up.begin() + long(at));
      }
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const size_t head = framed ? 12 : 0;
      const size_t room = framed ? kDownPayload : sizeof(buf);
      down.clear();
      for (int i = 0; i < (packets ? 64 : 1); ++i) {
        const size_t at = down.size();
        down.resize(at + head + room);
        const ssize_t got = read(target, &down[at + head], room);
        if (got <= 0) {
          down.resize(at);
          if (!packets) return;
          break;
        }
        down.resize(at + head + size_t(got));
        if (framed) {
          Put32(&down[at], kData);
          Put32(&down[at + 4], uint32_t(got) + 4);
          Put32(&down[at + 8], 0);
        }
      }
      if (!down.empty() && !WriteAll(ssl, down.data(), down.size())) return;
    }
  }
}

int OpenTun(const std::string& name) {
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The full tunnel's side (--tunnel): tunnel-data frames carry IP packets both ways. Up packets
// are counted until one whose UDP payload begins with "END", answered with the count; a packet
// whose payload begins with "START" (u32 count, u32 size behind it) asks for that many packets
// of that size, written in batches.
constexpr size_t kPayloadAt = 28;  // IPv4 and UDP headers
constexpr size_t kDownBatch = 262144;

std::vector<uint8_t> DownPacket(size_t size) {
  std::vector<uint8_t> p(std::max<size_t>(size, kPayloadAt + 8), 0x5A);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  const uint8_t src[4] = {10, 1, 2, 3};
  const uint8_t dst[4] = {10, 200, 0, 7};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  p[20] = 0x27;
  p[21] = 0x0F;
  p[22] = 0x9C;
  p[23] = 0x40;
  p[24] = uint8_t((p.size() - 20) >> 8);
  p[25] = uint8_t(p.size() - 20);
  p[26] = p[27] = 0;
  return p;
}

void AppendFrame(std::vector<uint8_t>& out, const std::vector<uint8_t>& packet) {
  const size_t at = out.size();
  out.resize(at + 12 + packet.size());
  Put32(&out[at], kData);
  Put32(&out[at + 4], uint32_t(packet.size() + 4));
  Put32(&out[at + 8], 0);
  std::memcpy(&out[at + 12], packet.data(), packet.size());
}

bool SendDown(SSL* ssl, uint32_t count, uint32_t size) {
  std::vector<uint8_t> batch;
  const std::vector<uint8_t> packet = DownPacket(size);
  const size_t per_batch = std::max<size_t>(1, kDownBatch / (packet.size() + 12));
  for (size_t i = 0; i < per_batch; ++i) AppendFrame(batch, packet);
  const size_t frame = packet.size() + 12;
  while (count > 0) {
    const size_t n = std::min<size_t>(per_batch, count);
    if (!WriteAll(ssl, batch.data(), n * frame)) return false;
    count -= uint32_t(n);
  }
  return true;
}

void Tunnel(SSL* ssl) {
  std::vector<uint8_t> in(1 << 20);
  size_t have = 0;
  uint32_t counted = 0;
  for (;;) {
    if (have == in.size()) return;
    const int got = SSL_read(ssl, in.data() + have, int(in.size() - have));
    if (got <= 0) return;
    have += size_t(got);
    size_t at = 0;
    while (have - at >= 12) {
      const uint32_t len = Get32(&in[at + 4]);
      if (len < 4 || len > kBodyMax || (Get32(&in[at]) & 0x7FFFFFFF) != kData) return;
      if (have - at < 8 + size_t(len)) break;
      const uint8_t* packet = &in[at + 12];
      const size_t packet_len = len - 4;
      at += 8 + len;
      if (packet_len >= kPayloadAt + 3 && std::memcmp(packet + kPayloadAt, "END", 3) == 0) {
        std::vector<uint8_t> answer = DownPacket(64);
        std::memcpy(&answer[kPayloadAt], "END", 3);
        Put32(&answer[kPayloadAt + 4], counted);
        counted = 0;
        std::vector<uint8_t> frame;
        AppendFrame(frame, answer);
        if (!WriteAll(ssl, frame.data(), frame.size())) return;
      } else if (packet_len >= kPayloadAt + 16 &&
                 std::memcmp(packet + kPayloadAt, "START", 5) == 0) {
        if (!SendDown(ssl, Get32(packet + kPayloadAt + 8), Get32(packet + kPayloadAt + 12))) {
          return;
        }
      } else {
        ++counted;
      }
    }
    std::memmove(in.data(), in.data() + at, have - at);
    have -= at;
  }
}

// The handshake's answer: success and the tunnel's address, one text item.
bool AnswerTunnelHandshake(SSL* ssl) {
  const size_t text = g_client_ip.size();
  const size_t item = 4 + ((text + 3) & ~size_t(3));
  std::vector<uint8_t> answer(12 + item, 0);
  Put32(&answer[0], kNCTunnel);
  Put32(&answer[4], uint32_t(4 + item));
  Put32(&answer[8], 0);
  Put32(&answer[12], uint32_t(text));
  std::memcpy(&answer[16], g_client_ip.data(), text);
  return WriteAll(ssl, answer.data(), answer.size());
}

void Serve(SSL_CTX* ctx, int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    uint8_t head[8];
    std::vector<uint8_t> body;
    while (ReadAll(ssl, head, sizeof(head))) {
      const uint32_t tag = Get32(head);
      const uint32_t len = Get32(head + 4);
      if (len > kBodyMax) break;
      body.resize(len);
      if (len > 0 && !ReadAll(ssl, body.data(), len)) break;
      uint8_t answer[12];
      Put32(answer, tag | 0x80000000u);
      Put32(answer + 4, 4);
      Put32(answer + 8, 0);
      const uint32_t kind = tag & 0x7FFFFFFF;
      if (g_tunnel && kind == kNCTunnel) {
        if (!AnswerTunnelHandshake(ssl)) break;
        if (g_tun >= 0) {
          Relay(ssl, fd, g_tun, true);
        } else {
          Tunnel(ssl);
        }
        break;
      }
      if (kind == kAuth || kind == kAuthAgent) {
        const int target = ConnectTarget();
        if (target < 0) Put32(answer + 8, 0x0FFFFFFF);
        if (WriteAll(ssl, answer, sizeof(answer)) && target >= 0) Relay(ssl, fd, target);
        if (target >= 0) close(target);
        break;
      }
      if (!WriteAll(ssl, answer, sizeof(answer))) break;
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert;
  std::string key;
  std::string tun_name;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--cert" && i + 1 < argc) cert = argv[++i];
    if (arg == "--key" && i + 1 < argc) key = argv[++i];
    if (arg == "--target" && i + 1 < argc) {
      const std::string target = argv[++i];
      const size_t colon = target.rfind(':');
      if (colon != std::string::npos) {
        inet_pton(AF_INET, target.substr(0, colon).c_str(), &g_target_ip);
        g_target = uint16_t(std::atoi(target.c_str() + colon + 1));
      }
    }
    if (arg == "--tlv") g_tlv = true;
    if (arg == "--tunnel") g_tunnel = true;
    if (arg == "--tun" && i + 1 < argc) tun_name = argv[++i];
    if (arg == "--client-ip" && i + 1 < argc) g_client_ip = argv[++i];
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      (g_target == 0 && !g_tunnel)) {
    std::fprintf(stderr,
                 "usage: gateway_peer --cert PEM --key PEM (--target IPV4:PORT [--tlv] | --tunnel "
                 "[--tun NAME] [--client-ip IPV4])\n");
    return 2;
  }
  if (!tun_name.empty() && (g_tun = OpenTun(tun_name)) < 0) {
    std::perror("gateway_peer: TUN device");
    return 1;
  }
  const int srv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (bind(srv, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(srv, 512) != 0 ||
      getsockname(srv, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::perror("gateway_peer");
    return 1;
  }
  std::printf("PORT %u\n", unsigned(ntohs(sa.sin_port)));
  std::fflush(stdout);
  for (;;) {
    const int fd = accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(Serve, ctx, fd).detach();
  }
}
