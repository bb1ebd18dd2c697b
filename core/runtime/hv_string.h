#pragma once
// Free helpers on zero-terminated texts and std::string: tests, trims, searches, a wildcard
// matcher, integer to text, the ELF hash, formatting and replacing. Null arguments are handled
// (as stated per function); nothing here throws or locks.

#include <cstddef>
#include <cstdint>
#include <string>

// Not null, not empty, only '0'..'9'.
bool hv_str_is_digits(const char* text);
// Not null, not empty, and some byte is 0x80 or above.
bool hv_str_has_high_bit(const char* text);
// Cuts white space (isspace) at the end by writing a zero byte and returns the first non-space
// character; null gives null.
char* hv_str_trim(char* text);
// Removes bytes 0x01..0x20 from the end, then from the start.
void hv_string_trim(std::string& text);
// Case-sensitive; false when either is null or text is shorter. An empty prefix gives true.
bool hv_str_starts_with(const char* text, const char* prefix);
bool hv_str_ends_with(const char* text, const char* suffix);
// Offset of the first occurrence, or -1 (also when either is null).
int hv_str_find(const char* text, const char* pattern);
// Offset from the start of text of the first occurrence at or after start, or -1.
int hv_str_find_from(const char* text, const char* pattern, int start);
// Index of the last occurrence of c, or -1.
int hv_str_rfind_char(const char* text, char c);
// True when text has more than n characters.
bool hv_str_longer_than(const char* text, size_t n);
// True when text, trimmed, is exactly 64 hex digits; then they are copied to out64 (when given;
// 64 bytes, no terminator written).
bool hv_str_is_hex64(const char* text, char* out64 = nullptr);
// Every character in the base64 alphabet or '='; "" gives true, null false.
bool hv_str_is_base64(const char* text);
// Structural UTF-8 check; plain ASCII (no byte >= 0x80) gives false. Overlong forms pass.
bool hv_str_is_utf8(const void* bytes, size_t length);
// Case-sensitive; '*' matches any run (also empty), '?' one character.
bool hv_str_wildcard_match(const char* text, const char* pattern);
// System V ELF hash; 0 for an empty (or null) text.
uint32_t hv_str_elf_hash(const char* text);

// value in base 2..36 (any other base means 10), digits '0'..'9' then 'A'..'Z'. Negative values
// get a '-' and their magnitude in base 10, their two's complement bits in other bases. out must
// hold 65 bytes; with null out a thread-local buffer is used that the next call on the same thread
// overwrites.
char* hv_itoa(int64_t value, char* out, int base);
// Formats text of any length into out (replacing it) and returns out.
std::string& hv_string_format(std::string& out, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Replaces every occurrence of search by replacement in text, from the start. With rescan set the
// result is searched again from where the last match began; that stops once a pass would loop
// (the replacement itself contains the searched text).
void hv_string_replace(const char* search, const char* replacement, std::string& text, bool rescan);
// Turns "\xHH" sequences into bytes; other backslash pieces keep their backslash. Without out,
// text itself is rewritten. Nothing happens when text holds no "\x" or "\X".
void hv_str_unescape_hex(std::string& text, std::string* out);
// Appends 1..block_size-1 bytes whose value is their count (nothing when the length is already
// a multiple of block_size); unpad removes such a tail when its last byte says so.
void hv_str_pad_block(std::string& text, size_t block_size);
void hv_str_unpad_block(std::string& text, size_t block_size);
