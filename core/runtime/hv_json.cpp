/*
 * Reads JSON text into HVJSON values and writes HVJSON values back as text. A Parser holds a view
 * of the input, a read position and the first error it met. ParseValue looks at the next non-blank
 * character and hands off to the readers for objects, arrays, strings, numbers and literals, which
 * call back into ParseValue with a depth count. After the first error, later failures keep its
 * message, and Parse then sets the output to null. DumpValue walks a value recursively, using
 * DumpString for escaping and to_chars for numbers; the public functions at the end wrap the two
 * halves.
 */
#include "core/runtime/hv_json.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Text form of JSON values. Both directions follow json11 exactly, since peers see the text:
// request bodies, kept authentication texts and replies must come out byte for byte the same.

namespace {

constexpr int kMaxDepth = 200;
// Integer tokens of at most this many characters (sign included) stay integers.
constexpr size_t kMaxIntChars = 9;

// Describes one character for error messages. Characters from 0x20 to 0x7f come out quoted with
// their code, for example 'x' gives "'x' (120)"; others come out as the code alone. The code is
// printed from c itself, so where char is signed a byte above 0x7f shows as negative.
std::string Esc(char c) {
  char buf[16];
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u <= 0x7f) {
    snprintf(buf, sizeof buf, "'%c' (%d)", c, c);
  } else {
    snprintf(buf, sizeof buf, "(%d)", c);
  }
  return buf;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Appends the code point as 1 to 4 UTF-8 bytes, choosing the count by range; for example 0xE9
// gives 0xC3 0xA9. A negative value appends nothing, so ParseString can flush its pending escape
// at any point without checking it first.
void EncodeUtf8(long pt, std::string& out) {
  if (pt < 0) return;
  if (pt < 0x80) {
    out += static_cast<char>(pt);
  } else if (pt < 0x800) {
    out += static_cast<char>((pt >> 6) | 0xC0);
    out += static_cast<char>((pt & 0x3F) | 0x80);
  } else if (pt < 0x10000) {
    out += static_cast<char>((pt >> 12) | 0xE0);
    out += static_cast<char>(((pt >> 6) & 0x3F) | 0x80);
    out += static_cast<char>((pt & 0x3F) | 0x80);
  } else {
    out += static_cast<char>((pt >> 18) | 0xF0);
    out += static_cast<char>(((pt >> 12) & 0x3F) | 0x80);
    out += static_cast<char>(((pt >> 6) & 0x3F) | 0x80);
    out += static_cast<char>((pt & 0x3F) | 0x80);
  }
}

class Parser {
 public:
  explicit Parser(std::string_view in) : s_(in) {}

  // The trailing check runs only when a value was read. Any error, from the value or from trailing
  // text such as "1 2", makes out null and moves the first message into error.
  bool Parse(HVJSON& out, std::string& error) {
    HVJSON result;
    if (ParseValue(result, 0)) {
      SkipBlanks();
      if (i_ != s_.size()) Fail("unexpected trailing " + Esc(s_[i_]));
    }
    if (failed_) {
      out = nullptr;
      error = std::move(err_);
      return false;
    }
    out = std::move(result);
    error.clear();
    return true;
  }

 private:
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  // Only the first message is kept, so errors raised while unwinding out of nested values do not
  // overwrite the real cause. It always returns false so callers can write return Fail(...).
  bool Fail(std::string msg) {
    if (!failed_) {
      failed_ = true;
      err_ = std::move(msg);
    }
    return false;
  }

