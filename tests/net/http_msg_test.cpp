/*
 * Tests the C-style request record and its helpers. hv_http_request_parse_line splits a request
 * line into method, version and URL, and hv_http_request_parse_url fills scheme, userinfo, host,
 * port and path. Separate helpers read method codes, status codes, query strings and URLs with
 * credentials masked for logs. hv_http_proxy_reply writes reply bytes chosen by the record's
 * method_code, minor version and failure flag. Records come from hv_http_request_new and are
 * released through hv_http_request_free, wrapped in RequestPtr so every exit from a test frees
 * them.
 */
#include "core/net/hv_http_msg.h"

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Lets unique_ptr release records with the library's own free function.
struct RequestDeleter {
  void operator()(HV_HTTP_REQUEST* r) const { hv_http_request_free(r); }
};
using RequestPtr = std::unique_ptr<HV_HTTP_REQUEST, RequestDeleter>;

struct EvbufferDeleter {
  void operator()(evbuffer* b) const { evbuffer_free(b); }
};
using EvbufferPtr = std::unique_ptr<evbuffer, EvbufferDeleter>;

// Removes everything from the buffer as it reads, so the next reply check starts from an empty
// buffer.
std::string Drain(evbuffer* b) {
  std::string s(evbuffer_get_length(b), '\0');
  evbuffer_remove(b, s.data(), s.size());
  return s;
}

// Maps a null field to "<null>" so EXPECT_EQ can compare and print it.
std::string Str(const char* s) { return s != nullptr ? s : "<null>"; }

TEST(HttpRequestLine, ParsesMethodVersionAndUrl) {
  RequestPtr r(hv_http_request_new());
  // An absolute URL in the request line: the bracketed IPv6 host is stored without brackets, the
  // userinfo before @ is split off, and the path keeps its query and fragment.
  ASSERT_TRUE(hv_http_request_parse_line(r.get(), "GET http://user@[::1]:8080/a?b=1#c HTTP/1.1", 0));
  EXPECT_STREQ(r->method, "GET");
  EXPECT_EQ(r->method_code, 1);
  EXPECT_EQ(r->major, 1);
  EXPECT_EQ(r->minor, 1);
  EXPECT_STREQ(r->scheme, "http");
  EXPECT_EQ(Str(r->userinfo), "user");
  EXPECT_EQ(Str(r->host), "::1");
  EXPECT_EQ(r->port, 8080);
  EXPECT_EQ(Str(r->path), "/a?b=1#c");

  RequestPtr c(hv_http_request_new());
  // Authority form: scheme is the empty string rather than null, host and port come from
  // "host:port", and path defaults to "/".
  ASSERT_TRUE(hv_http_request_parse_line(c.get(), "CONNECT intranet:443 HTTP/1.0", 0));
  EXPECT_EQ(c->method_code, 3);
  EXPECT_EQ(c->minor, 0);
  EXPECT_STREQ(c->scheme, "");
  EXPECT_EQ(Str(c->host), "intranet");
  EXPECT_EQ(c->port, 443);
  EXPECT_EQ(Str(c->path), "/");

  // The caller's code wins over the word; a long method word is cut to 15 characters.
  RequestPtr s(hv_http_request_new());
  ASSERT_TRUE(hv_http_request_parse_line(s.get(), "ABCDEFGHIJKLMNOPQRS / HTTP/1.1", 117));
  EXPECT_EQ(s->method_code, 117);
  EXPECT_STREQ(s->method, "ABCDEFGHIJKLMNO");
}

