// The proxy front's readers and writers on their own: the SOCKS5 user name and password and the
// connect request, the reverse proxy's hex JSON, the rewrite of a proxied request head, and the
// gateway frames of the proxy tunnel and the relay.

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/engine/hub/hv_tap_hub_proxy.h"
#include "core/engine/hub/hv_tap_proxy_head.h"
#include "core/engine/tunnel/hv_tap_gateway_frame.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/net/hv_http_headers.h"
#include "core/net/hv_http_msg.h"
#include "core/runtime/hv_endian.h"
#include "tests/engine/proxy_fixture.h"

namespace {

using hvtest::Bytes;

// Copies every byte of the buffer into a string and removes them, so the buffer is empty
// afterwards. The tests compare the result with whole expected wire text.
std::string Drain(evbuffer* buf) {
  std::string out(evbuffer_get_length(buf), '\0');
  evbuffer_remove(buf, out.data(), out.size());
  return out;
}

// The cases show the layout: a version byte, a length-prefixed user, a length-prefixed password,
// then an optional length byte and source address. Any length-prefixed field that is not fully
// present gives kNeedMore. A source address shorter than its length byte is still taken: 0x20
// promises 32 bytes, but "10.0" is kept. A length byte of 0x80 gives an empty source address.
TEST(ProxyHead, Socks5UserAndPasswordWaitUntilBothAreThere) {
  struct Case {
    const char* name;
    std::string bytes;
    HVSocksAuthParse result;
    std::string user, pass, srcaddr;
  } cases[] = {
      {"whole", "\x01\x04user\x06secret", HVSocksAuthParse::kComplete, "user", "secret", ""},
      {"empty texts", Bytes({1, 0, 0}), HVSocksAuthParse::kComplete, "", "", ""},
      {"user cut", "\x01\x04us", HVSocksAuthParse::kNeedMore, "", "", ""},
      {"no password length yet", "\x01\x04user", HVSocksAuthParse::kNeedMore, "", "", ""},
      {"password cut", "\x01\x04user\x06sec", HVSocksAuthParse::kNeedMore, "", "", ""},
      {"only the version", "\x01", HVSocksAuthParse::kNeedMore, "", "", ""},
      {"source address after it",
       "\x01\x01u\x01p\x09"
       "127.0.0.1",
       HVSocksAuthParse::kComplete, "u", "p", "127.0.0.1"},
      {"source address shorter than it says",
       "\x01\x01u\x01p\x20"
       "10.0",
       HVSocksAuthParse::kComplete, "u", "p", "10.0"},
      {"a byte above 127 is no source address", "\x01\x01u\x01p\x80xyz",
       HVSocksAuthParse::kComplete, "u", "p", ""},
  };
  // Each case runs against its own exactly sized buffer, so the parser sees no bytes beyond the
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of exactly the bytes: a read past them is caught by the sanitizer.
    const std::vector<uint8_t> data(c.bytes.begin(), c.bytes.end());
    HV_SOCKS5_AUTH auth;
    EXPECT_EQ(hv_tap_socks5_auth_parse(data.data(), data.size(), &auth), c.result);
    // The parsed fields are compared only for kComplete. For the other results the test makes no
    // claim about what auth holds.
    if (c.result != HVSocksAuthParse::kComplete) continue;
    EXPECT_EQ(auth.user, c.user);
    EXPECT_EQ(auth.pass, c.pass);
    EXPECT_EQ(auth.srcaddr, c.srcaddr);
  }
}

