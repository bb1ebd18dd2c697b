/*
 * Text helpers for the models. hv_model_trim walks UTF-8 code points and cuts Unicode white space
 * and line ends from both ends. hv_model_split and hv_model_split_text both go through SplitAt,
 * differing only in the finder they pass. There is also a first-occurrence split, ASCII
 * case-insensitive comparison, and bracketing of IPv6 hosts.
 */
#include "client/models/hv_model_text.h"

#include <sys/socket.h>

#include <utility>

#include "client/kits/hv_ip_kit.h"
#include "client/kits/hv_utf.h"

namespace {

// White space and line ends: the Unicode space separators, the ASCII controls 0x09..0x0D,
// NEXT LINE and the line and paragraph separators.
bool IsSpaceOrLineEnd(char32_t cp) {
  // U+0085, U+00A0 and U+1680 are counted along with ASCII space and the 0x09..0x0D controls.
  if (cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0) return true;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A)) return true;
  return cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The pieces between the separators that next finds: (offset, width) from a position, npos at
// the end. Empty pieces are kept.
template <typename Next>
std::vector<std::string> SplitAt(std::string_view text, Next next) {
  // Example: "a,,b" split at "," gives "a", "", "b". The empty text gives one empty piece, because
  // the finder at once returns npos.
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const auto [at, width] = next(text, start);
    if (at == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, at - start));
    // The next search starts after the separator's width, so a multi-byte splitter is not matched
    // again inside itself.
    start = at + width;
  }
}

}  // namespace

std::string hv_model_trim(std::string_view text) {
  // Walk code points; bytes that are not UTF-8 count as content.
  size_t first = text.size();
  // first keeps the byte offset of the first non-space code point, and last the end of the last
  // one. first stays at text.size() while nothing but space has been seen.
  size_t last = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t at = pos;
    char32_t cp = 0;
    if (!hv_utf8_next(text, pos, cp)) {
      cp = 0xFFFD;
      // A bad byte is stepped over alone and treated as U+FFFD, which is not white space, so it is
      // kept.
      pos = at + 1;
    }
    if (IsSpaceOrLineEnd(cp)) continue;
    if (first == text.size()) first = at;
    last = pos;
  }
  if (first == text.size()) return "";
  return std::string(text.substr(first, last - first));
}

std::vector<std::string> hv_model_split(std::string_view text, std::string_view separators) {
  return SplitAt(text, [separators](std::string_view t, size_t from) {
    // Each separator is a single byte, so a multi-byte UTF-8 character in separators matches each
    // of its bytes on their own.
    return std::make_pair(t.find_first_of(separators, from), size_t{1});
  });
}

std::vector<std::string> hv_model_split_text(std::string_view text, std::string_view splitter) {
  // An empty splitter would be found at the same position with width 0 again and again, and
  // SplitAt would never end.
  if (splitter.empty()) return {std::string(text)};
  return SplitAt(text, [splitter](std::string_view t, size_t from) {
    return std::make_pair(t.find(splitter, from), splitter.size());
  });
}

bool hv_model_split_first(std::string_view text, std::string_view separator, std::string& before,
                          std::string& after) {
  // An empty separator is found at 0, giving an empty before and the whole text as after.
  const size_t at = text.find(separator);
  if (at == std::string_view::npos) return false;
  before = std::string(text.substr(0, at));
  after = std::string(text.substr(at + separator.size()));
  return true;
}

bool hv_model_equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    // Only A..Z are folded; every other byte, non-ASCII included, must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string hv_model_url_host(const std::string& host) {
  // Only a text that validates as AF_INET6 is bracketed; IPv4 addresses and names come back
  // unchanged.
  if (HVIPKit::validateIpAddress(host) == AF_INET6) return "[" + host + "]";
  return host;
}
