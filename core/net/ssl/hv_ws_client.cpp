/*
 * Implements the WebSocket client whose Run, started by Open through Begin, does all receiving on
 * its own thread. Handshake opens a TCP or TLS socket from the URL, sends the upgrade request and
 * accepts only a 101 with the matching Sec-WebSocket-Accept, keeping any frame bytes that arrived
 * behind the head. Run then reads into a growing buffer and lets ReadFrames parse frames, answer
 * pings and reassemble fragments through AppendFragment, until reading stops. SendFrame builds
 * masked frames under send_mu_, which also guards the socket pointer that Handshake, Run and
 * Disconnect replace. Disconnect closes the socket directly only when no thread runs; otherwise it
 * shuts the descriptor so that Run's read ends.
 */
#include "core/net/ssl/hv_ws_client.h"

#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/net/hv_http_headers.h"
#include "core/net/hv_http_msg.h"
#include "core/net/hv_net_addr.h"
#include "core/net/ssl/hv_http_client.h"
#include "core/net/ssl/hv_net_socket_ssl.h"
#include "core/runtime/hv_codec.h"
#include "core/security/hv_crypto_algo.h"

namespace {

// Appended to the client key before hashing, as RFC 6455 requires for the accept value.
constexpr const char* kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Disconnect needs the raw descriptor to shut it down; any other socket type gives -1, and then
// Disconnect does nothing.
HV_SOCKET DescriptorOf(HVNetSocketBase* s) {
  if (auto* tcp = dynamic_cast<HVNetSocketTCP*>(s)) return tcp->Fd();
  if (auto* ssl = dynamic_cast<HVNetSocketSSL*>(s)) return ssl->Fd();
  return -1;
}

}  // namespace

// 16 random bytes encode to 24 base64 characters, two of them padding.
std::string hv_ws_make_key() {
  uint8_t raw[16] = {};
  hv_random_bytes(raw, sizeof(raw));
  HVByteBuffer out;
  hv_base64_encode(out, raw, sizeof(raw));
  return std::string(out.CStr(), out.Length());
}

// The server must send this value in Sec-WebSocket-Accept; Handshake compares the two.
std::string hv_ws_accept_key(const std::string& key) {
  const std::string text = key + kGuid;
  uint8_t digest[20] = {};
  hv_sha1(text.data(), text.size(), digest);
  HVByteBuffer out;
  hv_base64_encode(out, digest, sizeof(digest));
  return std::string(out.CStr(), out.Length());
}

HVWSClient::HVWSClient()
    : HVAsyncStream("hv_thread", false),
      url(128, 0),
      send_buffer(65536, 0),
      logger(HV_LOG_TAG_DEV, "[ws]") {}

// Disconnect first, so that a thread blocked in Read wakes up on the shut descriptor; only then
// does Stop wait for it.
HVWSClient::~HVWSClient() {
  Disconnect();
  HVThread::Stop();  // Run() uses the members below
}

// Returns at once; the connect and handshake happen on the thread, and their outcome arrives as an
// event.
void HVWSClient::Open(const char* u, float timeout) {
  logger.Info("%s url=%s", "HVWSClient::Open", hv_http_url_for_log(u).c_str());
  url.AssignString(u);
  connect_timeout = timeout;
  Begin();
}

int HVWSClient::Send(const uint8_t* data, size_t length, bool text) {
  // Only data frames check connected; the control senders depend on SendFrame's socket check
  // alone.
  if (!connected) return -1;
  return SendFrame(data, length, text ? HV_WS_TEXT : HV_WS_BINARY, 1);
}

int HVWSClient::SendPing(const uint8_t* data, size_t length) {
  return SendFrame(data, length, HV_WS_PING, 1);
}

int HVWSClient::SendPong(const uint8_t* data, size_t length) {
  return SendFrame(data, length, HV_WS_PONG, 1);
}

int HVWSClient::SendClose() {
  // 1000 in network byte order.
  const uint8_t status[2] = {0x03, 0xE8};
  return SendFrame(status, sizeof(status), HV_WS_CLOSE, 1);
}