TEST(HttpRequestLine, RefusesWrongShapesAndKeepsVersionOnJunk) {
  // These lines have four, two, one and zero blank-separated parts; a refused line leaves method
  // empty and path null.
  for (const char* line : {"GET / HTTP/1.1 x", "GET /", "GET", ""}) {
    RequestPtr r(hv_http_request_new());
    EXPECT_FALSE(hv_http_request_parse_line(r.get(), line, 0)) << line;
    EXPECT_STREQ(r->method, "") << line;
    EXPECT_EQ(r->path, nullptr) << line;
  }
  RequestPtr r(hv_http_request_new());
  // A version with trailing junk is not taken, yet the line is accepted and the record keeps minor
  // 1.
  ASSERT_TRUE(hv_http_request_parse_line(r.get(), "GET / HTTP/1.0x", 0));
  EXPECT_EQ(r->minor, 1);
}

TEST(HttpRequestLine, MethodCodesAndSniffing) {
  // Codes match whole words only and case-sensitively, so "get" and "GETX" both give 0.
  EXPECT_EQ(hv_http_method_code("GET"), 1);
  EXPECT_EQ(hv_http_method_code("HVCONN"), 112);
  EXPECT_EQ(hv_http_method_code("get"), 0);
  EXPECT_EQ(hv_http_method_code("GETX"), 0);
  // Sniffing needs a known method word followed by a blank at the start of raw bytes; "GET/" and
  // binary input give 0.
  EXPECT_EQ(hv_http_method_sniff("OPTIONS * HTTP/1.1"), 7);
  EXPECT_EQ(hv_http_method_sniff("PATCH /x"), 9);
  EXPECT_EQ(hv_http_method_sniff("HEAD /"), 6);
  EXPECT_EQ(hv_http_method_sniff("GET/"), 0);
  EXPECT_EQ(hv_http_method_sniff("\x05\x01\x00"), 0);
}

// One row of the URL table; a userinfo of "<null>" means the field must stay null.
struct UrlCase {
  const char* url;
  const char* scheme;
  const char* host;
  uint16_t port;
  const char* path;
  const char* userinfo;
};

