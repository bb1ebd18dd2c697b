/*
 * Keeps an ordered list of HTTP header lines in one calloc'd array of owned C strings, with one
 * spare zero slot past the capacity so that the slots beyond count always read as zero. Parse
 * fills the list from raw head text through Append, which grows the array and copies each name and
 * value. Set, SetFormat, Merge and SetHost replace the first match found by Find
 * (case-insensitive) or append. Serialize and Write emit the list as "name: value" lines, in list
 * order, into a byte buffer or an evbuffer.
 */
#include "core/net/hv_http_headers.h"

#include <event2/buffer.h>
#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/net/hv_http_msg.h"
#include "core/net/hv_net_addr.h"
#include "core/runtime/hv_byte_buffer.h"

namespace {

// True when the text holds a CR or an LF anywhere; Set uses it to refuse both names and values.
bool HasLineBreak(const char* s) { return strpbrk(s, "\r\n") != nullptr; }

}  // namespace

HVHttpHeaders::HVHttpHeaders() {
  // One slot more than the capacity is allocated and zeroed. If the allocation fails, capacity
  // becomes 0 and items stays null, so the first Append allocates afresh.
  items = static_cast<HV_HTTP_HEADER_ITEM*>(calloc(capacity + 1, sizeof(HV_HTTP_HEADER_ITEM)));
  if (items == nullptr) capacity = 0;
}

HVHttpHeaders::~HVHttpHeaders() {
  Clear();
  free(items);
}

void HVHttpHeaders::Clear() {
  for (uint64_t i = 0; i < count; ++i) {
    free(items[i].name);
    free(items[i].value);
  }
  // Only the first count slots own strings. Zeroing the whole array, spare slot included, restores
  // the rule that unused slots are zero.
  if (items != nullptr) memset(items, 0, (capacity + 1) * sizeof(HV_HTTP_HEADER_ITEM));
  count = 0;
}

bool HVHttpHeaders::Append(const char* name, size_t name_len, const char* value,
                           size_t value_len) {
  // The array also grows when items is null, which covers a failed allocation in the constructor.
  if (count >= capacity || items == nullptr) {
    uint64_t c = std::max(capacity, count);
    // Small lists grow by 2 and larger ones by a quarter: from capacity 16 and count 16 the new
    // capacity is 20, and from 0 it is 2. calloc leaves the new slots and the spare one zero.
    c += c < 8 ? 2 : c / 4;
    auto* grown = static_cast<HV_HTTP_HEADER_ITEM*>(calloc(c + 1, sizeof(HV_HTTP_HEADER_ITEM)));
    if (grown == nullptr) return false;
    if (items != nullptr) memcpy(grown, items, count * sizeof(HV_HTTP_HEADER_ITEM));
    free(items);
    items = grown;
    capacity = c;
  }
  // Both copies are made before the slot is filled, so a failed copy leaves the list unchanged.
  char* n = strndup(name, name_len);
  char* v = strndup(value, value_len);
  if (n == nullptr || v == nullptr) {
    free(n);
    free(v);
    return false;
  }
  items[count].name = n;
  items[count].value = v;
  ++count;
  return true;
}

void HVHttpHeaders::Parse(const char* text, size_t length, bool with_status_line) {
  Clear();
  if (text == nullptr) return;
  // A length of 0 means the text runs to its terminating zero.
  if (length == 0) length = strlen(text);
  const char* end = text + length;
  const char* p = text;
  if (with_status_line) {
    // A head without CR LF is all status line; callers pass complete heads.
    const char* crlf = nullptr;
    // The status line ends at the first CR LF pair. A lone CR or LF does not end it.
    for (const char* q = text; q + 1 < end; ++q) {
      if (q[0] == '\r' && q[1] == '\n') {
        crlf = q;
        break;
      }
    }
    // status is set only when a status line is expected. With no CR LF the whole text is the
    // status line and no header lines remain.
    status = hv_http_status_code(text, crlf != nullptr ? crlf : end);
    p = crlf != nullptr ? crlf : end;
  }
  while (p < end) {
    // Each line ends at the next CR or LF. Every CR and LF is consumed on its own, and the empty
    // lines this leaves between them are skipped by the length test below.
    const char* eol = p;
    while (eol < end && *eol != '\r' && *eol != '\n') ++eol;
    if (eol > p) {
      // Only the first colon splits the line, so a value such as "a:b" keeps its colons. A line
      // without a colon becomes a name with an empty value.
      const char* colon = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(eol - p)));
      // The trimming that follows never shortens the name below one character, so " :x" keeps a
      // name of one blank.
      const char* name_end = colon != nullptr ? colon : eol;
      while (name_end > p + 1 && (name_end[-1] == ' ' || name_end[-1] == '\t')) --name_end;
      // The value starts after the colon with leading blanks and tabs skipped. Trailing blanks are
      // kept: "Host : a " gives the name "Host" and the value "a ".
      const char* value = colon != nullptr ? colon + 1 : eol;
      while (value < eol && (*value == ' ' || *value == '\t')) ++value;
      // A zero byte inside the line would cut the stored copies short; take the text as C text.
      size_t name_len = strnlen(p, static_cast<size_t>(name_end - p));
      size_t value_len = strnlen(value, static_cast<size_t>(eol - value));
      // When an allocation fails, parsing stops and keeps the lines taken so far.
      if (!Append(p, name_len, value, value_len)) return;
    }
    // Stepping one byte past eol also steps past the end of the text when eol == end, which ends
    // the loop.
    p = eol + 1;
  }
}

