/*
 * Builds and reads the client half of a proxy handshake. hv_http_proxy_parse turns a proxy URL
 * into an HV_HTTP_PROXY record. The send functions append one stage's request to an evbuffer, and
 * the recv functions look at a bounded number of buffered reply bytes and answer MORE, the next
 * SOCKS5 stage, DONE or FAILED. hv_http_proxy_send and hv_http_proxy_recv dispatch on the record's
 * type and the stage, so a caller alternates them with the same stage and feeds a recv result that
 * names a stage back in as the next one. HTTP and SOCKS4 finish in one exchange; SOCKS5 goes
 * greeting, optional auth, then connect.
 */
#include "core/net/hv_proxy_handshake.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/net/hv_http_msg.h"
#include "core/net/hv_net_addr.h"
#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"

namespace {

// SOCKS carries a name in one length byte.
constexpr size_t kMaxSocksName = 255;
// A proxy that never ends its reply head is refused rather than buffered without end.
constexpr size_t kMaxConnectHead = 16384;

// Copies at most size-1 bytes and always writes the closing zero. With size 4 and src "proxyhost",
// dst gets "pro" and a zero.
void CopyCut(char* dst, size_t size, const char* src) {
  size_t n = std::min(strlen(src), size - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

// The number of reply bytes a recv function may look at: the smaller of what the caller reports
// and what the evbuffer holds, and 0 for a null buffer. With available 10 and 6 bytes buffered,
// the answer is 6.
size_t Buffered(evbuffer* in, size_t available) {
  return in == nullptr ? 0 : std::min(available, evbuffer_get_length(in));
}

}  // namespace

// The record is zeroed first, so a null URL, a failed allocation or an unknown scheme leaves type
// HV_PROXY_NONE with empty host and credentials.
void hv_http_proxy_parse(HV_HTTP_PROXY* proxy, const char* url) {
  if (proxy == nullptr) return;
  memset(proxy, 0, sizeof(*proxy));
  if (url == nullptr) return;
  HV_HTTP_REQUEST* req = hv_http_request_new();
  if (req == nullptr) return;
  hv_http_request_parse_url(req, url);

  const char* scheme = req->scheme;
  const bool has_user = req->userinfo != nullptr && req->userinfo[0] != 0;
  if (strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0) {
    proxy->type = HV_PROXY_HTTP;
  } else if (strncasecmp(scheme, "socks", 5) == 0) {
    // Any scheme starting "socks" is taken. "socks5" picks SOCKS5, and so does any socks URL with
    // user info, since only SOCKS5 sends credentials here; "socks4" or "socks" without a user
    // gives SOCKS4.
    proxy->type = (scheme[5] == '5' || has_user) ? HV_PROXY_SOCKS5 : HV_PROXY_SOCKS4;
  }
  if (proxy->type != HV_PROXY_NONE) {
    CopyCut(proxy->host, sizeof(proxy->host), req->host != nullptr ? req->host : "");
    proxy->port = req->port;
    // User info splits at the first ':'. "bob:pa:ss" gives user "bob" and password "pa:ss";
    // without a colon, all of it is the user and the password stays empty. Each part is cut to its
    // field.
    if (proxy->type != HV_PROXY_SOCKS4 && has_user) {
      std::string info(req->userinfo);
      size_t colon = info.find(':');
      CopyCut(proxy->user, sizeof(proxy->user), info.substr(0, colon).c_str());
      if (colon != std::string::npos) {
        CopyCut(proxy->password, sizeof(proxy->password), info.c_str() + colon + 1);
      }
    }
  }
  hv_http_request_free(req);
}

// The stage matters only for SOCKS5; HTTP and SOCKS4 always send their single request. An unknown
// type or stage writes nothing and returns false.
bool hv_http_proxy_send(evbuffer* out, const HV_HTTP_PROXY* proxy, int stage, const char* host,
                        uint16_t port) {
  if (out == nullptr || proxy == nullptr) return false;
  switch (proxy->type) {
    case HV_PROXY_HTTP:
      return hv_http_proxy_send_connect(out, proxy, host, port);
    case HV_PROXY_SOCKS4:
      return hv_socks4_send_connect(out, host, port);
    case HV_PROXY_SOCKS5:
      if (stage == HV_PROXY_SOCKS5_GREET) return hv_socks5_send_greeting(out, proxy);
      if (stage == HV_PROXY_SOCKS5_AUTH) return hv_socks5_send_auth(out, proxy);
      if (stage == HV_PROXY_SOCKS5_CONNECT) return hv_socks5_send_connect(out, host, port);
      return false;
    default:
      return false;
  }
}

bool hv_http_proxy_send_connect(evbuffer* out, const HV_HTTP_PROXY* proxy, const char* host,
                                uint16_t port) {
  if (out == nullptr || proxy == nullptr || host == nullptr) return false;
  // The target becomes part of the request line: a line break would start a header of its own.
  if (strpbrk(host, "\r\n") != nullptr) return false;
  // An IPv6 literal is bracketed so its colons are not read as the port separator: "::1" with port
  // 443 gives "CONNECT [::1]:443 HTTP/1.1".
  if (hv_ip_pton(host, nullptr) == AF_INET6) {
    evbuffer_add_printf(out, "CONNECT [%s]:%d HTTP/1.1\r\n", host, port);
  } else {
    evbuffer_add_printf(out, "CONNECT %s:%d HTTP/1.1\r\n", host, port);
  }
  if (proxy->user[0] != 0) {
    // Holds "user:password" whole: each field keeps at most 31 bytes, so the pair is at most 63
    // bytes plus its zero.
    char credentials[128];
    snprintf(credentials, sizeof(credentials), "%s:%s", proxy->user, proxy->password);
    HVByteBuffer encoded;
    hv_base64_encode(encoded, reinterpret_cast<const uint8_t*>(credentials), strlen(credentials));
    evbuffer_add_printf(out, "Proxy-Authorization: Basic %s\r\n", encoded.CStr());
  }
  // The blank line ends the request head; the proxy answers only after it.
  evbuffer_add(out, "\r\n", 2);
  return true;
}

bool hv_socks4_send_connect(evbuffer* out, const char* host, uint16_t port) {
  if (out == nullptr || host == nullptr) return false;
  HV_IP_ADDR addr{};
  // A dotted IPv4 target fills the address field; anything else is sent SOCKS4a style, with the
  // name appended.
  const bool v4 = hv_ip_pton(host, &addr) == AF_INET;
  const size_t name_len = strlen(host);
  if (!v4 && name_len > kMaxSocksName) return false;
  // Version 4, command 1, the port high byte first, address bytes 0,0,0,1 that SOCKS4a reads as "a
  // name follows", and a final zero that ends an empty user id.
  uint8_t req[9] = {0x04, 0x01, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port),
                    0,    0,    0,    1,    0};
  if (v4) {
    uint32_t a = addr.addr.ipv4;
    req[4] = static_cast<uint8_t>(a >> 24);
    req[5] = static_cast<uint8_t>(a >> 16);
    req[6] = static_cast<uint8_t>(a >> 8);
    req[7] = static_cast<uint8_t>(a);
  }
  evbuffer_add(out, req, sizeof(req));
  if (!v4) evbuffer_add(out, host, name_len + 1);  // SOCKS4a: the name and its zero
  return true;
}

bool hv_socks5_send_greeting(evbuffer* out, const HV_HTTP_PROXY* proxy) {
  if (out == nullptr) return false;
  // With a user the proxy may ask for username/password; without one only "none" is offered.
  if (proxy != nullptr && proxy->user[0] != 0) {
    // Version 5 with two methods offered: 0 and 2.
    const uint8_t greet[4] = {0x05, 0x02, 0x00, 0x02};
    evbuffer_add(out, greet, sizeof(greet));
  } else {
    const uint8_t greet[3] = {0x05, 0x01, 0x00};
    evbuffer_add(out, greet, sizeof(greet));
  }
  return true;
}

bool hv_socks5_send_auth(evbuffer* out, const HV_HTTP_PROXY* proxy) {
  if (out == nullptr || proxy == nullptr) return false;
  // Each length is one byte on the wire; strnlen keeps it below the field size. The stack request
  // then always fits: one version byte, two length bytes and at most 31 + 31 bytes of text.
  const size_t ulen = strnlen(proxy->user, sizeof(proxy->user) - 1);
  const size_t plen = strnlen(proxy->password, sizeof(proxy->password) - 1);
  uint8_t req[3 + sizeof(proxy->user) + sizeof(proxy->password)];
  size_t n = 0;
  req[n++] = 0x01;
  req[n++] = static_cast<uint8_t>(ulen);
  memcpy(req + n, proxy->user, ulen);
  n += ulen;
  req[n++] = static_cast<uint8_t>(plen);
  memcpy(req + n, proxy->password, plen);
  n += plen;
  evbuffer_add(out, req, n);
  return true;
}

bool hv_socks5_send_connect(evbuffer* out, const char* host, uint16_t port) {
  if (out == nullptr || host == nullptr) return false;
  HV_IP_ADDR addr{};
  const int family = hv_ip_pton(host, &addr);
  const size_t name_len = strlen(host);
  if (family == 0 && name_len > kMaxSocksName) return false;
  // Sized for the longest name: three head bytes, type, length byte, 255 name bytes and two port
  // bytes make 262, that is 7 + 255. Literal addresses are shorter.
  uint8_t req[7 + kMaxSocksName];
  size_t n = 0;
  req[n++] = 0x05;
  req[n++] = 0x01;
  req[n++] = 0x00;
  // Address type 1 carries four bytes, type 4 sixteen, and type 3 a length byte followed by the
  // name without a zero.
  if (family == AF_INET) {
    req[n++] = 0x01;
    for (int shift = 24; shift >= 0; shift -= 8) req[n++] = static_cast<uint8_t>(addr.addr.ipv4 >> shift);
  } else if (family == AF_INET6) {
    req[n++] = 0x04;
    memcpy(req + n, addr.addr.ipv6, 16);
    n += 16;
  } else {
    req[n++] = 0x03;
    req[n++] = static_cast<uint8_t>(name_len);
    memcpy(req + n, host, name_len);
    n += name_len;
  }
  req[n++] = static_cast<uint8_t>(port >> 8);
  req[n++] = static_cast<uint8_t>(port);
  evbuffer_add(out, req, n);
  return true;
}

// Same dispatch as hv_http_proxy_send; for SOCKS5 the stage says which reply is awaited.
int hv_http_proxy_recv(evbuffer* in, size_t available, const HV_HTTP_PROXY* proxy, int stage) {
  if (in == nullptr || proxy == nullptr) return HV_PROXY_FAILED;
  switch (proxy->type) {
    case HV_PROXY_HTTP:
      return hv_http_proxy_recv_connect(in, available);
    case HV_PROXY_SOCKS4:
      return hv_socks4_recv_reply(in, available);
    case HV_PROXY_SOCKS5:
      if (stage == HV_PROXY_SOCKS5_GREET) return hv_socks5_recv_method(in, available, proxy);
      if (stage == HV_PROXY_SOCKS5_AUTH) return hv_socks5_recv_auth(in, available);
      if (stage == HV_PROXY_SOCKS5_CONNECT) return hv_socks5_recv_connect(in, available);
      return HV_PROXY_FAILED;
    default:
      return HV_PROXY_FAILED;
  }
}

// Waits for the whole reply head, which ends in a blank line. The head is consumed whether it
// succeeds or fails, and only "200" after the first space succeeds: "HTTP/1.1 200 Connection
// established" gives DONE, and "HTTP/1.1 407 ..." gives FAILED. Bytes after the head stay buffered
// for the tunnel.
int hv_http_proxy_recv_connect(evbuffer* in, size_t available) {
  const size_t n = Buffered(in, available);
  if (n < 4) return HV_PROXY_MORE;
  evbuffer_ptr end = evbuffer_search(in, "\r\n\r\n", 4, nullptr);
  // A blank line found beyond the available bytes does not count yet. Without one in the first
  // kMaxConnectHead bytes, the proxy is refused.
  if (end.pos < 0 || static_cast<size_t>(end.pos) + 4 > n) {
    return n >= kMaxConnectHead ? HV_PROXY_FAILED : HV_PROXY_MORE;
  }
  const size_t head_len = static_cast<size_t>(end.pos) + 4;
  // Makes the head contiguous so memchr and memcmp can scan it as one block.
  const char* head = reinterpret_cast<const char*>(evbuffer_pullup(in, static_cast<ssize_t>(head_len)));
  int result = HV_PROXY_FAILED;
  if (head != nullptr) {
    const char* blank = static_cast<const char*>(memchr(head, ' ', head_len));
    if (blank != nullptr && static_cast<size_t>(blank - head) + 5 <= head_len &&
        memcmp(blank, " 200 ", 5) == 0) {
      result = HV_PROXY_DONE;
    }
  }
  evbuffer_drain(in, head_len);
  return result;
}

int hv_socks4_recv_reply(evbuffer* in, size_t available) {
  // The reply is always eight bytes and is removed whole. Byte 1 of 0x5A means granted; any other
  // code fails.
  if (Buffered(in, available) < 8) return HV_PROXY_MORE;
  uint8_t reply[8];
  evbuffer_remove(in, reply, sizeof(reply));
  return reply[1] == 0x5A ? HV_PROXY_DONE : HV_PROXY_FAILED;
}

int hv_socks5_recv_method(evbuffer* in, size_t available, const HV_HTTP_PROXY* proxy) {
  if (Buffered(in, available) < 2) return HV_PROXY_MORE;
  uint8_t reply[2];
  evbuffer_remove(in, reply, sizeof(reply));
  // Byte 0 must be version 5. Method 0 skips straight to connect, and method 2 leads to auth only
  // when there is a user to send; any other method fails.
  if (reply[0] != 0x05) return HV_PROXY_FAILED;
  if (reply[1] == 0x00) return HV_PROXY_SOCKS5_CONNECT;
  if (reply[1] == 0x02 && proxy != nullptr && proxy->user[0] != 0) return HV_PROXY_SOCKS5_AUTH;
  return HV_PROXY_FAILED;
}

int hv_socks5_recv_auth(evbuffer* in, size_t available) {
  if (Buffered(in, available) < 2) return HV_PROXY_MORE;
  uint8_t reply[2];
  evbuffer_remove(in, reply, sizeof(reply));
  // Only byte 1, the status, is checked: 0 moves on to connect.
  return reply[1] == 0x00 ? HV_PROXY_SOCKS5_CONNECT : HV_PROXY_FAILED;
}

// The reply's length depends on its address type in byte 3: 10 bytes for IPv4, 22 for IPv6, and 7
// plus the length byte for a name, so a 9-byte name needs 16. Eight bytes are awaited first so
// that byte 4 is readable. An unknown type drains six bytes and fails. The whole reply is drained,
// so tunnel data that follows starts at the front.
int hv_socks5_recv_connect(evbuffer* in, size_t available) {
  const size_t n = Buffered(in, available);
  if (n < 8) return HV_PROXY_MORE;
  const uint8_t* head = evbuffer_pullup(in, 8);
  if (head == nullptr) return HV_PROXY_FAILED;
  size_t need = 6;
  bool known = true;
  switch (head[3]) {
    case 0x01: need = 10; break;
    case 0x03: need = 7 + static_cast<size_t>(head[4]); break;
    case 0x04: need = 22; break;
    default: known = false; break;
  }
  if (n < need) return HV_PROXY_MORE;
  const bool granted = known && head[1] == 0x00;
  evbuffer_drain(in, need);
  return granted ? HV_PROXY_DONE : HV_PROXY_FAILED;
}
