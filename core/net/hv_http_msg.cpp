/*
 * Parses and formats the text of HTTP/1.x messages on plain C records, without touching a
 * connection. A request line is split into method, URL and version, and the URL is then split into
 * scheme, userinfo, host, port and path, with the scheme's default port filled in. Other helpers
 * hide the user part of a URL for logs, read the code of a status line, and split a query string
 * in place. hv_http_proxy_reply writes the local proxy's HTTP, SOCKS4 or SOCKS5 answer according
 * to the request's method code.
 */
#include "core/net/hv_http_msg.h"

#include <event2/buffer.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Pairs a method word with the code that hv_http_method_code and hv_http_method_sniff return for
// it.
struct MethodWord {
  const char* word;
  uint8_t code;
};

// The order in which words are tried; it matters only for the sniffing of prefixes.
constexpr MethodWord kMethods[] = {
    {"GET", HV_HTTP_METHOD_GET},         {"POST", HV_HTTP_METHOD_POST},
    {"CONNECT", HV_HTTP_METHOD_CONNECT}, {"PUT", HV_HTTP_METHOD_PUT},
    {"DELETE", HV_HTTP_METHOD_DELETE},   {"OPTIONS", HV_HTTP_METHOD_OPTIONS},
    {"PATCH", HV_HTTP_METHOD_PATCH},     {"TRACE", HV_HTTP_METHOD_TRACE},
    {"HEAD", HV_HTTP_METHOD_HEAD},       {"HVCONN", HV_HTTP_METHOD_HVCONN},
};

void CopyCut(char* dst, size_t size, const char* src, size_t n) {
  // The copy is cut to size - 1 bytes and always ends with a zero; size must be at least 1.
  if (n >= size) n = size - 1;
  memcpy(dst, src, n);
  dst[n] = 0;
}

// Leading decimal digits like atoi, kept in 16 bits without overflowing on long digit runs.
uint16_t LeadingPort(const char* s) {
  uint32_t v = 0;
  while (*s >= '0' && *s <= '9') {
    // Masking keeps v inside 16 bits on every step, so "70000" yields 70000 & 0xFFFF = 4464
    // instead of overflowing.
    v = (v * 10 + static_cast<uint32_t>(*s - '0')) & 0xFFFF;
    ++s;
  }
  return static_cast<uint16_t>(v);
}

// Length of "scheme://" when the text starts with [A-Za-z][A-Za-z0-9+.-]*://, else 0.
size_t SchemeLength(const char* s) {
  if (!((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) return 0;
  size_t i = 1;
  while ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z') ||
         (s[i] >= '0' && s[i] <= '9') || s[i] == '+' || s[i] == '.' || s[i] == '-') {
    ++i;
  }
  return strncmp(s + i, "://", 3) == 0 ? i : 0;
}

}  // namespace

HV_HTTP_REQUEST* hv_http_request_new() {
  // calloc leaves the strings null, the scheme empty and the port 0.
  auto* r = static_cast<HV_HTTP_REQUEST*>(calloc(1, sizeof(HV_HTTP_REQUEST)));
  if (r != nullptr) {
    r->major = 1;
    r->minor = 1;
  }
  return r;
}

// The pointers are nulled so that a reset or a second parse of the same record cannot free them
// twice.
static void ClearStrings(HV_HTTP_REQUEST* r) {
  free(r->host);
  free(r->userinfo);
  free(r->path);
  free(r->user_agent);
  r->host = r->userinfo = r->path = r->user_agent = nullptr;
}

void hv_http_request_free(HV_HTTP_REQUEST* request) {
  if (request == nullptr) return;
  ClearStrings(request);
  free(request);
}

void hv_http_request_reset(HV_HTTP_REQUEST* request) {
  if (request == nullptr) return;
  ClearStrings(request);
  // The strings are freed before the memset, which would otherwise lose the pointers.
  memset(request, 0, sizeof(*request));
  request->major = 1;
  request->minor = 1;
}

int hv_http_method_code(const char* word) {
  if (word == nullptr) return 0;
  for (const auto& m : kMethods) {
    // The comparison is exact and case-sensitive: "get" gives 0.
    if (strcmp(word, m.word) == 0) return m.code;
  }
  return 0;
}

int hv_http_method_sniff(const char* bytes) {
  if (bytes == nullptr) return 0;
  for (const auto& m : kMethods) {
    size_t n = strlen(m.word);
    // The word must be followed by one blank, so "GETX " matches nothing and "GET /" matches GET.
    if (strncmp(bytes, m.word, n) == 0 && bytes[n] == ' ') return m.code;
  }
  return 0;
}