// Requests are version 5, a command, a reserved byte, an address type (1 IPv4, 3 name, 4 IPv6),
// the address, then a big-endian port. length counts only these bytes, so bytes that follow stay
// with the client. For example, the name case is 4 + 1 + 11 + 2 = 18 with port 0x01BB = 443. An
// unknown type 9 completes with an empty host and takes all 7 bytes. Command 2 gives kBadCommand.
TEST(ProxyHead, Socks5RequestsByAddressType) {
  // 127 bytes is the longest name accepted here: 5 + 127 + 2 = 134. A length byte of 200 is
  // refused with kBadAddress even though all 202 bytes follow.
  const std::string name127(127, 'n');
  // The address 2001:db8::1 on port 80: 4 header bytes + 16 address bytes + 2 port bytes = 22.
  const std::string ipv6 =
      Bytes({5, 1, 0, 4, 0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80});
  struct Case {
    const char* name;
    std::string bytes;
    HVSocks5Parse result;
    std::string host = "";
    uint16_t port = 0;
    size_t length = 0;  // what the request takes; the rest is the client's data
  } cases[] = {
      {"IPv4", Bytes({5, 1, 0, 1, 10, 20, 0, 7, 0, 80}), HVSocks5Parse::kComplete, "10.20.0.7", 80,
       10},
      {"IPv4 with the client's data behind it", Bytes({5, 1, 0, 1, 10, 20, 0, 7, 0, 80}) + "GET",
       HVSocks5Parse::kComplete, "10.20.0.7", 80, 10},
      {"name", Bytes({5, 1, 0, 3, 11}) + "example.com" + Bytes({1, 0xBB}), HVSocks5Parse::kComplete,
       "example.com", 443, 18},
      {"longest name", Bytes({5, 1, 0, 3, 127}) + name127 + Bytes({0, 22}),
       HVSocks5Parse::kComplete, name127, 22, 134},
      {"name too long for its field", Bytes({5, 1, 0, 3, 200}) + std::string(202, 'n'),
       HVSocks5Parse::kBadAddress},
      {"IPv4-mapped IPv6",
       Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1, 0x1F, 0x90}),
       HVSocks5Parse::kComplete, "127.0.0.1", 8080, 22},
      {"IPv4-compatible IPv6",
       Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1, 0, 21}),
       HVSocks5Parse::kComplete, "10.0.0.1", 21, 22},
      {"IPv6", ipv6, HVSocks5Parse::kComplete, "2001:db8::1", 80, 22},
      {"IPv6 with the client's first byte behind it", ipv6 + Bytes({9}), HVSocks5Parse::kComplete,
       "2001:db8::1", 80, 22},
      {"BIND", Bytes({5, 2, 0, 1, 10, 0, 0, 1, 0, 80}), HVSocks5Parse::kBadCommand},
      {"unknown address type: all of it", Bytes({5, 1, 0, 9, 1, 2, 3}), HVSocks5Parse::kComplete,
       "", 0, 7},
      {"IPv4 cut", Bytes({5, 1, 0, 1, 10, 20}), HVSocks5Parse::kNeedMore},
      {"name cut", Bytes({5, 1, 0, 3, 11}) + "exam", HVSocks5Parse::kNeedMore},
      {"no address type yet", Bytes({5, 1, 0}), HVSocks5Parse::kNeedMore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> data(c.bytes.begin(), c.bytes.end());
    HV_SOCKS5_REQUEST request;
    EXPECT_EQ(hv_tap_socks5_request_parse(data.data(), data.size(), &request), c.result);
    // As with the auth parse, request is checked only on kComplete.
    if (c.result != HVSocks5Parse::kComplete) continue;
    EXPECT_EQ(request.host, c.host);
    EXPECT_EQ(request.port, c.port);
    EXPECT_EQ(request.length, c.length);
  }
}

