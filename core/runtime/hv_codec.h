#pragma once
// Byte codecs used by the protocols: hex, base64 (standard and URL-safe), base32 (RFC 4648
// alphabet, no padding) and URL form encoding. None of them throws; decoders that can fail
// return -1.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/runtime/hv_byte_buffer.h"

// Two digits per byte, high nibble first, then a zero byte. out must hold 2 * length + 1 bytes.
char* hv_hex_encode(const void* bytes, char* out, size_t length, bool lower_case);
// length 0 means strlen(text). Characters that are not hex digits count as 0. An odd length
// makes the first digit a byte of its own. out must hold (length + 1) / 2 bytes; returns that.
int hv_hex_decode(const char* text, uint8_t* out, size_t length);

// Standard alphabet with '=' padding; null bytes or length 0 empty the buffer.
void hv_base64_encode(HVByteBuffer& out, const void* bytes, size_t length);
// length 0 means strlen(text). Missing padding is tolerated; characters outside the alphabet
// suppress the bytes that depend on them. The buffer's length becomes the decoded count.
void hv_base64_decode(HVByteBuffer& out, const char* text, size_t length);
// URL-safe alphabet ("-_"), trailing '=' removed.
void hv_base64url_encode(std::string& out, const void* bytes, size_t length);
void hv_base64url_decode(HVByteBuffer& out, const char* text, size_t length);

// Number of characters written (no padding), or -1 when length exceeds 2^28. The buffer's
// length becomes that number.
int hv_base32_encode(HVByteBuffer& out, const void* bytes, size_t length);
// length 0 means strlen(text). Blanks, tabs, CR, LF and '-' are skipped, either case is read,
// '0' reads as 'O', '1' as 'L', '8' as 'B'. Number of bytes, or -1 for any other character.
int hv_base32_decode(HVByteBuffer& out, const char* text, size_t length);

// Form encoding: letters, digits and "-._~" stay, ' ' becomes '+', every other byte "%xx"
// (lower-case hex). Returns the buffer's text.
const char* hv_url_encode(HVByteBuffer& out, const char* text);
// '+' becomes ' ', "%xy" the byte of those hex digits (non-digits count as 0); a '%' without two
// following characters is dropped. Returns the buffer's text.
const char* hv_url_decode(HVByteBuffer& out, const char* text);