void HVHttpHeaders::Serialize(HVByteBuffer& out) const {
  // Grows with the list: a head that were cut would lose or corrupt its last line.
  std::string text;
  for (uint64_t i = 0; i < count; ++i) {
    text.append(items[i].name).append(": ").append(items[i].value).append("\r\n");
  }
  // Assign replaces the buffer's contents with the text.
  out.Assign(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void HVHttpHeaders::Write(evbuffer* out) const {
  if (out == nullptr) return;
  for (uint64_t i = 0; i < count; ++i) {
    // The values go through %s, so each one is written as stored, with no further formatting
    // applied.
    evbuffer_add_printf(out, "%s: %s\r\n", items[i].name, items[i].value);
  }
}

HV_HTTP_HEADER_ITEM* HVHttpHeaders::Find(const char* name) const {
  if (name == nullptr) return nullptr;
  for (uint64_t i = 0; i < count; ++i) {
    // The first item whose name matches wins; later duplicates are reached only through items
    // directly.
    if (strcasecmp(items[i].name, name) == 0) return &items[i];
  }
  return nullptr;
}

const char* HVHttpHeaders::Set(const char* name, const char* value) {
  if (name == nullptr) return nullptr;
  HV_HTTP_HEADER_ITEM* item = Find(name);
  // With a null value Set only reads: it returns the first stored value or null and changes
  // nothing.
  if (value == nullptr) return item != nullptr ? item->value : nullptr;
  // A line break would let the caller's text start a header or a body of its own.
  if (*name == 0 || HasLineBreak(name) || HasLineBreak(value)) return nullptr;
  // An existing item keeps its name and position; only its value is replaced. The old value is
  // freed only after the copy has succeeded.
  if (item != nullptr) {
    char* copy = strdup(value);
    if (copy == nullptr) return nullptr;
    free(item->value);
    item->value = copy;
    return copy;
  }
  // Append may move the array, so the stored value is read back from the last slot after the call.
  if (!Append(name, strlen(name), value, strlen(value))) return nullptr;
  return items[count - 1].value;
}

const char* HVHttpHeaders::SetFormat(const char* name, const char* format, ...) {
  if (format == nullptr) return nullptr;
  char value[257];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts the formatted text at 256 characters plus its terminating zero; a longer value
  // is stored truncated.
  vsnprintf(value, sizeof(value), format, args);
  va_end(args);
  return Set(name, value);
}

void HVHttpHeaders::Merge(const HVHttpHeaders& other) {
  // Each item of the other list replaces the first item of the same name here. Duplicates in the
  // other list therefore overwrite one another, and the last one wins.
  for (uint64_t i = 0; i < other.count; ++i) Set(other.items[i].name, other.items[i].value);
}

void HVHttpHeaders::Remove(const char* name) {
  HV_HTTP_HEADER_ITEM* item = Find(name);
  if (item == nullptr) return;
  free(item->name);
  free(item->value);
  // The index comes from the pointer Find returned, so only the first item of that name is
  // removed.
  uint64_t index = static_cast<uint64_t>(item - items);
  // Later items move down one slot, keeping their order.
  memmove(items + index, items + index + 1, (count - index - 1) * sizeof(HV_HTTP_HEADER_ITEM));
  --count;
  // The vacated last slot is zeroed to keep slots beyond count zero.
  items[count] = HV_HTTP_HEADER_ITEM{};
}

const char* HVHttpHeaders::SetHost(const char* scheme, const char* host, uint16_t port) {
  if (host == nullptr) return nullptr;
  if (scheme == nullptr) scheme = "";
  // The scheme is compared without case. An unknown or empty scheme never gets a port: "http" with
  // 8080 gives "host:8080", "https" with 443 gives "host".
  bool with_port = (strcasecmp(scheme, "http") == 0 && port != 80) ||
                   ((strcasecmp(scheme, "https") == 0 || strcasecmp(scheme, "ssl") == 0) &&
                    port != 443);
  return Set("Host", hv_http_host_value(host, port, with_port).c_str());
}

std::string hv_http_host_value(const char* host, uint16_t port, bool with_port) {
  // Only a text that parses as an IPv6 literal is bracketed, so "::1" with port 8080 becomes
  // "[::1]:8080".
  const bool v6 = hv_ip_pton(host, nullptr) == AF_INET6;
  // Appended piece by piece into one buffer sized up front.
  std::string value;
  value.reserve(strlen(host) + 8);
  if (v6) value += '[';
  value += host;
  if (v6) value += ']';
  if (with_port) {
    value += ':';
    value += std::to_string(port);
  }
  return value;
}
