/*
 * Converts bytes to and from hex, base64, base32 and URL form text. Writers into an HVByteBuffer
 * first size it with Resize, which zeroes the storage. Where the count is known only at the end,
 * they then cut the length with SetLength, and the unused tail stays zero. The two base64 variants
 * share one encoder and one decoder; they differ only in the alphabet and in the decode table
 * built from it at compile time.
 */
#include "core/runtime/hv_codec.h"

#include <array>
#include <cstring>

namespace {

constexpr char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr uint8_t kNone = 255;

// Maps each of the 64 alphabet characters to its index and every other byte, '=' included, to
// kNone.
constexpr std::array<uint8_t, 256> DecodeTable(const char* alphabet) {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kNone;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return table;
}

constexpr auto kBase64StdDecode = DecodeTable(kBase64Std);
constexpr auto kBase64UrlDecode = DecodeTable(kBase64Url);

// Any non-hex character yields 0, so the hex and URL decoders never fail on bad digits.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Writes 4 * ceil(length / 3) characters with '=' padding; returns the count.
size_t Base64Encode(char* out, const uint8_t* in, size_t length, const char* alphabet) {
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = alphabet[(v >> 18) & 63];
    out[o++] = alphabet[(v >> 12) & 63];
    out[o++] = alphabet[(v >> 6) & 63];
    out[o++] = alphabet[v & 63];
  }
  // One byte left gives two characters and "==", and two bytes left give three characters and "=".
  if (i < length) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (i + 1 < length) v |= uint32_t{in[i + 1]} << 8;
    out[o++] = alphabet[(v >> 18) & 63];
    out[o++] = alphabet[(v >> 12) & 63];
    out[o++] = i + 1 < length ? alphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return o;
}

void Base64Decode(HVByteBuffer& out, const char* text, size_t length,
                  const std::array<uint8_t, 256>& table) {
  if (!text || (length == 0 && *text == '\0')) {
    out.Resize(0);
    return;
  }
  if (length == 0) length = strlen(text);
  // The text counts as padded with '=' to whole groups of four.
  size_t padded = (length + 3) / 4 * 4;
  out.Resize(padded / 4 * 3);
  uint8_t* dst = out.Data();
  size_t n = 0;
  // Positions past the text read as kNone, the same as padding, so an unpadded tail decodes like a
  // padded one.
  auto value = [&](size_t k) -> uint8_t {
    return k < length ? table[static_cast<uint8_t>(text[k])] : kNone;
  };
  for (size_t g = 0; g < padded; g += 4) {
    uint8_t a = value(g), b = value(g + 1), c = value(g + 2), d = value(g + 3);
    // A byte is written only when the character that completes it decodes: indexes 19 and 16 with
    // nothing after them give the single byte (19 << 2) | (16 >> 4) = 77.
    if (b != kNone) dst[n++] = static_cast<uint8_t>((a << 2) | ((b >> 4) & 3));
    if (c != kNone) dst[n++] = static_cast<uint8_t>((b << 4) | ((c >> 2) & 0x0F));
    if (d != kNone) dst[n++] = static_cast<uint8_t>((c << 6) | (d & 0x3F));
  }
  out.SetLength(n);
}

}  // namespace

char* hv_hex_encode(const void* bytes, char* out, size_t length, bool lower_case) {
  const char* digits = lower_case ? "0123456789abcdef" : "0123456789ABCDEF";
  const auto* in = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = digits[in[i] >> 4];
    out[2 * i + 1] = digits[in[i] & 15];
  }
  out[2 * length] = '\0';
  return out;
}

int hv_hex_decode(const char* text, uint8_t* out, size_t length) {
  if (!text) return 0;
  if (length == 0) length = strlen(text);
  if (length == 0) return 0;
  size_t i = 0;
  size_t n = 0;
  // An odd count makes the first digit a byte of its own: "abc" gives 0x0A, then 0xBC.
  if (length % 2 == 1) {
    out[n++] = static_cast<uint8_t>(HexValue(static_cast<unsigned char>(text[0])));
    i = 1;
  }
  for (; i + 1 < length; i += 2) {
    out[n++] = static_cast<uint8_t>(HexValue(static_cast<unsigned char>(text[i])) << 4 |
                                    HexValue(static_cast<unsigned char>(text[i + 1])));
  }
  return static_cast<int>(n);
}

void hv_base64_encode(HVByteBuffer& out, const void* bytes, size_t length) {
  if (!bytes || length == 0) {
    out.Resize(0);
    return;
  }
  out.Resize((length + 2) / 3 * 4);
  Base64Encode(out.Text(), static_cast<const uint8_t*>(bytes), length, kBase64Std);
}