int HVWSClient::SendFrame(const uint8_t* data, size_t length, uint8_t opcode, uint8_t fin) {
  std::lock_guard<std::recursive_mutex> lock(send_mu_);
  // The INT_MAX - 16 limit keeps the whole frame (at most 14 header bytes) within WriteAll's int
  // count.
  if (!socket || length > static_cast<size_t>(INT_MAX) - 16) return -1;
  // A null pointer sends an empty payload whatever the length.
  if (data == nullptr) length = 0;
  logger.Trace("%s dlen=%ld, opcode=%02X, fin=%d", "HVWSClient::SendFrame",
               static_cast<long>(length), opcode, fin);
  send_buffer.Resize(length + 16);
  uint8_t* f = send_buffer.Data();
  size_t n = 0;
  f[n++] = static_cast<uint8_t>((fin ? 0x80 : 0x00) | (opcode & 0x0F));
  // The mask bit is set in every length form. Example: 300 bytes gives 126, then 0x01 0x2C; above
  // 65535 the length takes eight big-endian bytes.
  if (length <= 125) {
    f[n++] = static_cast<uint8_t>(0x80 | length);
  } else if (length <= 65535) {
    f[n++] = 0x80 | 126;
    f[n++] = static_cast<uint8_t>(length >> 8);
    f[n++] = static_cast<uint8_t>(length);
  } else {
    f[n++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) {
      f[n++] = static_cast<uint8_t>(static_cast<uint64_t>(length) >> shift);
    }
  }
  // The four random mask bytes follow the length, and payload byte i is XORed with mask byte i mod
  // 4.
  uint8_t* mask = f + n;
  hv_random_bytes(mask, 4);
  n += 4;
  for (size_t i = 0; i < length; ++i) f[n + i] = data[i] ^ mask[i % 4];
  n += length;
  return socket->WriteAll(f, static_cast<int>(n));
}

void HVWSClient::Disconnect() {
  std::lock_guard<std::recursive_mutex> lock(send_mu_);
  if (!socket) return;
  if (IsRunning()) {
    // The reading thread owns the socket while it runs (also when a handler on it calls this):
    // end its read, and it closes the socket itself.
    HV_SOCKET fd = DescriptorOf(socket.get());
    // An unknown descriptor (-1) leaves the socket alone until the thread ends by itself.
    if (fd > 0) shutdown(fd, SHUT_RDWR);
    return;
  }
  // No thread reads: the socket closes here.
  socket.reset();
}

void HVWSClient::StopReading() {
  HVAutoLock lock(&mutex_);
  // Run's loop checks the flag before each read, so it ends after the current ReadFrames.
  running_ = false;
}

