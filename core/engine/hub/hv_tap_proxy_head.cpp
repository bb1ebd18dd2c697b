/*
 * Parses the first bytes a local proxy client sends and rewrites a proxied HTTP request head in
 * place. The SOCKS5 parsers take a byte span and report whether it holds a whole message, so a
 * caller can retry as more bytes arrive; the reverse-proxy helpers decode the hex JSON request,
 * sort its members from the headers it may not set, and mask URLs for logs. RewriteRequestHead
 * expects the request line already consumed from the evbuffer and leaves the rebuilt head in front
 * of the body.
 */
#include "core/engine/hub/hv_tap_proxy_head.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/engine/hub/hv_tap_hub_proxy.h"
#include "core/net/hv_http_headers.h"
#include "core/net/hv_http_msg.h"
#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"

namespace {

// SOCKS5 command and address-type codes as they appear in the request bytes.
constexpr uint8_t kSocksConnect = 1;
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypName = 3;
constexpr uint8_t kAtypIPv6 = 4;

// Hop-by-hop and proxy headers that never reach the destination. "Transfer-Encoding" is not
// among them: the body is relayed as it came, so its framing must stay with it.
constexpr const char* kDroppedHeaders[] = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "TE",         "Trailers",         "Upgrade",
};

// Repeats until Find sees the name no more, so every occurrence goes however many one Remove call
// takes.
void RemoveAll(HVHttpHeaders& headers, const char* name) {
  while (headers.Find(name) != nullptr) headers.Remove(name);
}

// The header lines between the consumed request line and the blank line, as one text with
// their line ends; empty when the head has no header line.
size_t HeaderBlockLength(evbuffer* input) {
  // Input starting with CRLF is the blank line itself, so there are no header lines. For example,
  // "Host: a\r\n\r\n" finds the terminator at 7 and returns 9, which keeps the last line end but
  // not the blank line; no terminator also gives 0.
  uint8_t first[2] = {};
  if (evbuffer_copyout(input, first, sizeof(first)) == 2 && first[0] == '\r' && first[1] == '\n') {
    return 0;
  }
  const evbuffer_ptr end = evbuffer_search(input, "\r\n\r\n", 4, nullptr);
  return end.pos >= 0 ? size_t(end.pos) + 2 : 0;
}

}  // namespace

HVSocksAuthParse hv_tap_socks5_auth_parse(const uint8_t* data, size_t len, HV_SOCKS5_AUTH* out) {
  // version, user length, user, password length, password
  if (len < 2) return HVSocksAuthParse::kNeedMore;
  // The version byte is not checked; user_len + 3 bytes reach up to and including the
  // password-length byte. User "ab" with password "c" needs 6 bytes.
  const size_t user_len = data[1];
  if (user_len + 3 > len) return HVSocksAuthParse::kNeedMore;
  const size_t pass_len = data[user_len + 2];
  if (user_len + pass_len + 3 > len) return HVSocksAuthParse::kNeedMore;
  out->user.assign(reinterpret_cast<const char*>(data + 2), user_len);
  out->pass.assign(reinterpret_cast<const char*>(data + user_len + 3), pass_len);
  out->srcaddr.clear();
  size_t at = user_len + pass_len + 3;
  // An optional length byte of 1 to 127 introduces the source address; a shorter tail is taken as
  // far as it goes.
  if (at < len && data[at] >= 1 && data[at] <= 127) {
    const size_t n = std::min<size_t>(data[at], len - at - 1);
    out->srcaddr.assign(reinterpret_cast<const char*>(data + at + 1), n);
  }
  return HVSocksAuthParse::kComplete;
}