// Each byte becomes two digits, high nibble first. For example, byte 0x7B gives "7b", or "7B" when
// upper is set.
std::string HexOf(const std::string& text, bool upper) {
  static const char* kLower = "0123456789abcdef";
  static const char* kUpper = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  for (unsigned char c : text) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The parser accepts hex in either case. It must yield a JSON object: an array, non-JSON text and
// an empty string all fail. With an odd digit count, the leading "9" becomes byte 0x09 (a tab)
// before the JSON, and the object still parses.
TEST(ProxyHead, ReverseProxyRequestsAreHexJsonObjects) {
  const std::string json = R"({"url": "https://a.test/x", "timeout": 7})";
  struct Case {
    const char* name;
    std::string hex;
    bool ok;
  } cases[] = {
      {"lower case", HexOf(json, false), true},
      {"upper case", HexOf(json, true), true},
      {"odd count: the first digit is a byte of its own (a tab)", "9" + HexOf(json, false), true},
      {"no JSON", HexOf("url=x", false), false},
      {"a JSON array", HexOf("[1, 2]", false), false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HVJSON out;
    EXPECT_EQ(hv_tap_reverse_proxy_json(c.hex.c_str(), &out), c.ok);
    // out is read only on success. The test makes no claim about its contents after a failure.
    if (c.ok) {
      EXPECT_EQ(hv_json_get_str(out, "url"), "https://a.test/x");
    }
  }
  // "host" is the destination's Host value, set by the core and never copied as a header.
  for (const char* member : {"url", "username", "password", "timeout", "host"}) {
    EXPECT_TRUE(hv_tap_reverse_proxy_own_member(member)) << member;
  }
  // Member names are matched case-sensitively: "host" is a member of the request, "Host" is not.
  EXPECT_FALSE(hv_tap_reverse_proxy_own_member("Host"));
  // Refused header names are matched without regard to case. Every name starting with "Proxy-" is
  // refused, while the bare "Proxy" below is allowed.
  for (const char* name : {"HOST", "origin", "Sec-Fetch-Dest", "content-length",
                           "Transfer-Encoding", "connection", "Upgrade", "Proxy-Anything"}) {
    EXPECT_TRUE(hv_tap_reverse_proxy_refused_header(name)) << name;
  }
  // Whole names are compared, so "Hostname" does not match "Host". Not every "Sec-" name is
  // refused: Sec-WebSocket-Key passes.
  for (const char* name : {"X-Trace", "Accept", "Sec-WebSocket-Key", "Hostname", "Proxy"}) {
    EXPECT_FALSE(hv_tap_reverse_proxy_refused_header(name)) << name;
  }
}

TEST(ProxyHead, UrlsForTheLogKeepQueryNamesOnly) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://u:p@h.test:81/a?x=1&y&z=2#f", "http://h.test:81/a?x&y&z"},
      {"http://u:p@w@h.test/a", "http://h.test/a"},
      {"/p/q?token=abc", "/p/q?token"},
      {"/p/q?", "/p/q?"},
      {"/plain", "/plain"},
      {"http://h.test?k=v", "http://h.test?k"},
  };
  for (const auto& c : cases) EXPECT_EQ(hv_tap_url_for_log(c.url), c.shown) << c.url;
}

// The request line parsed as the hub parses it, the rest in an input buffer.
struct Head {
  // The request is split at its first CRLF. The line is parsed with the method sniffed from it.
  // Everything after that CRLF, headers and body, goes into input, which is where
  // RewriteRequestHead reads and writes. Every case passes a request line ending in CRLF.
  explicit Head(const std::string& request) {
    const size_t eol = request.find("\r\n");
    const std::string line = request.substr(0, eol);
    record = hv_http_request_new();
    parsed = hv_http_request_parse_line(record, line.c_str(), hv_http_method_sniff(line.c_str()));
    input = evbuffer_new();
    const std::string rest = request.substr(eol + 2);
    evbuffer_add(input, rest.data(), rest.size());
  }
  // Head owns both the record and the buffer and frees them together. It is never copied in these
  // tests.
  ~Head() {
    hv_http_request_free(record);
    evbuffer_free(input);
  }
  HV_HTTP_REQUEST* record;
  evbuffer* input;
  // This is the result of parsing the request line; the tests assert it before rewriting.
  bool parsed;
};

