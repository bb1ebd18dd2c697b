/*
 * Implements the free text helpers as independent functions over zero-terminated texts and
 * std::string. Only a few call each other: the find pair, the hex-64 test through hv_str_trim, and
 * the wildcard entry point through its recursive matcher. The only state kept is hv_itoa's
 * thread-local fallback buffer and a per-call failure table that the wildcard matcher builds when
 * a pattern holds two or more stars.
 */
#include "core/runtime/hv_string.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The only caller checks IsHexDigit first, so the fallback 0 is not reached from here.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

bool hv_str_is_digits(const char* text) {
  // An empty text counts as no number, even though no character fails the test.
  if (!text || !*text) return false;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

bool hv_str_has_high_bit(const char* text) {
  if (!text) return false;
  for (; *text; ++text) {
    if (static_cast<unsigned char>(*text) >= 0x80) return true;
  }
  return false;
}

// Leading spaces are skipped, not moved, so the result may point past the start of the caller's
// buffer; only trailing spaces are overwritten with zero bytes.
char* hv_str_trim(char* text) {
  if (!text) return nullptr;
  while (*text && isspace(static_cast<unsigned char>(*text))) ++text;
  size_t len = strlen(text);
  while (len > 0 && isspace(static_cast<unsigned char>(text[len - 1]))) text[--len] = '\0';
  return text;
}

// Unlike isspace, every control byte 0x01..0x20 counts as blank, and bytes 0x7F and above never
// do; the end is cut first so the start scan runs over the shorter text.
void hv_string_trim(std::string& text) {
  auto blank = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x01 && u <= 0x20;
  };
  size_t end = text.size();
  while (end > 0 && blank(text[end - 1])) --end;
  text.resize(end);
  size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  text.erase(0, start);
}

