/*
 * Parses a request head into HV_HTTPD_HEAD one line at a time. hv_httpd_request_line fills the
 * method, uri and minor version, and hv_httpd_header_line appends each header.
 * hv_httpd_finish_head must run after the last header, since it reads the collected headers to set
 * framing, keep-alive and expect-continue. HVHttpdChunked keeps its partial line and the chunk
 * bytes still owed between Feed calls, so input may be split at any byte. Every parser answers 0
 * or the status that refuses the request.
 */
#include "core/net/hv_httpd_wire.h"

#include <event2/http.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

namespace {

// Cap on a chunk-size or trailer line held in line_ before its newline arrives; a longer line is
// refused with 400, so line_ cannot grow without bound.
constexpr size_t kMaxChunkLine = 4096;

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// A token character of RFC 9110 (method and header names).
bool IsToken(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing 0x20 folds an upper-case ASCII letter onto lower case ('A' 0x41 becomes 'a' 0x61), so
  // one range test covers both cases; no other byte lands in 'a'..'z' this way.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool AllToken(std::string_view text) {
  // Empty text is no token, so an empty method or a header line such as ": x" is refused.
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return IsToken(static_cast<uint8_t>(c)); });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool EqualsNoCase(std::string_view a, const char* b) {
  // The length test comes first, so a prefix such as "Content-Len" never matches, and strncasecmp
  // reads exactly a.size() bytes of a view that need not end in a null.
  return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// Case-sensitive, so "get" is not GET and ends in 501. Libevent's method values are nonzero flags,
// which leaves 0 free to mean unknown.
int MethodOf(std::string_view name) {
  static const struct {
    const char* name;
    int method;
  } kMethods[] = {{"GET", EVHTTP_REQ_GET},       {"POST", EVHTTP_REQ_POST},
                  {"HEAD", EVHTTP_REQ_HEAD},     {"PUT", EVHTTP_REQ_PUT},
                  {"DELETE", EVHTTP_REQ_DELETE}, {"OPTIONS", EVHTTP_REQ_OPTIONS},
                  {"TRACE", EVHTTP_REQ_TRACE},   {"PATCH", EVHTTP_REQ_PATCH}};
  for (const auto& m : kMethods) {
    if (name == m.name) return m.method;
  }
  return 0;
}

// Decimal digits only, no sign and no more than the value can hold.
bool ParseDecimal(std::string_view text, uint64_t* value) {
  // At most 18 digits: eighteen nines stay below 2^64, so v * 10 + digit cannot wrap. Leading
  // zeros count towards the 18.
  if (text.empty() || text.size() > 18) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

// Whether a comma-separated header value names the token (any case).
bool HasToken(std::string_view value, const char* token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    // Example: "keep-alive, Close" fails on "keep-alive", then trims " Close" to "Close", which
    // matches "close". Empty pieces such as those from ",," never match.
    if (EqualsNoCase(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

int hv_httpd_request_line(std::string_view line, HV_HTTPD_HEAD& head) {
  // The method ends at the first space and the version begins after the last one. A URI holding a
  // space survives this split but fails the byte check below: for "GET /a b HTTP/1.1" the uri is
  // "/a b".
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  // first == last means a single space, so the line has no three parts.
  if (first == std::string_view::npos || first == last) return 400;
  const std::string_view method = line.substr(0, first);
  const std::string_view uri = line.substr(first + 1, last - first - 1);
  const std::string_view version = line.substr(last + 1);
  if (!AllToken(method) || uri.empty()) return 400;
  for (char c : uri) {
    const auto b = static_cast<uint8_t>(c);
    // Bytes up to 0x20 (controls and space) and DEL are refused. Bytes from 0x80 upwards pass.
    if (b <= 0x20 || b == 0x7F) return 400;
  }
  // Only the exact shape "HTTP/d.d" counts as a version. A malformed version gives 400, while a
  // well-formed unsupported one reaches the 505 below: "HTTP/2.0" is 505, and "HTTP/1.10" (9
  // bytes) is 400.
  if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return 400;
  }
  if (version[5] != '1' || (version[7] != '0' && version[7] != '1')) return 505;
  // The version is judged before the method, so "FOO / HTTP/2.0" answers 505 rather than 501.
  head.method = MethodOf(method);
  if (head.method == 0) return 501;
  head.uri.assign(uri);
  head.minor = version[7] - '0';
  // HTTP/1.1 connections persist by default and 1.0 ones do not; a Connection header can change
  // this in hv_httpd_finish_head.
  head.keep_alive = head.minor == 1;
  return 0;
}

int hv_httpd_header_line(std::string_view line, HV_HTTPD_HEAD& head) {
  // A line that begins with a blank would continue the previous one: obsolete and ambiguous.
  if (line.empty() || IsBlank(line.front())) return 400;
  const size_t colon = line.find(':');
  // The name ends at the first colon, so "Host: a:80" gives name "Host" and value "a:80". A blank
  // before the colon ("Host :") fails the token test.
  if (colon == std::string_view::npos) return 400;
  const std::string_view name = line.substr(0, colon);
  if (!AllToken(name)) return 400;
  const std::string_view value = Trim(line.substr(colon + 1));
  for (char c : value) {
    const auto b = static_cast<uint8_t>(c);
    // Tabs inside the value are allowed and kept; every other control byte is refused.
    if ((b < 0x20 && b != '\t') || b == 0x7F) return 400;
  }
  // Headers are kept in arrival order, repeats included, since hv_httpd_finish_head must see
  // repeated framing headers to refuse them.
  head.headers.emplace_back(std::string(name), std::string(value));
  return 0;
}

int hv_httpd_finish_head(HV_HTTPD_HEAD& head, uint64_t max_body) {
  int lengths = 0;
  int codings = 0;
  for (const auto& [name, value] : head.headers) {
    if (EqualsNoCase(name, "Content-Length")) {
      // A second Content-Length is refused even when it equals the first. The value is already
      // trimmed, so ParseDecimal sees digits only.
      if (++lengths > 1 || !ParseDecimal(value, &head.length)) return 400;
      head.has_length = true;
    } else if (EqualsNoCase(name, "Transfer-Encoding")) {
      if (++codings > 1) return 400;
      // Only the exact single coding "chunked" is served; "gzip, chunked" answers 501.
      if (!EqualsNoCase(value, "chunked")) return 501;
      head.chunked = true;
    } else if (EqualsNoCase(name, "Connection")) {
      // Within one header, close outranks keep-alive. Across several Connection headers, the last
      // one naming either token decides.
      if (HasToken(value, "close")) {
        head.keep_alive = false;
      } else if (HasToken(value, "keep-alive")) {
        head.keep_alive = true;
      }
    } else if (EqualsNoCase(name, "Expect")) {
      // Honoured on HTTP/1.1 only, and a later Expect header overwrites the flag.
      head.expect_continue = head.minor == 1 && EqualsNoCase(value, "100-continue");
    }
  }
  if (head.chunked && head.has_length) return 400;
  // Only a declared length is capped here; a chunked body is capped while Feed decodes it.
  if (head.has_length && head.length > max_body) return 413;
  return 0;
}

int HVHttpdChunked::Feed(const char* data, size_t length, size_t* used, std::string& body,
                         uint64_t max_body) {
  *used = 0;
  // After the terminating empty line, further calls consume nothing and keep answering 1.
  if (state_ == State::kDone) return 1;
  size_t i = 0;
  int result = 0;
  while (i < length && result == 0) {
    if (state_ == State::kData) {
      // take is at most both left_ and the bytes remaining, so the narrowing cast cannot lose
      // bits.
      const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, length - i));
      body.append(data + i, take);
      i += take;
      left_ -= take;
      if (left_ == 0) state_ = State::kDataEnd;
      continue;
    }
    // Outside chunk data, bytes gather in line_ until '\n'. line_ survives between calls, so a
    // size line split across two Feed calls is joined.
    const char c = data[i++];
    if (c != '\n') {
      if (line_.size() >= kMaxChunkLine) return 400;
      line_ += c;
      continue;
    }
    // A bare LF ends a line just as CRLF does.
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    std::string_view line(line_);
    if (state_ == State::kSize) {
      // Example: "1a ; name=x" becomes "1a".
      line = Trim(line.substr(0, line.find(';')));  // extensions are ignored
      uint64_t size = 0;
      // At most 15 hex digits: 16^15 is 2^60, so size * 16 + digit cannot wrap. Longer lines are
      // refused even when they are only leading zeros.
      if (line.empty() || line.size() > 15) return 400;
      for (char h : line) {
        const int digit = h >= '0' && h <= '9'                     ? h - '0'
                          : (h | 0x20) >= 'a' && (h | 0x20) <= 'f' ? (h | 0x20) - 'a' + 10
                                                                   : -1;
        if (digit < 0) return 400;
        size = size * 16 + static_cast<uint64_t>(digit);
      }
      // size is tested alone first, so the sum cannot wrap. Example: with the 16777216 cap and
      // 16777000 bytes already decoded, a chunk of "1f4" (500 bytes) answers 413.
      if (size > max_body || body.size() + size > max_body) return 413;
      left_ = size;
      // A zero-size chunk is the last one; trailer lines follow.
      state_ = size == 0 ? State::kTrailer : State::kData;
    } else if (state_ == State::kDataEnd) {
      // Chunk data must be followed directly by an empty line. A stray byte after the declared
      // size lands here and answers 400.
      if (!line.empty()) return 400;
      state_ = State::kSize;
    } else if (state_ == State::kTrailer) {
      // Trailer lines are read and dropped unchecked, apart from the length cap, until the empty
      // line.
      if (line.empty()) {
        state_ = State::kDone;
        result = 1;
      }
    }
    line_.clear();
  }
  *used = i;
  return result;
}

// Returns static strings that the caller must not free.
const char* hv_httpd_reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown Status";
  }
}
