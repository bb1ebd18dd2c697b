#pragma once
// The head of a request to the core port's own HTTP service, after its request line: the
// header lines the service reads, and the access rule of its inner paths. Pure functions of
// the text (fuzzed); the handler (hv_tap_tunnel_httpd) feeds them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Longest body the parser takes (4 MiB); the service refuses (413) above its own, smaller cap
// (hv_tap_port_guard.h) as well.
constexpr uint64_t HV_HTTPD_BODY_MAX = 0x400000;
// Longest head (header lines and the blank line) the service waits for.
constexpr size_t HV_HTTPD_HEAD_MAX = 65536;

struct HV_TAP_HTTPD_HEAD {
  bool has_length = false;
  uint64_t content_length = 0;
  std::string user_agent;  // trimmed, at most 255 characters
  bool has_host = false;
  std::string host;
  bool has_origin = false;
  bool has_fetch_site = false;
  std::string fetch_site;  // Sec-Fetch-Site
};

enum class HVHttpdHeadResult {
  kNeedMore,      // no blank line yet
  kComplete,      // *used bytes (the head and its blank line) were read
  kTooLarge,      // no blank line within HV_HTTPD_HEAD_MAX bytes
  kBadLength,     // a Content-Length that is no decimal number, or two that differ
  kBodyTooLarge,  // a Content-Length above HV_HTTPD_BODY_MAX
};

// Reads header lines (each ended by LF, with or without CR before it) up to and including the
// first empty line. Names match without regard to case; values are trimmed.
HVHttpdHeadResult hv_httpd_parse_head(std::string_view text, HV_TAP_HTTPD_HEAD* head, size_t* used);

// Whether a Host header value names this machine's loopback service: "127.0.0.1",
// "localhost" (any case) or "[::1]", each with or without ":port".
bool hv_httpd_host_is_loopback(std::string_view host);

// The inner paths ("/_inner/", "/_tool/") drive the core: they are served only to requests
// that no web page can make - a loopback Host (or none), no Origin, and no Sec-Fetch-Site
// other than "none". Other paths are open.
bool hv_httpd_is_inner_path(const char* path);
bool hv_httpd_head_allows_inner(const HV_TAP_HTTPD_HEAD& head);