bool hv_str_starts_with(const char* text, const char* prefix) {
  if (!text || !prefix) return false;
  // strncmp stops at the text's terminator, so a text shorter than the prefix mismatches there.
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool hv_str_ends_with(const char* text, const char* suffix) {
  if (!text || !suffix) return false;
  size_t tl = strlen(text);
  size_t sl = strlen(suffix);
  // The length check comes first so that text + tl - sl never points before the text.
  return tl >= sl && memcmp(text + tl - sl, suffix, sl) == 0;
}

int hv_str_find(const char* text, const char* pattern) {
  return hv_str_find_from(text, pattern, 0);
}

int hv_str_find_from(const char* text, const char* pattern, int start) {
  if (!text || !pattern || start < 0) return -1;
  size_t len = strlen(text);
  // A start equal to the length is allowed and searches the empty tail, which only an empty
  // pattern matches.
  if (static_cast<size_t>(start) > len) return -1;
  const char* hit = strstr(text + start, pattern);
  return hit ? static_cast<int>(hit - text) : -1;
}

int hv_str_rfind_char(const char* text, char c) {
  if (!text) return -1;
  int found = -1;
  // The whole text is scanned and the last hit kept; the terminator is never compared, so c ==
  // '\0' gives -1.
  for (int i = 0; text[i]; ++i) {
    if (text[i] == c) found = i;
  }
  return found;
}

bool hv_str_longer_than(const char* text, size_t n) {
  if (!text) return false;
  // At most n+1 bytes are read, so a short text is never read past its terminator; for example, n
  // = 3 and "abcd" checks indices 0..3 and returns true.
  for (size_t i = 0; i <= n; ++i) {
    if (text[i] == '\0') return false;
  }
  return true;
}

bool hv_str_is_hex64(const char* text, char* out64) {
  if (!text || !*text) return false;
  // The text is trimmed in a copy because hv_str_trim writes zero bytes into its argument.
  std::string copy(text);
  const char* trimmed = hv_str_trim(copy.data());
  if (strlen(trimmed) != 64) return false;
  for (int i = 0; i < 64; ++i) {
    if (!IsHexDigit(trimmed[i])) return false;
  }
  if (out64) memcpy(out64, trimmed, 64);
  return true;
}

bool hv_str_is_base64(const char* text) {
  if (!text) return false;
  for (; *text; ++text) {
    char c = *text;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

bool hv_str_is_utf8(const void* bytes, size_t length) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  if (!p || length == 0) return false;
  bool high = false;
  // The first pass only looks for a byte of 0x80 or above; pure ASCII stops here.
  for (size_t i = 0; i < length && !high; ++i) high = p[i] >= 0x80;
  if (!high) return false;
  for (size_t i = 0; i < length;) {
    unsigned char c = p[i++];
    size_t more;
    if (c < 0x80) continue;
    // The top bits of the lead byte give the number of continuation bytes: 110xxxxx one, 1110xxxx
    // two, 11110xxx three, then four and five for the longer forms; a lone 10xxxxxx byte, 0xFE or
    // 0xFF fails.
    if ((c & 0xE0) == 0xC0)
      more = 1;
    else if ((c & 0xF0) == 0xE0)
      more = 2;
    else if ((c & 0xF8) == 0xF0)
      more = 3;
    else if ((c & 0xFC) == 0xF8)
      more = 4;
    else if ((c & 0xFE) == 0xFC)
      more = 5;
    else
      return false;
    for (; more > 0; --more, ++i) {
      // Every continuation byte must exist within length and look like 10xxxxxx, so a sequence cut
      // off at the end fails.
      if (i >= length || (p[i] & 0xC0) != 0x80) return false;
    }
  }
  return true;
}

namespace {

// Failed (text offset, pattern offset) pairs of the star's retries. A match from a given pair
// always has the same outcome, so remembering failures keeps the result and turns the
// exponential retry of patterns with many stars into polynomial work.
struct WildcardMemo {
  // Row stride of the table: the pattern length plus one, so the offset of the terminator has a
  // column.
  size_t columns;
  std::vector<bool> failed;
};

// text0 and pattern0 stay fixed at the starts and are used only to turn positions into table keys.
bool WildcardMatch(const char* text0, const char* text, const char* pattern0, const char* pattern,
                   WildcardMemo* memo) {
  for (;; ++pattern) {
    char c = *pattern;
    // The end of the pattern matches only the end of the text.
    if (c == '\0') return *text == '\0';
    if (c == '?') {
      if (*text == '\0') return false;
      ++text;
      continue;
    }
    if (c == '*') {
      for (;;) {
        if (pattern[1] != '\0' && *text == '\0') return false;
        // A literal star in the text is taken by the pattern's star as one plain character.
        if (*text == '*') {
          ++text;
          break;
        }
        // The key is row (text offset) times columns plus column (pattern offset after the star);
        // with columns 4, text offset 2 and pattern offset 3, the key is 11.
        size_t key = memo ? static_cast<size_t>(text - text0) * memo->columns +
                                static_cast<size_t>(pattern + 1 - pattern0)
                          : 0;
        if (!memo || !memo->failed[key]) {
          if (WildcardMatch(text0, text, pattern0, pattern + 1, memo)) return true;
          if (memo) memo->failed[key] = true;
        }
        // Each retry lets the star take one more character; after the rest has been tried against
        // the empty tail, the star gives up.
        if (*text == '\0') return false;
        ++text;
      }
      continue;
    }
    if (c != *text) return false;
    ++text;
  }
}

}  // namespace

bool hv_str_wildcard_match(const char* text, const char* pattern) {
  if (!text || !pattern) return false;
  size_t plen = strlen(pattern);
  // With fewer than two stars there is no nested retry, so no table is allocated.
  if (std::count(pattern, pattern + plen, '*') < 2) {
    return WildcardMatch(text, text, pattern, pattern, nullptr);
  }
  WildcardMemo memo{plen + 1, {}};
  // One flag per pair of positions: a 10-character text and a 5-character pattern give 11 * 6 = 66
  // flags.
  memo.failed.assign((strlen(text) + 1) * memo.columns, false);
  return WildcardMatch(text, text, pattern, pattern, &memo);
}

uint32_t hv_str_elf_hash(const char* text) {
  uint32_t h = 0;
  if (!text) return 0;
  for (; *text; ++text) {
    // Each byte is shifted in; the top nibble is folded into bits 4..7 and then cleared, so h
    // stays below 2^28.
    h = (h << 4) + static_cast<unsigned char>(*text);
    uint32_t g = h & 0xF0000000u;
    if (g) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

char* hv_itoa(int64_t value, char* out, int base) {
  // 65 bytes hold the 64 binary digits of a 64-bit value plus the terminator; base 10 needs at
  // most a sign, 20 digits and a terminator.
  static thread_local char local[65];
  if (!out) out = local;
  if (base < 2 || base > 36) base = 10;
  // Base 10 writes a sign and the magnitude (taken unsigned, so the most negative value has
  // one too); other bases write the two's complement bits, which always fit in 64 digits.
  bool minus = value < 0 && base == 10;
  // For example, -5 in base 10 gives "-5", while in base 16 its bits give "FFFFFFFFFFFFFFFB".
  uint64_t mag = minus ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char digits[64];
  int n = 0;
  // The do-while writes one digit for 0, giving "0"; digits are gathered least significant first
  // and reversed below.
  do {
    digits[n++] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[mag % static_cast<unsigned>(base)];
    mag /= static_cast<unsigned>(base);
  } while (mag > 0);
  int pos = 0;
  if (minus) out[pos++] = '-';
  while (n > 0) out[pos++] = digits[--n];
  out[pos] = '\0';
  return out;
}

std::string& hv_string_format(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The copy is needed because args cannot be reused after the measuring vsnprintf has consumed
  // it.
  va_copy(again, args);
  int needed = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // A format error (negative) and an empty result both leave out empty.
  if (needed <= 0) {
    out.clear();
  } else {
    // One extra byte for the terminator that vsnprintf writes; out receives only the needed bytes.
    std::vector<char> tmp(static_cast<size_t>(needed) + 1);
    vsnprintf(tmp.data(), tmp.size(), format, again);
    out.assign(tmp.data(), static_cast<size_t>(needed));
  }
  va_end(again);
  return out;
}

void hv_string_replace(const char* search, const char* replacement, std::string& text,
                       bool rescan) {
  // An empty search would match at every position.
  if (!search || !*search) return;
  if (!replacement) replacement = "";
  size_t slen = strlen(search);
  size_t rlen = strlen(replacement);
  // A rescan would find the searched text inside every replacement again and never end; such a
  // pair gets a single pass instead. Any other pair ends: each rescan match eats original text.
  if (rescan && strstr(replacement, search) == nullptr) {
    size_t pos = 0;
    // The search resumes where the replacement begins, so a match formed with the following text
    // is replaced too: search "ab", replacement "a" turns "abb" into "a", where a single pass
    // gives "ab".
    while ((pos = text.find(search, pos, slen)) != std::string::npos) {
      text.replace(pos, slen, replacement, rlen);
    }
    return;
  }
  size_t pos = text.find(search, 0, slen);
  if (pos == std::string::npos) return;
  // A single pass builds into a new string, so inserted replacements are never searched.
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  while (pos != std::string::npos) {
    out.append(text, from, pos - from);
    out.append(replacement, rlen);
    from = pos + slen;
    pos = text.find(search, from, slen);
  }
  out.append(text, from, std::string::npos);
  text.swap(out);
}

void hv_str_unescape_hex(std::string& text, std::string* out) {
  // This early return leaves *out untouched as well.
  if (text.find("\\x") == std::string::npos && text.find("\\X") == std::string::npos) return;
  std::string result;
  result.reserve(text.size());
  size_t start = 0;
  bool first = true;
  // The text is split at backslashes; each piece after the first began right after one, and the
  // last piece runs to the end of the text.
  while (start <= text.size()) {
    size_t end = text.find('\\', start);
    if (end == std::string::npos) end = text.size();
    std::string_view piece(text.data() + start, end - start);
    if (first) {
      result.append(piece);
      first = false;
    } else if (!piece.empty()) {
      // For example, the piece "x41z" becomes 'A' followed by "z"; pieces shorter than three
      // characters keep their backslash.
      if (piece.size() > 2 && (piece[0] == 'x' || piece[0] == 'X') && IsHexDigit(piece[1]) &&
          IsHexDigit(piece[2])) {
        result += static_cast<char>(HexValue(piece[1]) * 16 + HexValue(piece[2]));
        result.append(piece.substr(3));
      } else {
        result += '\\';
        result.append(piece);
      }
    }
    start = end + 1;
  }
  if (out) {
    out->swap(result);
  } else {
    text.swap(result);
  }
}

void hv_str_pad_block(std::string& text, size_t block_size) {
  // Block sizes up to 256 keep the count between 1 and 255, so it fits in one byte.
  if (block_size < 2 || block_size > 256) return;
  // For example, length 5 and block 8 give 3, so three bytes of value 3 are appended; length 8
  // gives 8, and nothing is added.
  size_t count = block_size - text.size() % block_size;
  // A full block of padding could not be told apart on unpadding (its count is not below the
  // block size), so a text that already fills its blocks stays as it is.
  if (count >= block_size) return;
  text.append(count, static_cast<char>(count));
}

void hv_str_unpad_block(std::string& text, size_t block_size) {
  if (text.empty()) return;
  size_t count = static_cast<unsigned char>(text.back());
  // The tail is cut only when the last byte is between 1 and block_size - 1 and no larger than the
  // text.
  if (count != 0 && count < block_size && count <= text.size()) text.erase(text.size() - count);
}
