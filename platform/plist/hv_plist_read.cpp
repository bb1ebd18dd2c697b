// Reading plist documents with expat. Only the document's own elements are read: no DTD is
// loaded, and any entity declaration stops the parse, so that nested entities cannot expand.
#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/plist/hv_plist.h"

namespace {

// What an open element is: the plist root, a container being filled, or a leaf whose text is
// collected until it closes.
enum class Kind { kPlist, kArray, kDict, kLeaf };

// One open element on the reader's stack; OnStart pushes it, and OnEnd pops it and hands its value
// to the frame below.
struct Frame {
  Kind kind;
  std::string tag;
  HVPlistValue value;              // the array or dict being filled
  std::string text;                // a leaf's character data
  std::optional<std::string> key;  // a dict's key waiting for its value
  bool has_root = false;           // the plist element holds its one value
};

// State shared by all expat callbacks through the user data pointer: the open frames, the single
// top-level value once read, and the first failure.
struct Reader {
  XML_Parser parser = nullptr;
  std::vector<Frame> stack;
  std::optional<HVPlistValue> root;
  std::string error;

  // Keeps only the first reason, since later callbacks can fail too, and stops expat without
  // resuming, so XML_Parse returns an error status.
  void Fail(const std::string& why) {
    if (error.empty()) error = why;
    XML_StopParser(parser, XML_FALSE);
  }
};

bool IsLeaf(const std::string& tag) {
  return tag == "key" || tag == "string" || tag == "integer" || tag == "real" || tag == "date" ||
         tag == "data" || tag == "true" || tag == "false";
}

// Only the four XML white-space characters count; an empty text is blank.
bool IsBlank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// Accepts surrounding white space, an optional sign and decimal or 0x hex digits; e.g. " -0x10 "
// gives -16, while "12abc", an empty text or an out-of-range value give none.
std::optional<int64_t> ParseInteger(const std::string& text) {
  std::string t = text;
  while (!t.empty() && IsBlank(std::string_view(&t.back(), 1))) t.pop_back();
  size_t start = 0;
  while (start < t.size() && IsBlank(std::string_view(&t[start], 1))) ++start;
  t = t.substr(start);
  if (t.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const bool negative = t[0] == '-';
  const size_t digits = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  const bool hex = t.compare(digits, 2, "0x") == 0 || t.compare(digits, 2, "0X") == 0;
  long long value = 0;
  if (hex) {
    const unsigned long long magnitude = strtoull(t.c_str() + digits + 2, &end, 16);
    // The hex magnitude is limited to INT64_MAX so its negation fits; anything larger is refused.
    if (errno != 0 || magnitude > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
    // No hex digit after the prefix, as in "0x", is refused.
    if (end == t.c_str() + digits + 2) return std::nullopt;
    value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  } else {
    value = strtoll(t.c_str(), &end, 10);
    // strtoll sets ERANGE for values outside the 64-bit range.
    if (errno != 0 || end == t.c_str()) return std::nullopt;
  }
  // Anything left after the digits, such as a fraction, is refused.
  if (*end != '\0') return std::nullopt;
  return static_cast<int64_t>(value);
}

// Whatever strtod accepts, with blanks around it; other trailing text refuses the value.
std::optional<double> ParseReal(const std::string& text) {
  if (text.empty() || IsBlank(text)) return std::nullopt;
  char* end = nullptr;
  const double value = strtod(text.c_str(), &end);
  while (*end != '\0' && IsBlank(std::string_view(end, 1))) ++end;
  if (*end != '\0') return std::nullopt;
  return value;
}

// "yyyy-mm-ddThh:mm:ssZ", UTC.
std::optional<int64_t> ParseDate(const std::string& text) {
  struct tm tm = {};
  int y, mo, d, h, mi, s;
  char tail = 0;
  // The text must have exactly 20 characters in the shape yyyy-mm-ddThh:mm:ssZ: %c must read the
  // final Z, and the size check refuses trailing text and fields with fewer digits.
  if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 7 ||
      tail != 'Z' || text.size() != 20) {
    return std::nullopt;
  }
  // Range checks per field; a seconds value of 60 is allowed for a leap second.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC and normalizes overflow, so second 60 becomes the next minute.
  return static_cast<int64_t>(timegm(&tm));
}

int Base64Digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with white space anywhere and optional padding.
std::optional<std::string> DecodeBase64(const std::string& text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  bool padded = false;
  for (unsigned char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '=') {
      padded = true;
      continue;
    }
    const int digit = Base64Digit(c);
    // A digit after any '=' is refused, so padding may only end the text; the number of '=' is not
    // checked.
    if (digit < 0 || padded) return std::nullopt;
    // Each digit adds 6 bits; four digits fill 24 bits, written as three bytes from the top.
    bits = (bits << 6) | static_cast<uint32_t>(digit);
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  // Leftover digits: one gives only 6 bits, too few for a byte, and is refused; two give 12 bits
  // whose top 8 form one byte; three give 18 bits and two bytes, the low 2 bits dropped.
  if (count == 1) return std::nullopt;
  if (count == 2) out.push_back(static_cast<char>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  return out;
}

// Converts a closed leaf other than key; string text is kept exactly, blanks included, while
// integer and real tolerate surrounding blanks.
std::optional<HVPlistValue> LeafValue(const Frame& f) {
  if (f.tag == "string") return HVPlistValue(f.text);
  if (f.tag == "true") return HVPlistValue(true);
  if (f.tag == "false") return HVPlistValue(false);
  if (f.tag == "integer") {
    if (auto v = ParseInteger(f.text)) return HVPlistValue(*v);
  } else if (f.tag == "real") {
    if (auto v = ParseReal(f.text)) return HVPlistValue(*v);
  } else if (f.tag == "date") {
    if (auto v = ParseDate(f.text)) return HVPlistValue(HVPlistValue::Date{*v});
  } else if (f.tag == "data") {
    if (auto v = DecodeBase64(f.text)) return HVPlistValue(HVPlistValue::Data{std::move(*v)});
  }
  // A malformed number, date or data ends here, and OnEnd then fails the parse.
  return std::nullopt;
}

// Hands a finished value to the frame that holds it.
void Attach(Reader& r, HVPlistValue value) {
  // The parent is the new stack top, since OnEnd pops the finished frame first.
  Frame& parent = r.stack.back();
  switch (parent.kind) {
    case Kind::kPlist:
      // The plist element takes exactly one value.
      if (parent.has_root) return r.Fail("more than one value in <plist>");
      parent.has_root = true;
      r.root = std::move(value);
      return;
    case Kind::kArray:
      parent.value.get<HVPlistValue::Array>()->push_back(std::move(value));
      return;
    case Kind::kDict:
      // A repeated key replaces the earlier value, as the map keeps one entry per key; the key is
      // cleared so the next value needs a new one.
      if (!parent.key) return r.Fail("a dict value without its key");
      (*parent.value.get<HVPlistValue::Dict>())[*parent.key] = std::move(value);
      parent.key.reset();
      return;
    case Kind::kLeaf:
      return r.Fail("a value inside a leaf element");
  }
}

// Pushes a frame for each accepted element, ignoring attributes; the order rules are checked here
// so OnEnd can rely on them, e.g. that a key's parent is a dict.
void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char**) {
  Reader& r = *static_cast<Reader*>(data);
  const std::string tag = name;
  // Checked before pushing, so at most kHVPlistMaxDepth frames, the plist frame included, are ever
  // open.
  if (r.stack.size() >= static_cast<size_t>(kHVPlistMaxDepth)) {
    return r.Fail("nested too deep");
  }
  if (r.stack.empty()) {
    if (tag != "plist") return r.Fail("the root element is not <plist>");
    r.stack.push_back(Frame{Kind::kPlist, tag, {}, {}, {}, false});
    return;
  }
  const Frame& parent = r.stack.back();
  if (parent.kind == Kind::kLeaf) return r.Fail("an element inside <" + parent.tag + ">");
  // In a dict, elements alternate key and value: a key only when none waits, a value only after a
  // key.
  if (tag == "key") {
    if (parent.kind != Kind::kDict || parent.key) return r.Fail("a misplaced <key>");
  } else if (parent.kind == Kind::kDict && !parent.key) {
    return r.Fail("a dict value without its key");
  }
  if (tag == "array") {
    r.stack.push_back(Frame{Kind::kArray, tag, HVPlistValue(HVPlistValue::Array()), {}, {}, false});
  } else if (tag == "dict") {
    r.stack.push_back(Frame{Kind::kDict, tag, HVPlistValue(HVPlistValue::Dict()), {}, {}, false});
  } else if (IsLeaf(tag)) {
    r.stack.push_back(Frame{Kind::kLeaf, tag, {}, {}, {}, false});
  } else {
    r.Fail("an unknown element <" + tag + ">");
  }
}

// Pops the finished frame and passes its value up; a key's text becomes the parent dict's pending
// key instead.
void XMLCALL OnEnd(void* data, const XML_Char*) {
  Reader& r = *static_cast<Reader*>(data);
  if (r.stack.empty()) return;
  Frame done = std::move(r.stack.back());
  r.stack.pop_back();
  switch (done.kind) {
    case Kind::kPlist:
      // A plist element with no value fails.
      if (!done.has_root) r.Fail("an empty <plist>");
      return;
    case Kind::kDict:
      // A dict closed while a key still waits for its value fails.
      if (done.key) return r.Fail("a key without its value");
      return Attach(r, std::move(done.value));
    case Kind::kArray:
      return Attach(r, std::move(done.value));
    case Kind::kLeaf:
      break;
  }
  if (done.tag == "key") {
    r.stack.back().key = std::move(done.text);
    return;
  }
  std::optional<HVPlistValue> value = LeafValue(done);
  if (!value) return r.Fail("a malformed <" + done.tag + ">");
  Attach(r, std::move(*value));
}

// Expat may split one element's text over several calls, so leaf text is appended.
void XMLCALL OnText(void* data, const XML_Char* text, int len) {
  Reader& r = *static_cast<Reader*>(data);
  const std::string_view piece(text, static_cast<size_t>(len));
  if (r.stack.empty()) return;
  Frame& top = r.stack.back();
  if (top.kind == Kind::kLeaf) {
    // true and false are empty elements; only white space may appear in them.
    if (top.tag == "true" || top.tag == "false") {
      if (!IsBlank(piece)) r.Fail("text inside <" + top.tag + ">");
      return;
    }
    top.text.append(piece);
    return;
  }
  // Text in plist, array or dict is allowed only as white space for layout.
  if (!IsBlank(piece)) r.Fail("text between elements");
}

// Any entity declaration fails the parse, whether or not the entity is used.
void XMLCALL OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<Reader*>(data)->Fail("the document declares an entity");
}

// Called for references expat does not expand, such as to entities it never saw declared; these
// fail too.
void XMLCALL OnSkippedEntity(void* data, const XML_Char*, int) {
  static_cast<Reader*>(data)->Fail("an undeclared entity");
}

}  // namespace

