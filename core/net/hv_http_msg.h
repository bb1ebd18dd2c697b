#pragma once
// Reading and writing the text of HTTP/1.x messages without owning a connection: request lines,
// URLs, query strings, status codes and the replies of the core's local proxy.

#include <cstddef>
#include <cstdint>
#include <string>

struct evbuffer;

// Method codes shared by the parsers and the core's hub (which sets the SOCKS codes itself).
enum : uint8_t {
  HV_HTTP_METHOD_UNKNOWN = 0,
  HV_HTTP_METHOD_GET = 1,
  HV_HTTP_METHOD_POST = 2,
  HV_HTTP_METHOD_CONNECT = 3,
  HV_HTTP_METHOD_PUT = 4,
  HV_HTTP_METHOD_DELETE = 5,
  HV_HTTP_METHOD_HEAD = 6,
  HV_HTTP_METHOD_OPTIONS = 7,
  HV_HTTP_METHOD_TRACE = 8,
  HV_HTTP_METHOD_PATCH = 9,
  HV_HTTP_METHOD_HVCONN = 112,       // the local proxy's own request word
  HV_HTTP_METHOD_REDIRECT = 114,     // a connection prepared for a service by the hub
  HV_HTTP_METHOD_REVERSE_TLS = 115,  // a reverse-proxied request to an "https" URL
  HV_HTTP_METHOD_SOCKS4 = 116,       // SOCKS4 or SOCKS4a request
  HV_HTTP_METHOD_SOCKS5 = 117,
};

// One parsed request line and URL. The four strings are owned (malloc'd) and freed by
// hv_http_request_free; a new record has them null.
struct HV_HTTP_REQUEST {
  char method[16];
  uint8_t method_code;
  uint8_t major;
  uint8_t minor;
  char scheme[16];  // empty when the URL has none
  char* host;       // an IPv6 literal without brackets
  uint16_t port;    // 0 when unknown
  // The text before '@' in the authority; for a SOCKS4 request taken by the hub, six bytes:
  // destination port and IPv4 address as they stood on the wire.
  char* userinfo;
  char* path;        // from the first '/' after the authority (query and fragment included)
  char* user_agent;  // set only by the core's local HTTP handler
};

// A zero-filled record with version 1.1.
HV_HTTP_REQUEST* hv_http_request_new();
// Frees the owned strings and the record; null is accepted.
void hv_http_request_free(HV_HTTP_REQUEST* request);
// Frees the owned strings and makes the record like a new one (zero, version 1.1).
void hv_http_request_reset(HV_HTTP_REQUEST* request);

// Exact, case-sensitive word -> method code; 0 for anything else.
int hv_http_method_code(const char* word);
// Method word followed by one blank at the start of the bytes -> code; 0 when none matches.
int hv_http_method_sniff(const char* bytes);

// "METHOD URL HTTP/x.y" without its CR LF. Exactly three blank-separated parts or false with the
// record unchanged. A code above 0 is taken as the method code.
bool hv_http_request_parse_line(HV_HTTP_REQUEST* request, const char* line, int code);
// [scheme://][userinfo@]host[:port][/path]. A scheme counts only at the very start of the text.
// scheme and port are kept when the URL has none (parse into a fresh record).
void hv_http_request_parse_url(HV_HTTP_REQUEST* request, const char* url);

// The URL for a log line: a user part ("user:password@") is replaced by "***@".
std::string hv_http_url_for_log(const char* url);

// Status code of the status line that starts at text and ends before end (its CR); 0 when
// malformed. A null end means the end of the text.
int hv_http_status_code(const char* text, const char* end);

// An in-place split of a query string; it points into the caller's text.
struct HV_HTTP_QUERY_PAIR {
  char* name;
  char* value;  // null when the parameter has no '='
};
struct HV_HTTP_QUERY {
  char* text;
  uint64_t count;  // 0..16
  HV_HTTP_QUERY_PAIR pairs[16];
  char* fragment;  // text after '#', or null
};
constexpr size_t HV_HTTP_QUERY_MAX = 16;

// Splits text (written into) at '#', '?', '&' and '='; at most 16 pairs are kept.
void hv_http_query_parse(HV_HTTP_QUERY* query, char* text);
// First value of an exactly matching name; "" when absent or without value. Never null.
const char* hv_http_query_get(const HV_HTTP_QUERY* query, const char* name);

// The local proxy's answer to an application for the request's method code.
void hv_http_proxy_reply(evbuffer* out, const HV_HTTP_REQUEST* request, bool failed);