bool HVWSClient::Handshake(std::vector<uint8_t>& buffer, size_t& buffered) {
  // Any earlier socket and connected state are cleared first, so a failed attempt leaves neither
  // behind.
  buffered = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(send_mu_);
    socket.reset();
  }
  connected = false;

  HV_HTTP_REQUEST* req = hv_http_request_new();
  if (req == nullptr) return false;
  hv_http_request_parse_url(req, url.CStr());
  const std::string host = req->host != nullptr ? req->host : "";
  const std::string path = req->path != nullptr ? req->path : "/";
  // Without a path the request uses "/", and without a port kDefaultPort; a scheme other than
  // "wss" (any case) gives plain TCP.
  const uint16_t port = req->port != 0 ? req->port : kDefaultPort;
  const bool tls = strcasecmp(req->scheme, "wss") == 0;
  hv_http_request_free(req);

  std::unique_ptr<HVNetSocketBase> sock;
  if (tls) {
    sock = std::make_unique<HVNetSocketSSL>(host.c_str());  // the host is the server name
  } else {
    sock = std::make_unique<HVNetSocketTCP>(-1, true, false);
  }
  logger.AppendPrefix("[%s:%d]", host.c_str(), port);
  if (!sock->Open(host.c_str(), port, connect_timeout)) {
    logger.Info("%s Connect to %s_%d failed", "HVWSClient::Handshake", host.c_str(), port);
    return false;
  }
  logger.Trace("%s Connect to %s_%d success", "HVWSClient::Handshake", host.c_str(), port);
  {
    std::lock_guard<std::recursive_mutex> lock(send_mu_);
    // Published under the lock, so Disconnect on another thread sees either no socket or this one.
    socket = std::move(sock);
  }
  // Path and host go into the request head as they are: line breaks would forge headers.
  if (path.find_first_of("\r\n") != std::string::npos ||
      host.find_first_of("\r\n") != std::string::npos) {
    return false;
  }

  const std::string key = hv_ws_make_key();
  // An IPv6 literal is bracketed in the Host header, e.g. [::1]:8080.
  const bool v6 = hv_ip_pton(host.c_str(), nullptr) == AF_INET6;
  char* head = nullptr;
  int len = asprintf(&head,
                     "GET %s HTTP/1.1\r\nHost: %s%s%s:%d \r\nUser-Agent: %s \r\n"
                     "Pragma: no-cache\r\nCache-Control: no-cache\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: %s\r\n\r\n",
                     path.c_str(), v6 ? "[" : "", host.c_str(), v6 ? "]" : "", port,
                     kHVHttpUserAgent, key.c_str());
  if (len < 0) return false;
  int sent;
  {
    std::lock_guard<std::recursive_mutex> lock(send_mu_);
    sent = socket ? socket->WriteAll(head, len) : -1;
  }
  free(head);
  // A short or failed write ends the handshake.
  if (sent != len) return false;

  // Reads until the blank line; one read may also bring frames behind the head, which stay in the
  // buffer.
  size_t n = 0;
  size_t head_end = std::string_view::npos;
  while (head_end == std::string_view::npos) {
    if (n == buffer.size()) break;  // a head larger than the buffer is refused
    int r = socket->Read(buffer.data() + n, static_cast<int>(buffer.size() - n));
    if (r <= 0) break;
    n += static_cast<size_t>(r);
    head_end = std::string_view(reinterpret_cast<const char*>(buffer.data()), n).find("\r\n\r\n");
  }
  if (head_end == std::string_view::npos) {
    logger.Info("%s Reading the Server's Opening Handhshake failed", "HVWSClient::Handshake");
    return false;
  }
  // Plus 4 for the CRLFCRLF itself.
  const size_t head_len = head_end + 4;
  const char* text = reinterpret_cast<const char*>(buffer.data());
  HVHttpHeaders headers;
  headers.Parse(text, head_len, true);
  const char* blank = static_cast<const char*>(memchr(text, ' ', head_len));
  // The status follows the first space, e.g. "HTTP/1.1 101 Switching Protocols" gives 101; a line
  // without a space gives 0 and fails.
  const int status = blank != nullptr ? atoi(blank + 1) : 0;
  if (status == 101) {
    const char* accept = headers.Set("Sec-WebSocket-Accept", nullptr);
    // The header's value must equal the accept key computed from the key sent; a missing header
    // fails.
    if (accept != nullptr && hv_ws_accept_key(key) == accept) {
      // Frames the server sent right behind its head stay for the reader.
      buffered = n - head_len;
      memmove(buffer.data(), buffer.data() + head_len, buffered);
      memset(buffer.data() + buffered, 0, buffer.size() - buffered);
      connected = true;
      return true;
    }
    logger.Info("%s Reading the Server's Opening Handhshake failed: Sec-WebSocket-Accept not mached",
                "HVWSClient::Handshake");
    return false;
  }
  // Only the status line, up to its first CR, goes into the log.
  const char* cr = static_cast<const char*>(memchr(text, '\r', head_len));
  logger.Info("%s Reading the Server's Opening Handhshake failed: %.*s", "HVWSClient::Handshake",
              static_cast<int>(cr != nullptr ? cr - text : 0), text);
  return false;
}

bool HVWSClient::AppendFragment(const uint8_t* data, size_t n) {
  // The cap counts the whole reassembled message, not a single fragment.
  if (fragment_length + n > kMaxMessage) return false;
  if (fragments.Capacity() < fragment_length + n) {
    // Resize drops the contents: keep them across the growth.
    HVByteBuffer grown;
    // Capacity doubles at least: holding 64 KiB with 70 KiB needed grows to 128 KiB.
    grown.Resize(std::max<uint64_t>(fragment_length + n, fragments.Capacity() * 2));
    if (fragment_length > 0) memcpy(grown.Data(), fragments.Data(), fragment_length);
    fragments = std::move(grown);
  }
  memcpy(fragments.Data() + fragment_length, data, n);
  fragment_length += n;
  fragments.SetLength(fragment_length);
  return true;
}

