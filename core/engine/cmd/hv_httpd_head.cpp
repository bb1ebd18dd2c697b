/*
 * Parses the header block of a request to the local HTTP service into a small record, and decides
 * whether that request may reach the inner paths. hv_httpd_parse_head cuts the text into lines and
 * hands each one to ReadLine, which fills only the fields it knows and may stop the parse with an
 * error result. The caller then passes the record to hv_httpd_head_allows_inner, which checks the
 * Host through hv_httpd_host_is_loopback. All work is done on views of the given text, and no
 * state is kept between calls.
 */
#include "core/engine/cmd/hv_httpd_head.h"

#include <strings.h>

#include <cstring>

namespace {

constexpr size_t kUserAgentMax = 255;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // A stray CR left at the end of a value is trimmed along with the blanks.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

bool NameIs(std::string_view name, const char* want) {
  // The length check comes first, so "Host-X" never matches "Host", and strncasecmp never reads
  // past the view, which need not end in NUL.
  return name.size() == strlen(want) && strncasecmp(name.data(), want, name.size()) == 0;
}

// A decimal number, or false for anything else (a sign, blanks inside, no digits). Values
// beyond the body limit saturate just above it.
bool ParseLength(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Digits stop adding once the value passes the limit, so it cannot wrap: in
    // "99999999999999999999" the value stops at 9999999, above 4194304, though every later
    // character must still be a digit.
    if (value <= HV_HTTPD_BODY_MAX) value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = value;
  return true;
}

// One header line (without its line end); false for a refused length.
HVHttpdHeadResult ReadLine(std::string_view line, HV_TAP_HTTPD_HEAD* head) {
  const size_t colon = line.find(':');
  // A line with no colon is skipped; kNeedMore here only means the next line may be read.
  if (colon == std::string_view::npos) return HVHttpdHeadResult::kNeedMore;  // ignored
  const std::string_view name = Trim(line.substr(0, colon));
  const std::string_view value = Trim(line.substr(colon + 1));
  if (NameIs(name, "Content-Length")) {
    uint64_t length = 0;
    if (!ParseLength(value, &length)) return HVHttpdHeadResult::kBadLength;
    // Repeating the same length is accepted; two different lengths are refused.
    if (head->has_length && head->content_length != length) return HVHttpdHeadResult::kBadLength;
    head->has_length = true;
    head->content_length = length;
    // The length is stored before this check, so the caller still sees the value, saturated or
    // not.
    if (length > HV_HTTPD_BODY_MAX) return HVHttpdHeadResult::kBodyTooLarge;
  } else if (NameIs(name, "User-Agent")) {
    head->user_agent.assign(value.substr(0, kUserAgentMax));
  } else if (NameIs(name, "Host")) {
    head->has_host = true;
    head->host.assign(value);
  } else if (NameIs(name, "Origin")) {
    head->has_origin = true;
  } else if (NameIs(name, "Sec-Fetch-Site")) {
    // Two values (one that is not "none" among them) must not read as "none".
    if (head->has_fetch_site && head->fetch_site != value) {
      // Once two different values have been seen the field stays "mixed", which
      // hv_httpd_head_allows_inner refuses.
      head->fetch_site = "mixed";
    } else {
      head->fetch_site.assign(value);
    }
    head->has_fetch_site = true;
  }
  return HVHttpdHeadResult::kNeedMore;
}

}  // namespace

HVHttpdHeadResult hv_httpd_parse_head(std::string_view text, HV_TAP_HTTPD_HEAD* head,
                                      size_t* used) {
  *head = HV_TAP_HTTPD_HEAD();
  *used = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    // Checked before each line, so a line starting at or past the limit ends the parse.
    if (pos >= HV_HTTPD_HEAD_MAX) return HVHttpdHeadResult::kTooLarge;
    const size_t eol = text.find('\n', pos);
    // A last line with no LF yet is left for a later call with more text.
    if (eol == std::string_view::npos) break;
    std::string_view line = text.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = eol + 1;
    if (line.empty()) {
      // A blank line that ends past the limit is still too large: a head ending at byte 65537 is
      // refused.
      if (pos > HV_HTTPD_HEAD_MAX) return HVHttpdHeadResult::kTooLarge;
      *used = pos;
      return HVHttpdHeadResult::kComplete;
    }
    const HVHttpdHeadResult result = ReadLine(line, head);
    if (result != HVHttpdHeadResult::kNeedMore) return result;
  }
  // Without a blank line the head is too large once the text reaches the limit, and otherwise more
  // text is needed.
  return text.size() >= HV_HTTPD_HEAD_MAX ? HVHttpdHeadResult::kTooLarge
                                          : HVHttpdHeadResult::kNeedMore;
}

bool hv_httpd_host_is_loopback(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  // A bracketed name keeps its brackets for the compare below: "[::1]:8080" gives name "[::1]" and
  // port ":8080", while an unbracketed "::1" splits at its first colon into an empty name and is
  // refused.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    port = host.substr(close + 1);
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  if (!port.empty()) {
    // The port must be ':' and 1 to 5 digits: ":" alone and ":123456" are refused, though ":99999"
    // passes because its range is not checked.
    if (port.size() < 2 || port.size() > 6 || port.front() != ':') return false;
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  // The two addresses must match exactly; only "localhost" ignores case.
  return name == "127.0.0.1" || name == "[::1]" || NameIs(name, "localhost");
}

bool hv_httpd_is_inner_path(const char* path) {
  // The prefixes include the trailing slash, so "/_inner" alone is not an inner path.
  return path != nullptr && (strncmp(path, "/_inner/", 8) == 0 || strncmp(path, "/_tool/", 7) == 0);
}

bool hv_httpd_head_allows_inner(const HV_TAP_HTTPD_HEAD& head) {
  // An Origin header of any value refuses, while a missing Host is allowed.
  if (head.has_origin) return false;
  if (head.has_fetch_site && head.fetch_site != "none") return false;
  return !head.has_host || hv_httpd_host_is_loopback(head.host);
}
