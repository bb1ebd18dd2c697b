// Writing plist documents, and the JSON forms of their values.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/plist/hv_plist.h"

namespace {

// Turns a plist value tree into XML plist text, writes that text to a file by replacing it whole,
// and converts values to and from a JSON form. Write recurses through the tree and appends
// tab-indented elements to one growing string after the fixed header. A string or key holding a
// forbidden control character fails the whole serialization. hv_plist_write_file writes the text
// to a temporary file beside the target, syncs it, and renames it over the path. The JSON
// conversions map dates to their seconds and data to its byte string, and drop JSON nulls on the
// way back.
constexpr const char* kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// Escapes the text for element content; false when it holds a character XML 1.0 forbids.
bool Escape(const std::string& text, std::string& out) {
  for (unsigned char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // A bare carriage return would come back as a line feed.
      case '\r':
        out += "&#13;";
        break;
      default:
        // Control characters below 0x20, other than tab and line feed, cannot appear in XML 1.0
        // even as references, so the caller abandons its output. Bytes 0x80 and above pass through
        // unchanged.
        if (c < 0x20 && c != '\t' && c != '\n') return false;
        out.push_back(static_cast<char>(c));
    }
  }
  return true;
}

std::string EncodeBase64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each full group of three bytes packs into 24 bits, which split into four 6-bit digits. For
  // example, the bytes 00 00 01 give v=1 and the digits "AAAB".
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
  }
  // One or two leftover bytes give two or three digits, padded with '=' to four. For example, the
  // bytes 00 01 give v=0x100, whose digits are 0, 0 and 4, so the output is "AAE=".
  if (bytes.size() - i == 1) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const uint32_t v =
        (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], '='};
  }
  return out;
}

std::string RealText(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a format argument, to_chars writes the shortest text that reads back as the same
  // double.
  const auto r = std::to_chars(buf, buf + sizeof(buf), v);
  std::string text(buf, r.ptr);
  // Keep it a real for readers that look at the form.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string DateText(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm = {};
  gmtime_r(&t, &tm);
  // The year always has four digits (strftime's %Y writes 623 for the year 623), so the
  // reader's fixed form takes back every date it gave.
  char buf[48];
  // tm_year counts from 1900 and tm_mon from 0, so both are shifted back. For example, 0 seconds
  // gives 1970-01-01T00:00:00Z.
  snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool Write(const HVPlistValue& value, int depth, std::string& out) {
  // depth is the nesting level, one tab for each level. The indent goes before every opening tag
  // and before the closing tag of a non-empty array or dict.
  const std::string indent(static_cast<size_t>(depth), '\t');
  out += indent;
  switch (value.type()) {
    case HVPlistValue::Type::kString:
      out += "<string>";
      // On failure, out already holds part of the element; hv_plist_serialize then drops the whole
      // string.
      if (!Escape(*value.get<std::string>(), out)) return false;
      out += "</string>\n";
      return true;
    case HVPlistValue::Type::kInteger:
      out += "<integer>" + std::to_string(*value.get<int64_t>()) + "</integer>\n";
      return true;
    case HVPlistValue::Type::kReal:
      out += "<real>" + RealText(*value.get<double>()) + "</real>\n";
      return true;
    case HVPlistValue::Type::kBool:
      out += *value.get<bool>() ? "<true/>\n" : "<false/>\n";
      return true;
    case HVPlistValue::Type::kDate:
      out += "<date>" + DateText(value.get<HVPlistValue::Date>()->seconds) + "</date>\n";
      return true;
    case HVPlistValue::Type::kData:
      out += "<data>" + EncodeBase64(value.get<HVPlistValue::Data>()->bytes) + "</data>\n";
      return true;
    case HVPlistValue::Type::kArray: {
      const auto& array = *value.get<HVPlistValue::Array>();
      if (array.empty()) {
        out += "<array/>\n";
        return true;
      }
      out += "<array>\n";
      for (const HVPlistValue& item : array) {
        if (!Write(item, depth + 1, out)) return false;
      }
      out += indent + "</array>\n";
      return true;
    }
    case HVPlistValue::Type::kDict: {
      const auto& dict = *value.get<HVPlistValue::Dict>();
      if (dict.empty()) {
        out += "<dict/>\n";
        return true;
      }
      out += "<dict>\n";
      // A key sits one tab deeper than its dict, at the same depth as its value. Entries are
      // written in the Dict's own iteration order.
      for (const auto& [key, item] : dict) {
        out += indent + "\t<key>";
        if (!Escape(key, out)) return false;
        out += "</key>\n";
        if (!Write(item, depth + 1, out)) return false;
      }
      out += indent + "</dict>\n";
      return true;
    }
  }
  // Reached only for a type that the switch does not list, which counts as a failure.
  return false;
}

}  // namespace