size_t HVWSClient::ReadFrames(uint8_t* data, size_t n) {
  size_t off = 0;
  // Two bytes are the smallest frame head; fewer wait for the next read.
  while (n - off >= 2) {
    const uint8_t* f = data + off;
    const bool fin = (f[0] & 0x80) != 0;
    const uint8_t opcode = f[0] & 0x0F;
    const bool masked = (f[1] & 0x80) != 0;
    const uint8_t len7 = f[1] & 0x7F;
    logger.Trace("%s fin=%d, mask=%d, opcode=%02X, payload-len=%d", "HVWSClient::ReadFrames",
                 fin ? 1 : 0, masked ? 1 : 0, opcode, len7);
    // Server frames must not be masked, so a masked one ends reading; returning 0 drops the bytes
    // still buffered.
    if (masked) {
      StopReading();
      return 0;
    }
    size_t header = 2;
    uint64_t length = len7;
    // 126 announces a 16-bit length, 127 a 64-bit one, both big-endian. Example: 0x7E 0x01 0x00
    // means 256 bytes.
    if (len7 == 126) {
      if (n - off < 4) break;
      length = (static_cast<uint64_t>(f[2]) << 8) | f[3];
      header = 4;
    } else if (len7 == 127) {
      if (n - off < 10) break;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | f[2 + i];
      header = 10;
    }
    // Checked before waiting for the payload, so Run never grows the buffer for a frame that would
    // be refused.
    if (length > kMaxMessage) {
      logger.Info("%s frame of %llu bytes is over the limit", "HVWSClient::ReadFrames",
                  static_cast<unsigned long long>(length));
      StopReading();
      return 0;
    }
    // An incomplete frame stays in place until more bytes arrive.
    if (n - off < header + length) break;
    const uint8_t* payload = f + header;
    const size_t plen = static_cast<size_t>(length);

    if (opcode == HV_WS_CLOSE) {
      // Big-endian: 0x03 0xE8 gives 1000; a payload under two bytes gives 0.
      close_status = plen >= 2 ? (payload[0] << 8) | payload[1] : 0;
      logger.Info("%s recv Close Status Code: %d", "HVWSClient::ReadFrames", close_status);
      StopReading();
      return 0;
    }
    if (opcode == HV_WS_PING) {
      // Control frames are answered, never handed out as messages; the pong echoes the payload.
      if (plen <= 125) SendPong(payload, plen);
    } else if (opcode == HV_WS_PONG) {
      // nothing to do
    } else if (!fin) {
      // Continuation and non-final data frames are collected alike; empty ones add nothing, and
      // the first fragment's opcode is not kept.
      if (plen > 0 && !AppendFragment(payload, plen)) {
        logger.Info("%s message is over the limit", "HVWSClient::ReadFrames");
        StopReading();
        return 0;
      }
    } else if (fragment_length != 0) {
      // The final fragment completes the message; the handler gets it whole, then the length
      // resets while the buffer keeps its capacity.
      if (!AppendFragment(payload, plen)) {
        StopReading();
        return 0;
      }
      if (message_handler) message_handler(this, fragments.Data(), fragment_length);
      fragment_length = 0;
    } else if (plen > 0 && message_handler) {
      // An unfragmented message goes to the handler straight from the read buffer; empty messages
      // are never delivered.
      message_handler(this, payload, plen);
    }
    off += header + plen;
  }
  const size_t left = n - off;
  // The partial frame at the end moves to the front so that the next read appends to it.
  if (off > 0 && left > 0) memmove(data, data + off, left);
  return left;
}

void HVWSClient::Run() {
  std::vector<uint8_t> buffer(kReadStep);
  size_t filled = 0;
  // The result is not needed: connected says whether the handshake succeeded.
  Handshake(buffer, filled);
  if (connected) {
    if (event_handler) event_handler(this, HV_WS_EVENT_CONNECTED);
    {
      HVAutoLock lock(&mutex_);
      // Set before the leftover bytes are parsed, so a close frame among them clears it again.
      running_ = true;
    }
    if (filled > 0) filled = ReadFrames(buffer.data(), filled);
    while (IsRunning()) {
      // A full buffer holds only an unfinished frame, so it grows by one step at a time.
      if (filled == buffer.size()) {
        if (buffer.size() >= kMaxMessage + 16) break;  // ReadFrames refuses larger frames first
        buffer.resize(buffer.size() + kReadStep);
      }
      // Capped at INT_MAX for Read's int size.
      const size_t room = std::min<size_t>(buffer.size() - filled, INT_MAX);
      int r = socket->Read(buffer.data() + filled, static_cast<int>(room));
      // End of stream, an error, a time-out or a shutdown by Disconnect all end the loop.
      if (r < 1) break;
      filled = ReadFrames(buffer.data(), filled + static_cast<size_t>(r));
    }
  }
  // Every path comes here, a failed handshake included, so the ended event fires even when no
  // connected event came.
  StopReading();
  {
    std::lock_guard<std::recursive_mutex> lock(send_mu_);
    socket.reset();
  }
  if (event_handler) event_handler(this, HV_WS_EVENT_ENDED);
}