  void SkipBlanks() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\r' || s_[i_] == '\n' || s_[i_] == '\t')) {
      ++i_;
    }
  }

  // The next character after blanks, consumed; 0 (and an error) at the end of the input.
  char NextToken() {
    SkipBlanks();
    if (i_ == s_.size()) {
      Fail("unexpected end of input");
      return '\0';
    }
    return s_[i_++];
  }

  // Every value counts its depth, scalars too (the top value is 0): one deeper than the limit
  // fails, so 201 nested empty arrays parse and 202 do not.
  bool ParseValue(HVJSON& out, int depth) {
    if (depth > kMaxDepth) return Fail("exceeded maximum nesting depth");
    char ch = NextToken();
    if (failed_) return false;
    // Steps back over the sign or first digit, because ParseNumber reads the whole token from its
    // start.
    if (ch == '-' || IsDigit(ch)) {
      --i_;
      return ParseNumber(out);
    }
    switch (ch) {
      case 't':
        return Expect("true", HVJSON(true), out);
      case 'f':
        return Expect("false", HVJSON(false), out);
      case 'n':
        return Expect("null", HVJSON(nullptr), out);
      case '"': {
        std::string text;
        if (!ParseString(text)) return false;
        out = std::move(text);
        return true;
      }
      case '{':
      case '[':
        return ch == '{' ? ParseObject(out, depth + 1) : ParseArray(out, depth + 1);
      default:
        return Fail("expected value, got " + Esc(ch));
    }
  }

  // NextToken has already consumed the first letter, so i_ steps back over it and the whole word
  // is compared. At the end of input the substring is short, so "nul" fails with "got nul".
  bool Expect(std::string_view word, HVJSON value, HVJSON& out) {
    --i_;
    if (s_.substr(i_, word.size()) == word) {
      i_ += word.size();
      out = std::move(value);
      return true;
    }
    return Fail("parse error: expected " + std::string(word) + ", got " +
                std::string(s_.substr(i_, word.size())));
  }

  // The depth passed in is already one deeper than the object's own, and each member value is
  // parsed at that depth. When the input ends, NextToken returns '\0' and records "unexpected end
  // of input"; the Fail in the loop then keeps that message.
  bool ParseObject(HVJSON& out, int depth) {
    out = HVJSON::object();
    auto* obj = out.get_ptr<HVJSONObject*>();
    char ch = NextToken();
    if (ch == '}') return true;
    std::string key;
    for (;;) {
      if (ch != '"') return Fail("expected '\"' in object, got " + Esc(ch));
      key.clear();
      if (!ParseString(key)) return false;
      ch = NextToken();
      if (ch != ':') return Fail("expected ':' in object, got " + Esc(ch));
      // A later duplicate key replaces the earlier value.
      HVJSON& slot = (*obj)[key];
      // Resetting the slot drops an earlier value for a duplicate key before the new one is parsed
      // into it.
      slot = nullptr;
      if (!ParseValue(slot, depth)) return false;
      ch = NextToken();
      if (ch == '}') return true;
      if (ch != ',') return Fail("expected ',' in object, got " + Esc(ch));
      ch = NextToken();
    }
  }

  // The failed_ check at the top of the loop catches an input that ends after '[' or ','. Each
  // item's first character was consumed by NextToken, so --i_ steps back over it for ParseValue to
  // read again. The token after ',' is not checked, so "[1,]" fails with "expected value, got ']'
  // (93)".
  bool ParseArray(HVJSON& out, int depth) {
    out = HVJSON::array();
    auto* arr = out.get_ptr<HVJSONArray*>();
    char ch = NextToken();
    if (ch == ']') return true;
    for (;;) {
      if (failed_) return false;
      --i_;
      arr->emplace_back();
      if (!ParseValue(arr->back(), depth)) return false;
      ch = NextToken();
      if (ch == ']') return true;
      if (ch != ',') return Fail("expected ',' in list, got " + Esc(ch));
      NextToken();
    }
  }

  bool ParseString(std::string& out) {
    long last_escaped = -1;  // a lead surrogate waits here for its trail
    for (;;) {
      size_t run = i_;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' &&
             static_cast<unsigned char>(s_[run]) >= 0x20) {
        ++run;
      }
      if (run > i_) {
        EncodeUtf8(last_escaped, out);
        last_escaped = -1;
        out.append(s_.data() + i_, run - i_);  // bytes are kept as they are, valid UTF-8 or not
        i_ = run;
      }
      if (i_ == s_.size()) return Fail("unexpected end of input in string");
      char ch = s_[i_++];
      if (ch == '"') {
        EncodeUtf8(last_escaped, out);
        return true;
      }
      if (ch != '\\') return Fail("unescaped " + Esc(ch) + " in string");
      if (i_ == s_.size()) return Fail("unexpected end of input in string");
      ch = s_[i_++];
      if (ch == 'u') {
        std::string_view esc = s_.substr(i_, 4);
        if (esc.size() < 4) return Fail("bad \\u escape: " + std::string(esc));
        long cp = 0;
        for (char h : esc) {
          if (!IsHex(h)) return Fail("bad \\u escape: " + std::string(esc));
          // OR-ing with 0x20 lowercases 'A'..'F', so one formula covers both cases; for example
          // 'B' becomes 'b', which gives 11.
          cp = cp * 16 + (IsDigit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        if (last_escaped >= 0xD800 && last_escaped <= 0xDBFF && cp >= 0xDC00 && cp <= 0xDFFF) {
          EncodeUtf8((((last_escaped - 0xD800) << 10) | (cp - 0xDC00)) + 0x10000, out);
          last_escaped = -1;
        } else {
          EncodeUtf8(last_escaped, out);
          last_escaped = cp;
        }
        // The four hex digits were only viewed, so they are consumed here.
        i_ += 4;
        continue;
      }
      EncodeUtf8(last_escaped, out);
      last_escaped = -1;
      switch (ch) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case '"':
        case '\\':
        case '/':
          out += ch;
          break;
        default:
          return Fail("invalid escape character " + Esc(ch));
      }
    }
  }

  // Checks the JSON number grammar: an optional '-', then either a single 0 or digits starting at
  // 1 to 9, then an optional fraction and an optional exponent. Only a short token with no
  // fraction and no exponent becomes an integer. For example, "-12345678" (9 characters) stays an
  // exact integer, while "1234567890" (10 characters) goes through strtod and is stored as a
  // double.
  bool ParseNumber(HVJSON& out) {
    size_t start = i_;
    if (Peek() == '-') ++i_;
    if (Peek() == '0') {
      ++i_;
      if (IsDigit(Peek())) return Fail("leading 0s not permitted in numbers");
    } else if (Peek() >= '1' && Peek() <= '9') {
      while (IsDigit(Peek())) ++i_;
    } else {
      return Fail("invalid " + Esc(Peek()) + " in number");
    }
    if (Peek() != '.' && Peek() != 'e' && Peek() != 'E' && i_ - start <= kMaxIntChars) {
      int64_t v = 0;
      bool negative = s_[start] == '-';
      for (size_t k = start + (negative ? 1 : 0); k < i_; ++k) v = v * 10 + (s_[k] - '0');
      out = negative ? -v : v;
      return true;
    }
    if (Peek() == '.') {
      ++i_;
      if (!IsDigit(Peek())) return Fail("at least one digit required in fractional part");
      while (IsDigit(Peek())) ++i_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++i_;
      if (Peek() == '+' || Peek() == '-') ++i_;
      if (!IsDigit(Peek())) return Fail("at least one digit required in exponent");
      while (IsDigit(Peek())) ++i_;
    }
    std::string_view token = s_.substr(start, i_ - start);
    double d;
    char small[64];
    // The token is copied into a stack buffer to get the terminating zero strtod_l needs; tokens
    // of 64 characters or more use a temporary string instead.
    if (token.size() < sizeof small) {
      memcpy(small, token.data(), token.size());
      small[token.size()] = '\0';
      d = hv_json_strtod_c(small);
    } else {
      d = hv_json_strtod_c(std::string(token).c_str());
    }
    // A number beyond the double range could only be written back as null, so it reads as null
    // here: what is read is then what is written.
    if (std::isfinite(d)) {
      out = d;
    } else {
      out = nullptr;
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  bool failed_ = false;
  std::string err_;
};

// Bytes are copied in bulk from `from`. Only control bytes, '"', '\\' and the byte 0xE2 stop the
// scan. Other bytes of 0x80 and above go through untouched.
void DumpString(std::string_view s, std::string& out) {
  out += '"';
  const char* p = s.data();
  size_t n = s.size();
  size_t from = 0;
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != 0xE2) continue;
    const char* rep;
    size_t skip = 1;
    char ubuf[8];
    switch (c) {
      case '"':
        rep = "\\\"";
        break;
      case '\\':
        rep = "\\\\";
        break;
      case '\b':
        rep = "\\b";
        break;
      case '\f':
        rep = "\\f";
        break;
      case '\n':
        rep = "\\n";
        break;
      case '\r':
        rep = "\\r";
        break;
      case '\t':
        rep = "\\t";
        break;
      case 0xE2:
        // U+2028 and U+2029 end lines in JavaScript; they travel escaped.
        if (i + 2 < n && static_cast<unsigned char>(p[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(p[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(p[i + 2]) == 0xA9)) {
          rep = static_cast<unsigned char>(p[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          skip = 3;
          break;
        }
        // A 0xE2 that does not begin one of those two sequences stays in the current run, since
        // `from` is not moved.
        continue;
      default:
        snprintf(ubuf, sizeof ubuf, "\\u%04x", c);
        rep = ubuf;
        break;
    }
    out.append(p + from, i - from);
    out += rep;
    // skip is 3 for the line separators, so the loop moves past the whole sequence.
    i += skip - 1;
    from = i + 1;
  }
  out.append(p + from, n - from);
  out += '"';
}

template <typename T>
void DumpInteger(T v, std::string& out) {
  // 24 characters hold any 64-bit value: at most 20 digits plus a sign.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void DumpValue(const HVJSON& v, std::string& out) {
  switch (v.type()) {
    case HVJSON::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : *v.get_ptr<const HVJSONObject*>()) {
        if (!first) out += ", ";
        first = false;
        DumpString(key, out);
        out += ": ";
        DumpValue(member, out);
      }
      out += '}';
      return;
    }
    case HVJSON::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : *v.get_ptr<const HVJSONArray*>()) {
        if (!first) out += ", ";
        first = false;
        DumpValue(item, out);
      }
      out += ']';
      return;
    }
    case HVJSON::value_t::string:
      DumpString(*v.get_ptr<const HVJSON::string_t*>(), out);
      return;
    case HVJSON::value_t::boolean:
      out += *v.get_ptr<const HVJSON::boolean_t*>() ? "true" : "false";
      return;
    case HVJSON::value_t::number_integer:
      DumpInteger(*v.get_ptr<const HVJSON::number_integer_t*>(), out);
      return;
    case HVJSON::value_t::number_unsigned:
      DumpInteger(*v.get_ptr<const HVJSON::number_unsigned_t*>(), out);
      return;
    case HVJSON::value_t::number_float: {
      double d = *v.get_ptr<const HVJSON::number_float_t*>();
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      // Same text as printf("%.17g") in the C locale.
      char buf[40];
      // Non-finite values were already written as null above, which matches the parser reading
      // out-of-range numbers as null.
      auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 17);
      out.append(buf, res.ptr);
      return;
    }
    default:  // null, and the library's binary and discarded kinds, which we never make
      out += "null";
      return;
  }
}

}  // namespace

HVJSON& hv_json_parse(HVJSON& out, const char* text, std::string& error, int strategy) {
  (void)strategy;  // standard JSON is the only strategy in use
  if (!text) {
    out = nullptr;
    error = "null input";
    return out;
  }
  // The result is not checked: out and error are already set either way.
  hv_json_parse_text(out, text, error);
  return out;
}

bool hv_json_parse_text(HVJSON& out, std::string_view text, std::string& error) {
  return Parser(text).Parse(out, error);
}

std::string hv_json_dump(const HVJSON& value) {
  std::string out;
  DumpValue(value, out);
  return out;
}

void hv_json_dump(const HVJSON& value, std::string& out) {
  DumpValue(value, out);
}

double hv_json_strtod_c(const char* text) {
  // The C locale is created once, on the first call, and reused, so '.' is always the decimal
  // point even after the program calls setlocale.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(text, nullptr, c_locale);
}