bool hv_http_request_parse_line(HV_HTTP_REQUEST* request, const char* line, int code) {
  if (request == nullptr || line == nullptr) return false;
  // Exactly one blank must separate the parts: a doubled blank or a fourth part makes the third
  // strchr find a space, and the result is false before anything is written.
  const char* b1 = strchr(line, ' ');
  if (b1 == nullptr) return false;
  const char* b2 = strchr(b1 + 1, ' ');
  if (b2 == nullptr || strchr(b2 + 1, ' ') != nullptr) return false;

  // A method word longer than 15 characters is stored cut short.
  CopyCut(request->method, sizeof(request->method), line, static_cast<size_t>(b1 - line));
  request->method_code =
      static_cast<uint8_t>(code > 0 ? code : hv_http_method_code(request->method));

  int major = 0, minor = 0;
  char extra = 0;
  // The count is 2 only when nothing follows the minor number. "HTTP/1.0" sets 1.0, while "HTTP/2"
  // or "HTTP/1.1x" keeps the version already in the record.
  if (sscanf(b2 + 1, "HTTP/%d.%d%c", &major, &minor, &extra) == 2) {
    request->major = static_cast<uint8_t>(major);
    request->minor = static_cast<uint8_t>(minor);
  }
  // The URL is copied because it is not zero-terminated inside the line.
  std::string url(b1 + 1, static_cast<size_t>(b2 - b1 - 1));
  hv_http_request_parse_url(request, url.c_str());
  return true;
}

void hv_http_request_parse_url(HV_HTTP_REQUEST* request, const char* url) {
  if (request == nullptr || url == nullptr) return;
  ClearStrings(request);

  const char* rest = url;
  // When a scheme is found it is stored and parsing resumes after "://". Otherwise the record
  // keeps its old scheme.
  if (size_t n = SchemeLength(url)) {
    CopyCut(request->scheme, sizeof(request->scheme), url, n);
    rest = url + n + 3;
  }

  const char* slash = strchr(rest, '/');
  // The path keeps everything from the first '/' on, query included. A URL without one gets "/".
  request->path = slash != nullptr ? strdup(slash) : strdup("/");
  std::string authority = slash != nullptr ? std::string(rest, static_cast<size_t>(slash - rest))
                                           : std::string(rest);

  std::string hostpart = authority;
  // The first '@' splits userinfo from the host part.
  size_t at = authority.find('@');
  if (at != std::string::npos) {
    request->userinfo = strndup(authority.data(), at);
    hostpart = authority.substr(at + 1);
  }

  size_t open = hostpart.find('[');
  // A host in brackets is taken without its brackets, and a port counts only directly after ']'.
  // "[::1]:8443" gives host "::1" and port 8443.
  size_t close = open == std::string::npos ? std::string::npos : hostpart.find(']', open + 1);
  if (close != std::string::npos) {
    request->host = strndup(hostpart.data() + open + 1, close - open - 1);
    // When ']' is the last character, this index reads the string's terminating zero, so no port
    // is taken.
    if (hostpart[close + 1] == ':') request->port = LeadingPort(hostpart.c_str() + close + 2);
  } else {
    // Without brackets the last colon splits the host from the port: "h:8080" gives host "h" and
    // port 8080, and "h:" gives port 0.
    size_t colon = hostpart.rfind(':');
    if (colon != std::string::npos) {
      request->port = LeadingPort(hostpart.c_str() + colon + 1);
      request->host = strndup(hostpart.data(), colon);
    } else {
      request->host = strndup(hostpart.data(), hostpart.size());
    }
  }

  // A missing or zero port takes the scheme's default, 80 for "http" and 443 for "https" or "ssl".
  // For any other scheme it stays 0.
  if (request->port == 0) {
    if (strcasecmp(request->scheme, "http") == 0) {
      request->port = 80;
    } else if (strcasecmp(request->scheme, "https") == 0 ||
               strcasecmp(request->scheme, "ssl") == 0) {
      request->port = 443;
    }
  }
}

std::string hv_http_url_for_log(const char* url) {
  if (url == nullptr) return "";
  std::string text(url);
  const size_t start = SchemeLength(url) != 0 ? SchemeLength(url) + 3 : 0;
  // Up to the last '@' before the path: a password may hold an '@' of its own, and hiding
  // only up to the first one would show the rest of it.
  const size_t end = text.find('/', start);
  const size_t at = text.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
  if (at != std::string::npos && at >= start && (end == std::string::npos || at < end)) {
    text.replace(start, at - start, "***");
  }
  return text;
}

