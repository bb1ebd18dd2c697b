/*
 * Checks the HTTP/1.x head parser and the incremental chunked-body decoder. Each case feeds text
 * to a parsing call and compares its return value, where 0 means accepted and anything else is the
 * HTTP status to answer with. On success, the test also checks the fields the call left in
 * HV_HTTPD_HEAD. The chunked test feeds one fixed wire stream in many piece sizes, so no result
 * can depend on where a read boundary falls.
 */
#include "core/net/hv_httpd_wire.h"

#include <event2/http.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Method and minor version are checked only for accepted lines. Unknown methods and CONNECT give
// 501, versions other than 1.0 and 1.1 give 505, and malformed syntax gives 400 (a doubled space,
// a control byte, an extra token, a missing target, a bad method character).
TEST(HttpdWire, RequestLines) {
  struct {
    const char* line;
    int status;
    int method;
    int minor;
  } cases[] = {
      {"GET /a?b=c HTTP/1.1", 0, EVHTTP_REQ_GET, 1},
      {"OPTIONS * HTTP/1.0", 0, EVHTTP_REQ_OPTIONS, 0},
      {"PATCH /x HTTP/1.1", 0, EVHTTP_REQ_PATCH, 1},
      {"BREW /pot HTTP/1.1", 501, 0, 0},
      {"CONNECT host:443 HTTP/1.1", 501, 0, 0},
      {"GET / HTTP/2.0", 505, 0, 0},
      {"GET / HTTP/1.2", 505, 0, 0},
      {"GET / HTTQ/1.1", 400, 0, 0},
      {"GET  / HTTP/1.1", 400, 0, 0},
      {"GET /\x01 HTTP/1.1", 400, 0, 0},
      {"GET / HTTP/1.1 x", 400, 0, 0},
      {"GET HTTP/1.1", 400, 0, 0},
      {"G(T / HTTP/1.1", 400, 0, 0},
  };
  for (const auto& c : cases) {
    HV_HTTPD_HEAD head;
    EXPECT_EQ(hv_httpd_request_line(c.line, head), c.status) << c.line;
    if (c.status != 0) continue;
    EXPECT_EQ(head.method, c.method) << c.line;
    EXPECT_EQ(head.minor, c.minor) << c.line;
    // Without any headers, keep-alive is expected on for HTTP/1.1 only.
    EXPECT_EQ(head.keep_alive, c.minor == 1) << c.line;
  }
}

// Every case starts from a POST HTTP/1.1 head, so keep-alive begins on. A Content-Length above the
// 1000000 limit passed to finish_head gives 413, and a transfer coding other than chunked gives
// 501.
TEST(HttpdWire, HeadersDecideFraming) {
  struct {
    std::vector<const char*> lines;
    int status;
    bool keep_alive;
  } cases[] = {
      {{"Content-Length: 12", "Connection: keep-alive, Upgrade"}, 0, true},
      {{"Connection: Close"}, 0, false},
      {{"Content-Length: 99999999"}, 413, true},
      {{"Transfer-Encoding: Chunked"}, 0, true},
      {{"Transfer-Encoding: identity"}, 501, true},
  };
  for (const auto& c : cases) {
    HV_HTTPD_HEAD head;
    ASSERT_EQ(hv_httpd_request_line("POST / HTTP/1.1", head), 0);
    for (const char* line : c.lines) ASSERT_EQ(hv_httpd_header_line(line, head), 0) << line;
    EXPECT_EQ(hv_httpd_finish_head(head, 1000000), c.status) << c.lines[0];
    if (c.status == 0) {
      EXPECT_EQ(head.keep_alive, c.keep_alive) << c.lines[0];
    }
  }
  HV_HTTPD_HEAD head;
  // All bad lines go to one head, and each is rejected on its own with 400; " folded" is a
  // continuation line.
  for (const char* bad : {"No colon", ": empty name", "Bad Name: x", " folded", "X: a\x01"}) {
    EXPECT_EQ(hv_httpd_header_line(bad, head), 400) << bad;
  }
}

// A chunked body cut into pieces of every size reads back whole, and what follows it (the next
// request) is left alone.
TEST(HttpdWire, ChunkedBodyInAnyPieces) {
  // A fixed seed gives the same wire every run. The 20 chunk sizes run from 1 to 40, written
  // alternately as lowercase hex with an extension and as plain uppercase hex.
  std::mt19937 rng(7);
  std::string body;
  std::string wire;
  for (int i = 0; i < 20; ++i) {
    const size_t n = rng() % 40 + 1;
    std::string chunk(n, static_cast<char>('a' + i));
    body += chunk;
    char size[16];
    snprintf(size, sizeof(size), i % 2 ? "%zX" : "%zx;ext=%d", n, i);
    wire += std::string(size) + "\r\n" + chunk + "\r\n";
  }
  wire += "0\r\nX-Trailer: t\r\n\r\nGET /next HTTP/1.1\r\n";
  // Piece sizes are 1, 8, 15 … 64. Feed reports the bytes it consumed in used and returns 0 while
  // it needs more, or 1 once the trailer's blank line ends the body.
  for (size_t piece = 1; piece <= 64; piece += 7) {
    HVHttpdChunked chunked;
    std::string out;
    size_t at = 0;
    int r = 0;
    while (r == 0 && at < wire.size()) {
      size_t used = 0;
      r = chunked.Feed(wire.data() + at, std::min(piece, wire.size() - at), &used, out, 100000);
      at += used;
    }
    EXPECT_EQ(r, 1) << piece;
    EXPECT_EQ(out, body) << piece;
    EXPECT_EQ(wire.substr(at), "GET /next HTTP/1.1\r\n") << piece;
  }
  struct {
    const char* wire;
    int status;
  } bad[] = {{"zz\r\n", 400}, {"4\r\nabcdX\r\n", 400}, {"1000\r\n", 413}, {"-1\r\n", 400}};
  for (const auto& c : bad) {
    HVHttpdChunked chunked;
    std::string out;
    size_t used = 0;
    EXPECT_EQ(chunked.Feed(c.wire, strlen(c.wire), &used, out, 100), c.status) << c.wire;
  }
}

}  // namespace
