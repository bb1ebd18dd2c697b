/*
 * Converts byte vectors to and from hex text, UTF-8 text and GB 18030 text. Hex parsing works on
 * the UTF-16 units that hv_utf produces. GB 18030 decoding goes through an iconv descriptor that
 * is opened and closed within one call. Text made from raw bytes is checked with hv_utf8_valid
 * before it is returned.
 */
#include "client/kits/hv_data_kit.h"

#include <iconv.h>

#include <cerrno>

#include "client/kits/hv_utf.h"

HVData HVDataKit::dataWithHexString(const std::optional<std::string>& text) {
  HVData out;
  if (!text) return out;
  const std::u16string units = hv_utf8_to_utf16(*text);
  out.reserve(units.size() / 2);
  for (size_t i = 0; i + 1 < units.size(); i += 2) {
    unsigned value = 0;
    for (size_t k = i; k < i + 2; ++k) {
      const int digit = hv_hex_digit(units[k] & 0xFFu);
      if (digit < 0) break;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    out.push_back(static_cast<uint8_t>(value));
  }
  return out;
}

std::string HVDataKit::hexStringByDataGap(const HVData& data, bool gap) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Three characters per byte covers two digits and one gap; without gap this reserves a little
  // more than needed.
  out.reserve(data.size() * 3);
  for (size_t i = 0; i < data.size(); ++i) {
    if (gap && i > 0) out.push_back(' ');
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

std::optional<std::string> HVDataKit::utf8WithGBKData(const HVData& data) {
  iconv_t cd = iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // iconv takes a non-const input pointer, but it only advances that pointer and reads through it.
  char* in = reinterpret_cast<char*>(const_cast<uint8_t*>(data.data()));
  size_t in_left = data.size();
  char buf[1024];
  bool ok = true;
  while (in_left > 0) {
    char* out_ptr = buf;
    size_t out_left = sizeof(buf);
    const size_t rc = iconv(cd, &in, &in_left, &out_ptr, &out_left);
    out.append(buf, sizeof(buf) - out_left);
    // E2BIG only means the 1024-byte buffer filled up; what it held was already appended, so the
    // loop goes on. Invalid input (EILSEQ) or input cut off mid-character (EINVAL) ends the loop
    // as a failure.
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      ok = false;
      break;
    }
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  return out;
}

HVData HVDataKit::dataFromString(const std::string& text) {
  return HVData(text.begin(), text.end());
}

std::optional<std::string> HVDataKit::stringFromData(const HVData& data) {
  std::string text(data.begin(), data.end());
  if (!hv_utf8_valid(text)) return std::nullopt;
  return text;
}