std::optional<std::string> hv_plist_serialize(const HVPlistValue& value) {
  std::string out = kHeader;
  if (!Write(value, 0, out)) return std::nullopt;
  out += "</plist>\n";
  return out;
}

bool hv_plist_write_file(const std::string& path, const HVPlistValue& value) {
  const std::optional<std::string> text = hv_plist_serialize(value);
  if (!text) return false;
  // The temporary file lives in the target's directory, so the rename stays on one file system.
  std::string temp = path + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);  // 0600
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  // write may take fewer bytes than asked, so the loop resumes at done. An interrupted call is
  // retried, and a zero or negative return stops the loop.
  while (ok && done < text->size()) {
    const ssize_t n = write(fd, text->data() + done, text->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  // The data reaches the disk before the name points at it. close runs even after a failure, so
  // the descriptor is released either way.
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
  // On any failure the temporary file is removed, and whatever file is at path stays as it was.
  unlink(temp.c_str());
  return false;
}

HVJSON hv_plist_to_json(const HVPlistValue& value) {
  switch (value.type()) {
    case HVPlistValue::Type::kString:
      return *value.get<std::string>();
    case HVPlistValue::Type::kInteger:
      return *value.get<int64_t>();
    case HVPlistValue::Type::kReal:
      return *value.get<double>();
    case HVPlistValue::Type::kBool:
      return *value.get<bool>();
    case HVPlistValue::Type::kDate:
      // Dates become plain seconds and data its byte string, so hv_plist_from_json gives them back
      // as an integer and a string.
      return value.get<HVPlistValue::Date>()->seconds;
    case HVPlistValue::Type::kData:
      return value.get<HVPlistValue::Data>()->bytes;
    case HVPlistValue::Type::kArray: {
      HVJSONArray out;
      for (const HVPlistValue& item : *value.get<HVPlistValue::Array>()) {
        out.push_back(hv_plist_to_json(item));
      }
      return out;
    }
    case HVPlistValue::Type::kDict: {
      HVJSONObject out;
      for (const auto& [key, item] : *value.get<HVPlistValue::Dict>()) {
        out[key] = hv_plist_to_json(item);
      }
      return out;
    }
  }
  return HVJSON();
}

HVPlistValue hv_plist_from_json(const HVJSON& json) {
  if (json.is_string()) return HVPlistValue(json.get_ref<const std::string&>());
  if (json.is_boolean()) return HVPlistValue(json.get<bool>());
  if (json.is_number_integer()) return HVPlistValue(json.get<int64_t>());
  if (json.is_number_unsigned()) {
    const uint64_t v = json.get<uint64_t>();
    // Values above INT64_MAX become doubles, which keep only 53 bits of precision.
    if (v <= static_cast<uint64_t>(INT64_MAX)) return HVPlistValue(static_cast<int64_t>(v));
    return HVPlistValue(static_cast<double>(v));
  }
  if (json.is_number()) return HVPlistValue(json.get<double>());
  if (json.is_array()) {
    HVPlistValue::Array out;
    for (const HVJSON& item : json) {
      // JSON null has no plist form, so null items are skipped; for example, [1,null,2] becomes a
      // two-item array.
      if (!item.is_null()) out.push_back(hv_plist_from_json(item));
    }
    return out;
  }
  // Any other JSON value, a null at the top included, yields a dict, which is empty unless the
  // value is an object.
  HVPlistValue::Dict out;
  if (json.is_object()) {
    for (const auto& [key, item] : json.items()) {
      if (!item.is_null()) out[key] = hv_plist_from_json(item);
    }
  }
  return out;
}