// Sets up one expat parser with the callbacks above, parses the whole text in one call, and
// answers the root only when neither a callback nor expat reported an error.
std::optional<HVPlistValue> hv_plist_parse(std::string_view xml, std::string* error) {
  auto refuse = [error](const std::string& why) -> std::optional<HVPlistValue> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  // Checked before parsing; it also keeps the length within the int that XML_Parse takes.
  if (xml.size() > kHVPlistMaxBytes) return refuse("longer than 1 MiB");
  Reader r;
  r.parser = XML_ParserCreate(nullptr);
  if (r.parser == nullptr) return refuse("out of memory");
  XML_SetUserData(r.parser, &r);
  XML_SetElementHandler(r.parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(r.parser, OnText);
  XML_SetEntityDeclHandler(r.parser, OnEntityDecl);
  XML_SetSkippedEntityHandler(r.parser, OnSkippedEntity);
  // Parameter entities and the external DTD subset are never read.
  XML_SetParamEntityParsing(r.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  const XML_Status status = XML_Parse(r.parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  // Expat's own message is used only when no callback gave a reason, e.g. for text that is not
  // well-formed XML.
  if (status != XML_STATUS_OK && r.error.empty()) {
    r.error = XML_ErrorString(XML_GetErrorCode(r.parser));
  }
  XML_ParserFree(r.parser);
  if (!r.error.empty()) return refuse(r.error);
  if (!r.root) return refuse("no value");
  // Cleared on success so a caller reusing the string sees no earlier reason.
  if (error != nullptr) error->clear();
  return r.root;
}

// Opens and checks the file itself, reads at most kHVPlistMaxBytes from that descriptor, then
// parses the text.
std::optional<HVPlistValue> hv_plist_read_file(const std::string& path, std::string* error) {
  auto refuse = [error](const std::string& why) -> std::optional<HVPlistValue> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  // O_NOFOLLOW fails on a symbolic link; O_NONBLOCK keeps open from waiting on a FIFO, which the
  // check below then rejects.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return refuse(strerror(errno));
  struct stat st;
  std::string text;
  // If fstat fails, ok stays false, the read loop is skipped and its errno is reported.
  bool ok = fstat(fd, &st) == 0;
  // Checked on the open descriptor, so the file read is the file checked; its owner must be the
  // effective user.
  if (ok && (!S_ISREG(st.st_mode) || st.st_uid != geteuid())) {
    close(fd);
    return refuse("not a regular file of this user");
  }
  // The fstat size refuses a large file early; the read loop checks again because the file may
  // grow meanwhile.
  if (ok && st.st_size > static_cast<off_t>(kHVPlistMaxBytes)) {
    close(fd);
    return refuse("longer than 1 MiB");
  }
  char buf[16384];
  while (ok) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    // A read interrupted by a signal is repeated; a result of 0 is the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kHVPlistMaxBytes) {
      close(fd);
      return refuse("longer than 1 MiB");
    }
  }
  close(fd);
  if (!ok) return refuse(strerror(errno));
  return hv_plist_parse(text, error);
}