HVSocks5Parse hv_tap_socks5_request_parse(const uint8_t* data, size_t len, HV_SOCKS5_REQUEST* out) {
  // Zeroing first keeps host terminated after the memcpy and leaves host empty and port 0 on every
  // early return.
  std::memset(out, 0, sizeof(*out));
  // version, command, reserved, address type, address, port
  if (len < 2) return HVSocks5Parse::kNeedMore;
  out->command = data[1];
  // The command is judged before the address, so a non-CONNECT request fails even when truncated.
  if (out->command != kSocksConnect) return HVSocks5Parse::kBadCommand;
  if (len < 4) return HVSocks5Parse::kNeedMore;
  out->atyp = data[3];
  auto port_at = [&](size_t at) { return static_cast<uint16_t>((data[at] << 8) | data[at + 1]); };
  switch (out->atyp) {
    case kAtypIPv4:
      if (len < 10) return HVSocks5Parse::kNeedMore;
      std::snprintf(out->host, sizeof(out->host), "%u.%u.%u.%u", data[4], data[5], data[6],
                    data[7]);
      out->port = port_at(8);
      out->length = 10;
      return HVSocks5Parse::kComplete;
    case kAtypName: {
      if (len < 5) return HVSocks5Parse::kNeedMore;
      const size_t name_len = data[4];
      // A name that does not fit is refused, never cut into another name.
      if (name_len >= sizeof(out->host)) return HVSocks5Parse::kBadAddress;
      if (len < 5 + name_len + 2) return HVSocks5Parse::kNeedMore;
      std::memcpy(out->host, data + 5, name_len);
      out->port = port_at(5 + name_len);
      out->length = 7 + name_len;
      return HVSocks5Parse::kComplete;
    }
    case kAtypIPv6: {
      if (len < 22) return HVSocks5Parse::kNeedMore;
      static const uint8_t kZero[12] = {};
      static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
      // An all-zero or ::ffff: prefix marks an IPv4 address carried in IPv6, shown dotted from its
      // last four bytes.
      if (std::memcmp(data + 4, kZero, 12) == 0 || std::memcmp(data + 4, kMapped, 12) == 0) {
        std::snprintf(out->host, sizeof(out->host), "%u.%u.%u.%u", data[16], data[17], data[18],
                      data[19]);
      } else {
        inet_ntop(AF_INET6, data + 4, out->host, sizeof(out->host));
      }
      out->port = port_at(20);
      out->length = 22;
      return HVSocks5Parse::kComplete;
    }
    default:
      // An unknown address type takes every byte given as the request.
      out->length = len;
      return HVSocks5Parse::kComplete;
  }
}

bool hv_tap_reverse_proxy_json(const char* hex, HVJSON* out) {
  *out = nullptr;
  const size_t len = hex != nullptr ? strlen(hex) : 0;
  if (len == 0) return false;
  // The buffer holds half the digit count rounded up plus one; only the n decoded bytes are
  // parsed.
  std::vector<uint8_t> bytes((len + 1) / 2 + 1, 0);
  const int n = hv_hex_decode(hex, bytes.data(), len);
  if (n <= 0) return false;
  std::string error;
  if (!hv_json_parse_text(
          *out, std::string_view(reinterpret_cast<const char*>(bytes.data()), size_t(n)), error) ||
      !out->is_object()) {
    *out = nullptr;
    return false;
  }
  return true;
}

bool hv_tap_reverse_proxy_own_member(const std::string& name) {
  return name == "url" || name == "username" || name == "password" || name == "timeout" ||
         name == "host";
}

bool hv_tap_reverse_proxy_refused_header(const std::string& name) {
  static constexpr const char* kExact[] = {"Host",       "Origin",  "Content-Length",
                                           "Transfer-Encoding", "Connection", "Upgrade"};
  for (const char* refused : kExact) {
    if (strcasecmp(name.c_str(), refused) == 0) return true;
  }
  // Prefix matches: any name starting "Sec-Fetch-" or "Proxy-", in any case.
  return strncasecmp(name.c_str(), "Sec-Fetch-", 10) == 0 ||
         strncasecmp(name.c_str(), "Proxy-", 6) == 0;
}