void hv_base64_decode(HVByteBuffer& out, const char* text, size_t length) {
  Base64Decode(out, text, length, kBase64StdDecode);
}

void hv_base64url_encode(std::string& out, const void* bytes, size_t length) {
  out.clear();
  if (!bytes || length == 0) return;
  out.resize((length + 2) / 3 * 4);
  Base64Encode(out.data(), static_cast<const uint8_t*>(bytes), length, kBase64Url);
  while (!out.empty() && out.back() == '=') out.pop_back();
}

void hv_base64url_decode(HVByteBuffer& out, const char* text, size_t length) {
  Base64Decode(out, text, length, kBase64UrlDecode);
}

int hv_base32_encode(HVByteBuffer& out, const void* bytes, size_t length) {
  // Capping the input at 2^28 keeps the character count, about 8/5 of it, within an int.
  if (length > (size_t{1} << 28)) return -1;
  // Eight characters per started group of five bytes, plus one byte for the zero: 5 bytes give
  // room 9.
  size_t room = (length + 4) / 5 * 8 + 1;
  out.Resize(room);
  const auto* in = static_cast<const uint8_t*>(bytes);
  char* dst = out.Text();
  size_t n = 0;
  uint32_t acc = 0;
  int bits = 0;
  // acc only needs its low bits: at most 12 are pending after a byte, and the & 31 masks drop the
  // rest.
  for (size_t i = 0; i < length && in; ++i) {
    acc = (acc << 8) | in[i];
    bits += 8;
    while (bits >= 5) {
      dst[n++] = kBase32[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Leftover bits are shifted up and filled with zeros: 1 byte gives one character from 5 bits,
  // then a second one from the last 3.
  if (bits > 0) dst[n++] = kBase32[(acc << (5 - bits)) & 31];
  dst[n] = '\0';
  out.SetLength(n);
  return static_cast<int>(n);
}

int hv_base32_decode(HVByteBuffer& out, const char* text, size_t length) {
  if (!text) {
    out.Resize(0);
    return 0;
  }
  if (length == 0) length = strlen(text);
  // Every 8 characters give at most 5 bytes; the extra byte leaves room for the closing zero.
  size_t limit = (length + 7) / 8 * 5;
  out.Resize(limit + 1);
  uint8_t* dst = out.Data();
  size_t n = 0;
  uint32_t acc = 0;
  int bits = 0;
  // The text's length bounds the walk as well as its zero byte: callers may pass bytes that are
  // not zero-terminated.
  for (size_t i = 0; i < length && text[i] != '\0' && n <= limit; ++i) {
    char c = text[i];
    int v;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '-') continue;
    // The lookalikes are mapped before the range checks, which would otherwise reject them.
    if (c == '0')
      c = 'O';
    else if (c == '1')
      c = 'L';
    else if (c == '8')
      c = 'B';
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a';
    else if (c >= '2' && c <= '7')
      v = c - '2' + 26;
    else {
      out.Resize(0);
      return -1;
    }
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    // Each 8 bits gathered give one byte; fewer than 8 left at the end are dropped.
    if (bits >= 8) {
      dst[n++] = static_cast<uint8_t>(acc >> (bits - 8));
      bits -= 8;
    }
  }
  if (n <= limit) dst[n] = 0;
  out.SetLength(n);
  return static_cast<int>(n);
}

const char* hv_url_encode(HVByteBuffer& out, const char* text) {
  if (!text) text = "";
  size_t length = strlen(text);
  // Each byte takes at most three characters, plus one for the zero.
  out.Resize(3 * length + 1);
  char* dst = out.Text();
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      dst[n++] = static_cast<char>(c);
    } else if (c == ' ') {
      dst[n++] = '+';
    } else {
      dst[n++] = '%';
      dst[n++] = "0123456789abcdef"[c >> 4];
      dst[n++] = "0123456789abcdef"[c & 15];
    }
  }
  out.SetLength(n);
  return out.CStr();
}

const char* hv_url_decode(HVByteBuffer& out, const char* text) {
  if (!text) text = "";
  size_t length = strlen(text);
  // The output is never longer than the input, since each escape or '+' yields one byte.
  out.Resize(length);
  char* dst = out.Text();
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '+') {
      dst[n++] = ' ';
    } else if (c == '%') {
      if (i + 2 < length) {
        dst[n++] = static_cast<char>(HexValue(static_cast<unsigned char>(text[i + 1])) << 4 |
                                     HexValue(static_cast<unsigned char>(text[i + 2])));
        i += 2;
      }
      // A '%' with fewer than two characters after it is dropped; what follows stays.
    } else {
      dst[n++] = c;
    }
  }
  out.SetLength(n);
  return out.CStr();
}