// The rewrite turns the absolute URI into path plus query. It drops every Proxy-* line, including
// a repeated Proxy-Authorization, and the hop-by-hop headers Keep-Alive, Upgrade, TE, Trailers and
// Connection. The client's remaining headers keep their order. After them come, when needed,
// Authorization from the URL's user information (dTpw is "u:p" in base64), Host from the URL
// authority with its port, and finally Connection: close. A client Authorization suppresses the
// one from the URL. Body bytes follow the new head as they were.
TEST(ProxyHead, RewrittenHeadsCarryThePathAndNoProxyHeaders) {
  struct Case {
    const char* name;
    std::string request;
    std::string want;
  } cases[] = {
      {"absolute URI with proxy and hop-by-hop headers",
       "GET http://far.example:81/a?b=1 HTTP/1.1\r\nHost: far.example:81\r\n"
       "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic eDp5\r\nAccept: */*\r\n"
       "Keep-Alive: 30\r\nUpgrade: h2c\r\nTE: trailers\r\nTrailers: x\r\nConnection: keep-alive\r\n"
       "Proxy-Authorization: Basic second\r\n\r\n",
       "GET /a?b=1 HTTP/1.1\r\nHost: far.example:81\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
      {"no header lines: Host and Connection are added, the old blank line ends the head",
       "GET http://far.example/ HTTP/1.0\r\n\r\n",
       "GET / HTTP/1.0\r\nHost: far.example\r\nConnection: close\r\n\r\n"},
      {"user information becomes Authorization; a missing Host comes from the URL",
       "GET http://u:p@far.example:8080/x HTTP/1.1\r\nAccept: a\r\n\r\n",
       "GET /x HTTP/1.1\r\nAccept: a\r\nAuthorization: Basic dTpw\r\nHost: far.example:8080\r\n"
       "Connection: close\r\n\r\n"},
      {"an Authorization of the client stays",
       "GET http://u:p@far.example/ HTTP/1.1\r\nAuthorization: Bearer t\r\nHost: h\r\n\r\n",
       "GET / HTTP/1.1\r\nAuthorization: Bearer t\r\nHost: h\r\nConnection: close\r\n\r\n"},
      {"an empty Host is filled", "GET http://[2001:db8::1]:8080/ HTTP/1.1\r\nHost:\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\nConnection: close\r\n\r\n"},
      {"a chunked body keeps its framing",
       "POST http://far.example/p HTTP/1.1\r\nHost: far.example\r\nTransfer-Encoding: chunked\r\n"
       "\r\n5\r\nhello\r\n0\r\n\r\n",
       "POST /p HTTP/1.1\r\nHost: far.example\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"a body with a length follows the new head unchanged",
       "PUT http://far.example/p HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody",
       "PUT /p HTTP/1.1\r\nContent-Length: 4\r\nHost: far.example\r\nConnection: close\r\n\r\n"
       "body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Head head(c.request);
    ASSERT_TRUE(head.parsed);
    HVHttpHeaders received;
    // With no extra headers (nullptr), only the client's own headers shape the output.
    EXPECT_EQ(HVTapHubProxy::RewriteRequestHead(head.input, head.record, nullptr, &received),
              HVHeadRewrite::kDone);
    EXPECT_EQ(Drain(head.input), c.want);
  }
}

// A Host from the extra headers replaces the client's value at the client's position. An extra
// header the client lacks goes after Connection: close. received still gets Proxy-Authorization,
// although it is dropped from the forwarded head.
TEST(ProxyHead, TheClientsHeadersGoToTheCheckAndExtraHeadersWin) {
  Head head(
      "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nProxy-Authorization: Basic eDp5\r\n"
      "X-Keep: 1\r\n\r\n");
  HVHttpHeaders extra;
  extra.Set("Host", "b.test:8443");
  extra.Set("X-Added", "yes");
  HVHttpHeaders received;
  ASSERT_EQ(HVTapHubProxy::RewriteRequestHead(head.input, head.record, &extra, &received),
            HVHeadRewrite::kDone);
  EXPECT_EQ(Drain(head.input),
            "GET / HTTP/1.1\r\nHost: b.test:8443\r\nX-Keep: 1\r\nConnection: close\r\n"
            "X-Added: yes\r\n\r\n");
  ASSERT_NE(received.Find("Proxy-Authorization"), nullptr);
  EXPECT_STREQ(received.Find("Proxy-Authorization")->value, "Basic eDp5");
}

// Content-Length together with chunked Transfer-Encoding is refused as kAmbiguousLength. On
// refusal the buffer is left byte for byte as it was, so the trailing "GET /smuggled" is never
// forwarded behind a rewritten head. A null received is accepted on this path.
TEST(ProxyHead, ALengthAndAChunkedBodyTogetherAreRefusedUntouched) {
  const std::string rest =
      "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\n";
  Head head("POST http://far.example/ HTTP/1.1\r\n" + rest);
  EXPECT_EQ(HVTapHubProxy::RewriteRequestHead(head.input, head.record, nullptr, nullptr),
            HVHeadRewrite::kAmbiguousLength);
  EXPECT_EQ(Drain(head.input), rest);
}

// The input arrives in pieces of many sizes (the reads of a stream); each frame still lands in
// out as one extent, its payload the next bytes of the stream in order.
TEST(ProxyHead, TunnelDataFramesCarryAtMost16368Bytes) {
  // The 40000 bytes are added in pieces of 1, 4, 13, 40, 121, 364, 1093, 3280, 841, and so on
  // (piece * 3 % 9001 + 1), so frames have to span many chunk boundaries.
  evbuffer* input = evbuffer_new();
  evbuffer* out = evbuffer_new();
  std::string data(40000, 'd');
  // The truncated i * 131 / 7 makes the bytes vary, so any reordering or loss shows up in carried.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 / 7);
  for (size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 3 % 9001 + 1) {
    evbuffer_add(input, data.data() + at, std::min(piece, data.size() - at));
  }
  std::vector<size_t> payloads;
  std::string carried;
  while (evbuffer_get_length(input) > 0) {
    // Each call moves at most HV_TUNNEL_DATA_PAYLOAD_MAX bytes from input, and the loop runs until
    // input is empty.
    const size_t wrote = hv_tap_tunnel_data_frame(out, input, HV_TUNNEL_DATA_PAYLOAD_MAX);
    // A count of 1 from evbuffer_peek means the whole frame, header and payload, sits in one
    // contiguous extent.
    EXPECT_EQ(evbuffer_peek(out, -1, nullptr, nullptr, 0), 1) << "frame " << payloads.size();
    uint8_t head[HV_TUNNEL_DATA_HEADER];
    ASSERT_EQ(evbuffer_remove(out, head, sizeof(head)), ev_ssize_t(sizeof(head)));
    // The header holds three big-endian words: the message type, the payload length plus 4, and a
    // zero word.
    EXPECT_EQ(hv_be32_get(head), HV_MSG_TUNNEL_DATA);
    EXPECT_EQ(hv_be32_get(head + 8), 0u);
    const size_t payload = hv_be32_get(head + 4) - 4;
    EXPECT_EQ(wrote, payload + HV_TUNNEL_DATA_HEADER);
    EXPECT_EQ(evbuffer_get_length(out), payload);
    carried += Drain(out);
    payloads.push_back(payload);
  }
  // 16368 + 16368 + 7264 = 40000, so a full-size limit leaves a 7264-byte last frame.
  EXPECT_EQ(payloads, (std::vector<size_t>{16368, 16368, 7264}));
  EXPECT_EQ(carried, data);
  evbuffer_free(input);
  evbuffer_free(out);
}

// Peeking reads a header of header_len bytes and checks the frame without consuming anything. With
// an 8-byte header, bytes 4 to 7 give the body length: a length of 100 with only 2 bytes present
// is kNeedMore. A length of 0x00100001 exceeds 1 MiB, and 0xFFFFFFFC plus the 8-byte header
// exceeds 32 bits; both give kTooLarge.
TEST(ProxyHead, GatewayFramesAreTakenWholeAndBounded) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t header_len;
    HVGatewayFrame status;
    uint32_t result;
  } cases[] = {
      {"answer with its result", Bytes({0x81, 0, 0, 1, 0, 0, 0, 4, 0x82, 0, 4, 4}), 12,
       HVGatewayFrame::kComplete, 0x02000404},
      {"eight bytes of a twelve-byte header", Bytes({1, 0, 0, 1, 0, 0, 0, 4}), 12,
       HVGatewayFrame::kNeedMore, 0},
      {"a request header alone", Bytes({2, 0, 2, 3, 0, 0, 0, 0}), 8, HVGatewayFrame::kComplete,
       HV_ERR_NETWORK},
      {"body still coming", Bytes({2, 0, 2, 3, 0, 0, 0, 100, 1, 2}), 8, HVGatewayFrame::kNeedMore,
       0},
      {"above 1 MiB", Bytes({2, 0, 2, 3, 0, 0x10, 0, 1}), 8, HVGatewayFrame::kTooLarge, 0},
      {"length beyond 32 bits with the header", Bytes({2, 0, 2, 3, 0xFF, 0xFF, 0xFF, 0xFC}), 8,
       HVGatewayFrame::kTooLarge, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    evbuffer* input = evbuffer_new();
    evbuffer_add(input, c.bytes.data(), c.bytes.size());
    HV_GATEWAY_FRAME_HEAD head{};
    EXPECT_EQ(hv_tap_gateway_frame_peek(input, c.header_len, &head), c.status);
    if (c.status == HVGatewayFrame::kComplete) {
      // The answer case reads bytes 0x82 00 04 04 as result 0x02000404. A header with no body
      // returns the fallback passed in, here HV_ERR_NETWORK.
      EXPECT_EQ(hv_tap_gateway_frame_result(input, HV_ERR_NETWORK), c.result);
    }
    // Both the peek and the result read leave the buffer's length unchanged for every case.
    EXPECT_EQ(evbuffer_get_length(input), c.bytes.size());  // nothing consumed
    evbuffer_free(input);
  }
}

}  // namespace