int hv_http_status_code(const char* text, const char* end) {
  if (text == nullptr) return 0;
  if (end == nullptr) end = text + strlen(text);
  // The code is the text between the first and second blanks, so a line without a reason phrase,
  // such as "HTTP/1.1 200", gives 0.
  const char* b1 = static_cast<const char*>(memchr(text, ' ', static_cast<size_t>(end - text)));
  if (b1 == nullptr) return 0;
  const char* b2 =
      static_cast<const char*>(memchr(b1 + 1, ' ', static_cast<size_t>(end - b1 - 1)));
  // An empty code field, two blanks in a row, also gives 0.
  if (b2 == nullptr || b2 == b1 + 1) return 0;
  int value = 0;
  for (const char* p = b1 + 1; p < b2; ++p) {
    if (*p < '0' || *p > '9') return 0;
    // The check runs before each new digit, so long digit runs stop with 0 and values never exceed
    // 10009: "HTTP/1.1 99999 x" gives 0.
    if (value > 1000) return 0;
    value = value * 10 + (*p - '0');
  }
  return value;
}

void hv_http_query_parse(HV_HTTP_QUERY* query, char* text) {
  if (query == nullptr) return;
  // The whole record is zeroed first, so every unused pair and the fragment read as null.
  memset(query, 0, sizeof(*query));
  query->text = text;
  if (text == nullptr) return;

  // The fragment is cut off first, so a '?' after '#' belongs to the fragment.
  if (char* hash = strchr(text, '#')) {
    *hash = 0;
    query->fragment = hash + 1;
  }
  char* q = text;
  // Without '?' the whole text is read as the query.
  if (char* mark = strchr(text, '?')) {
    *mark = 0;
    q = mark + 1;
  }
  // A hand-made split: the tokenizer of the C library keeps state between calls.
  while (*q != 0 && query->count < HV_HTTP_QUERY_MAX) {
    char* amp = strchr(q, '&');
    char* next = amp != nullptr ? amp + 1 : q + strlen(q);
    if (amp != nullptr) *amp = 0;
    // Empty segments from "&&" or a trailing '&' are skipped and do not use up a pair. "a=1&&b#f"
    // gives a="1", b without a value, and the fragment "f".
    if (*q != 0) {
      HV_HTTP_QUERY_PAIR& pair = query->pairs[query->count++];
      pair.name = q;
      // Only the first '=' splits name and value, so "k=a=b" gives k="a=b".
      if (char* eq = strchr(q, '=')) {
        *eq = 0;
        pair.value = eq + 1;
      }
    }
    q = next;
  }
}

const char* hv_http_query_get(const HV_HTTP_QUERY* query, const char* name) {
  if (query == nullptr || name == nullptr) return "";
  // The loop is bounded by the array size as well as by count.
  for (uint64_t i = 0; i < query->count && i < HV_HTTP_QUERY_MAX; ++i) {
    const HV_HTTP_QUERY_PAIR& pair = query->pairs[i];
    if (pair.name != nullptr && strcmp(pair.name, name) == 0) {
      return pair.value != nullptr ? pair.value : "";
    }
  }
  return "";
}

void hv_http_proxy_reply(evbuffer* out, const HV_HTTP_REQUEST* request, bool failed) {
  if (out == nullptr || request == nullptr) return;
  const int code = request->method_code;
  // A CONNECT request gets a status line that echoes the request's version: 200 on success, 400 on
  // failure.
  if (code == HV_HTTP_METHOD_CONNECT) {
    if (failed) {
      evbuffer_add_printf(out, "HTTP/%d.%d %d %s\r\n\r\n", request->major, request->minor, 400,
                          "Bad Request");
    } else {
      evbuffer_add_printf(out, "HTTP/%d.%d 200 OK\r\n\r\n", request->major, request->minor);
    }
  } else if (code == HV_HTTP_METHOD_SOCKS4) {
    // The SOCKS4 reply uses the protocol's codes: 0x5A granted, 0x5B rejected.
    uint8_t reply[8] = {0x00, static_cast<uint8_t>(failed ? 0x5B : 0x5A), 0x00, 0x01, 0, 0, 0, 0};
    // When present, the six bytes of port and IPv4 address taken from the request are echoed into
    // bytes 2 to 7 of the reply.
    if (request->userinfo != nullptr) memcpy(reply + 2, request->userinfo, 6);
    evbuffer_add(out, reply, sizeof(reply));
  } else if (code == HV_HTTP_METHOD_SOCKS5) {
    // The SOCKS5 reply carries version 5, reply 0 (success) or 1 (general failure), and an IPv4
    // address type with a zero address and port.
    const uint8_t reply[10] = {0x05, static_cast<uint8_t>(failed ? 0x01 : 0x00), 0x00, 0x01, 0,
                               0,    0,    0,    0,    0};
    evbuffer_add(out, reply, sizeof(reply));
  } else if (code < HV_HTTP_METHOD_HVCONN && failed) {
    evbuffer_add_printf(out, "HTTP/%d.%d %d %s\r\n\r\n", request->major, request->minor, 502,
                        "Bad Gateway");
  }
}