std::string hv_tap_url_for_log(const std::string& url) {
  std::string text = url.substr(0, url.find('#'));
  // The user information: everything between "//" and the last '@' before the path.
  const size_t scheme = text.find("://");
  const size_t start = scheme != std::string::npos ? scheme + 3 : 0;
  // With a scheme the user information starts after "://"; without one it starts at 0. A leading
  // "//" without a scheme is left as it is.
  if (scheme != std::string::npos || text.compare(0, 2, "//") != 0) {
    const size_t path = text.find_first_of("/?", start);
    const size_t at = text.rfind('@', path == std::string::npos ? std::string::npos : path);
    if (at != std::string::npos && at >= start && (path == std::string::npos || at < path)) {
      text.erase(start, at + 1 - start);
    }
  }
  const size_t query = text.find('?');
  if (query == std::string::npos) return text;
  std::string shown = text.substr(0, query + 1);
  size_t at = query + 1;
  // Using <= runs one more pass for an empty last pair, so a trailing '?' or '&' is kept.
  while (at <= text.size()) {
    size_t end = text.find('&', at);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(at, end - at);
    if (at != query + 1) shown += '&';
    shown += pair.substr(0, pair.find('='));
    at = end + 1;
  }
  return shown;
}

HVHeadRewrite HVTapHubProxy::RewriteRequestHead(evbuffer* input, const HV_HTTP_REQUEST* request,
                                                const HVHttpHeaders* extra,
                                                HVHttpHeaders* received) {
  const size_t block = HeaderBlockLength(input);
  HVHttpHeaders headers;
  if (block > 0) {
    // pullup makes the header block contiguous so it can be parsed as one text.
    const auto* text = reinterpret_cast<const char*>(evbuffer_pullup(input, ev_ssize_t(block)));
    headers.Parse(text, block, false);
    // A second parse gives the caller the headers as received, before any rewrite.
    if (received != nullptr) received->Parse(text, block, false);
  }
  // Checked before anything changes, so a refused request leaves the input untouched.
  if (headers.Find("Transfer-Encoding") != nullptr && headers.Find("Content-Length") != nullptr) {
    return HVHeadRewrite::kAmbiguousLength;
  }
  // Credentials from the URL become Basic authorization only when the client sent none.
  if (request->userinfo != nullptr && *request->userinfo != '\0' &&
      headers.Find("Authorization") == nullptr) {
    HVByteBuffer encoded;
    hv_base64_encode(encoded, request->userinfo, strlen(request->userinfo));
    headers.SetFormat("Authorization", "Basic %s", encoded.CStr());
  }
  HV_HTTP_HEADER_ITEM* host = headers.Find("Host");
  if ((host == nullptr || *host->value == '\0') && request->host != nullptr &&
      *request->host != '\0') {
    headers.SetHost(request->scheme, request->host, request->port);
  }
  // The client's Connection header is removed with the other hop-by-hop headers, then replaced by
  // close; extra is merged last.
  for (const char* name : kDroppedHeaders) RemoveAll(headers, name);
  headers.Set("Connection", "close");
  if (extra != nullptr) headers.Merge(*extra);

  evbuffer* head = evbuffer_new();
  // Without a new buffer the input stays as received.
  if (head == nullptr) return HVHeadRewrite::kDone;
  // "*" stands in for an empty path.
  const char* path = request->path != nullptr && *request->path != '\0' ? request->path : "*";
  evbuffer_add_printf(head, "%s %s HTTP/%d.%d\r\n", request->method, path, request->major,
                      request->minor);
  headers.Write(head);
  if (block > 0) {
    // The old header lines and the blank line give way to the new ones.
    evbuffer_add(head, "\r\n", 2);
    // block + 2 drains the header lines and the old blank line that follows them.
    evbuffer_drain(input, block + 2);
  }
  // Without header lines the old blank line stays in the input and ends the new head.
  evbuffer_prepend_buffer(input, head);
  evbuffer_free(head);
  return HVHeadRewrite::kDone;
}