TEST(HttpUrl, TableOfUrls) {
  const UrlCase cases[] = {
      {"https://host", "https", "host", 443, "/", "<null>"},
      {"ws://host", "ws", "host", 0, "/", "<null>"},
      {"ssl://host:0", "ssl", "host", 443, "/", "<null>"},
      {"HTTP://Host/x", "HTTP", "Host", 80, "/x", "<null>"},
      {"http://u:p@h:81/p?q", "http", "h", 81, "/p?q", "u:p"},
      {"http://[fe80::1]/", "http", "fe80::1", 80, "/", "<null>"},
      {"http://h:abc/", "http", "h", 80, "/", "<null>"},
      {"host:8443", "", "host", 8443, "/", "<null>"},
      // A scheme counts only at the start: an address in the query is no scheme.
      {"/login?next=http://evil/x", "", "", 0, "/login?next=http://evil/x", "<null>"},
      {"h:1/p?u=https://x:2/", "", "h", 1, "/p?u=https://x:2/", "<null>"},
      {"1http://h/", "", "1http", 0, "//h/", "<null>"},
  };
  // Without an explicit port, https and ssl get 443 and http gets 80 whatever its case, while ws
  // gets 0; a non-numeric port also falls back to 80. "1http" cannot start a scheme, so it becomes
  // the host, and "//h/" becomes the path.
  for (const auto& c : cases) {
    RequestPtr r(hv_http_request_new());
    // The return value is ignored, so every field is checked even when no scheme was found, in
    // which case scheme is the empty string.
    hv_http_request_parse_url(r.get(), c.url);
    EXPECT_STREQ(r->scheme, c.scheme) << c.url;
    EXPECT_EQ(Str(r->host), c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(Str(r->path), c.path) << c.url;
    EXPECT_EQ(Str(r->userinfo), c.userinfo) << c.url;
  }
}

TEST(HttpUrl, ReparseReplacesStringsAndNullIsIgnored) {
  RequestPtr r(hv_http_request_new());
  hv_http_request_parse_url(r.get(), "http://a@b/c");
  r->user_agent = strdup("agent");
  // Reparsing clears userinfo and user_agent even though the new URL has neither, and host becomes
  // "d".
  hv_http_request_parse_url(r.get(), "d/e");
  EXPECT_EQ(Str(r->host), "d");
  EXPECT_EQ(r->userinfo, nullptr);
  EXPECT_EQ(r->user_agent, nullptr);
  EXPECT_EQ(r->port, 80);  // kept: callers parse into a fresh record
  // A null URL or a null record returns without changes, and freeing a null record is allowed.
  hv_http_request_parse_url(r.get(), nullptr);
  hv_http_request_parse_url(nullptr, "x");
  EXPECT_EQ(Str(r->host), "d");
  hv_http_request_free(nullptr);
}

TEST(HttpUrl, CredentialsAreHiddenForLogs) {
  // Everything between the scheme and the last @ before the path or query is masked, so a password
  // holding @ never shows; an @ after a / or ? stays as written.
  EXPECT_EQ(hv_http_url_for_log("http://u:pw@h:1/p?x=a@b"), "http://***@h:1/p?x=a@b");
  EXPECT_EQ(hv_http_url_for_log("h/p@x"), "h/p@x");
  EXPECT_EQ(hv_http_url_for_log("ws://h/"), "ws://h/");
  EXPECT_EQ(hv_http_url_for_log("user@h"), "***@h");
  // An '@' inside the password: nothing of the password may show.
  EXPECT_EQ(hv_http_url_for_log("http://u:p@ss@h/x@y"), "http://***@h/x@y");
  EXPECT_EQ(hv_http_url_for_log("socks5://u:a@b@c@h:1"), "socks5://***@h:1");
  EXPECT_EQ(hv_http_url_for_log("http://u:p@ss@h?q=1"), "http://***@h?q=1");
  EXPECT_EQ(hv_http_url_for_log("@h"), "***@h");
  // Null gives an empty string.
  EXPECT_EQ(hv_http_url_for_log(nullptr), "");
}

TEST(HttpStatusCode, Shapes) {
  struct {
    const char* line;
    int code;
  } cases[] = {
      {"HTTP/1.1 200 OK", 200},   {"HTTP/1.1 101 Switching", 101}, {"HTTP/1.1 200", 0},
      {"HTTP/1.1  200 OK", 0},    {"HTTP/1.1 2x0 OK", 0},          {"HTTP/1.1 1000 X", 1000},
      {"HTTP/1.1 10009 X", 10009}, {"HTTP/1.1 100009 X", 0},    {"HTTP/1.1 99999999999 X", 0},   {"nothing", 0},
  };
  // A code needs exactly one blank after the version, then digits, then a blank: "200" at the end
  // or "  200" give 0. Five digits (10009) are accepted, but six digits or an overflowing run give
  // 0.
  for (const auto& c : cases) EXPECT_EQ(hv_http_status_code(c.line, nullptr), c.code) << c.line;
  const char* text = "HTTP/1.1 200 OK\r\n";
  EXPECT_EQ(hv_http_status_code(text, strchr(text, '\r')), 200);
  // The second blank must lie before the end given.
  EXPECT_EQ(hv_http_status_code(text, text + 12), 0);
}

TEST(HttpQuery, SplitsPairsFragmentAndLimit) {
  // Parsing splits the text in place, so each input is a writable char array rather than a
  // literal.
  char t1[] = "a=1&b&&c=3";
  HV_HTTP_QUERY q;
  hv_http_query_parse(&q, t1);
  // The empty piece between && is skipped. b has a null value, which hv_http_query_get reports as
  // "", the same as for an unknown name or a name in another case.
  ASSERT_EQ(q.count, 3u);
  EXPECT_STREQ(q.pairs[1].name, "b");
  EXPECT_EQ(q.pairs[1].value, nullptr);
  EXPECT_STREQ(hv_http_query_get(&q, "c"), "3");
  EXPECT_STREQ(hv_http_query_get(&q, "b"), "");
  EXPECT_STREQ(hv_http_query_get(&q, "C"), "");
  EXPECT_STREQ(hv_http_query_get(&q, "zz"), "");
  EXPECT_EQ(q.fragment, nullptr);

  char t2[] = "a=1#frag";
  // Reusing q starts it afresh; '#' ends the last value and begins the fragment.
  hv_http_query_parse(&q, t2);
  EXPECT_EQ(q.count, 1u);
  EXPECT_STREQ(q.fragment, "frag");
  EXPECT_STREQ(hv_http_query_get(&q, "a"), "1");

  // Anything up to a '?' is skipped, so a path with its query can be passed whole.
  char t3[] = "x?y=2";
  hv_http_query_parse(&q, t3);
  ASSERT_EQ(q.count, 1u);
  EXPECT_STREQ(q.pairs[0].name, "y");

  std::string many;
  for (int i = 0; i < 20; ++i) many += "p" + std::to_string(i) + "=" + std::to_string(i) + "&";
  std::vector<char> t4(many.begin(), many.end());
  t4.push_back(0);
  // Twenty pairs are given but only 16 are kept, so p16 and the pairs after it are dropped.
  hv_http_query_parse(&q, t4.data());
  EXPECT_EQ(q.count, 16u);
  EXPECT_STREQ(hv_http_query_get(&q, "p15"), "15");
  EXPECT_STREQ(hv_http_query_get(&q, "p16"), "");
}

TEST(HttpProxyReply, BytesPerMethod) {
  EvbufferPtr out(evbuffer_new());
  RequestPtr r(hv_http_request_new());

  // For code 117 the reply is ten bytes, and only the second byte depends on the failure flag (01
  // on failure, 00 otherwise).
  r->method_code = 117;
  hv_http_proxy_reply(out.get(), r.get(), true);
  EXPECT_EQ(Drain(out.get()), std::string("\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  hv_http_proxy_reply(out.get(), r.get(), false);
  EXPECT_EQ(Drain(out.get()), std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));

  // For code 3 the reply is a status line using the record's minor version: 200 on success and 400
  // on failure.
  r->method_code = 3;
  r->minor = 0;
  hv_http_proxy_reply(out.get(), r.get(), false);
  EXPECT_EQ(Drain(out.get()), "HTTP/1.0 200 OK\r\n\r\n");
  hv_http_proxy_reply(out.get(), r.get(), true);
  EXPECT_EQ(Drain(out.get()), "HTTP/1.0 400 Bad Request\r\n\r\n");

  // For code 1 only a failure gets a reply (502); success writes nothing.
  r->method_code = 1;
  r->minor = 1;
  hv_http_proxy_reply(out.get(), r.get(), true);
  EXPECT_EQ(Drain(out.get()), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  hv_http_proxy_reply(out.get(), r.get(), false);
  EXPECT_EQ(evbuffer_get_length(out.get()), 0u);

  // For code 116 the eight-byte reply's second byte is 5A or 5B by outcome. Bytes 2 to 7 are zero
  // while userinfo is null and copy its first six bytes once it is set.
  r->method_code = 116;
  hv_http_proxy_reply(out.get(), r.get(), false);
  EXPECT_EQ(Drain(out.get()), std::string("\x00\x5A\x00\x01\x00\x00\x00\x00", 8));
  r->userinfo = static_cast<char*>(malloc(6));
  memcpy(r->userinfo, "\x01\xBB\x0A\x00\x00\x01", 6);
  hv_http_proxy_reply(out.get(), r.get(), true);
  EXPECT_EQ(Drain(out.get()), std::string("\x00\x5B\x01\xBB\x0A\x00\x00\x01", 8));

  // Codes 112 and 200 write nothing on failure.
  for (int code : {112, 200}) {
    r->method_code = static_cast<uint8_t>(code);
    hv_http_proxy_reply(out.get(), r.get(), true);
    EXPECT_EQ(evbuffer_get_length(out.get()), 0u) << code;
  }
}

}  // namespace
