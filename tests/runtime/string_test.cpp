/*
 * Tests the free string helpers: character-class checks, trimming, prefix, suffix and substring
 * search, a 64-digit hex check, UTF-8 structure, wildcard matching, a hash, integer formatting,
 * printf-style formatting into a std::string, search and replace, hex-escape decoding and block
 * padding. Null inputs are checked alongside ordinary ones. The wildcard matcher is compared on
 * random inputs against ReferenceMatch, a direct recursive statement of its rules, and timed on a
 * pattern with many stars.
 */
#include "core/runtime/hv_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>

namespace {

TEST(HVStringTest, CharacterClassTests) {
  EXPECT_TRUE(hv_str_is_digits("0123456789"));
  // The empty string does not count as digits, and a sign is not a digit.
  EXPECT_FALSE(hv_str_is_digits(""));
  EXPECT_FALSE(hv_str_is_digits(nullptr));
  EXPECT_FALSE(hv_str_is_digits("12a"));
  EXPECT_FALSE(hv_str_is_digits("-1"));

  EXPECT_TRUE(hv_str_has_high_bit("ab\xC3\xA9"));
  // 0x7f is still below the high bit, so only bytes from 0x80 up count.
  EXPECT_FALSE(hv_str_has_high_bit("abc\x7f"));
  EXPECT_FALSE(hv_str_has_high_bit(nullptr));

  // Empty text passes but null does not. Only the standard alphabet with +, / and = is accepted,
  // so a space or the URL-safe - and _ fail.
  EXPECT_TRUE(hv_str_is_base64("QUJD+/=="));
  EXPECT_TRUE(hv_str_is_base64(""));
  EXPECT_FALSE(hv_str_is_base64(nullptr));
  EXPECT_FALSE(hv_str_is_base64("QU JD"));
  EXPECT_FALSE(hv_str_is_base64("QU-_"));

  // The comparison is strict: "abc" is longer than 2 but not 3, and null fails even against 0.
  EXPECT_TRUE(hv_str_longer_than("abc", 2));
  EXPECT_FALSE(hv_str_longer_than("abc", 3));
  EXPECT_FALSE(hv_str_longer_than(nullptr, 0));
  EXPECT_FALSE(hv_str_longer_than("", 0));
}

TEST(HVStringTest, Trims) {
  char text[] = " \t\r\n abc def \n\v\f ";
  char* kept = hv_str_trim(text);
  EXPECT_STREQ(kept, "abc def");
  // The result points into the buffer just past the five leading blanks " \t\r\n ", and a
  // terminator is written in the buffer right after "abc def".
  EXPECT_EQ(kept, text + 5);
  char blank[] = "  \t ";
  // All-blank text trims to an empty string, and null returns null.
  EXPECT_STREQ(hv_str_trim(blank), "");
  EXPECT_EQ(hv_str_trim(nullptr), nullptr);

  std::string s("\x01\x20 x y\x1f\x20");
  // The std::string trim treats control bytes such as 0x01 and 0x1f as blank, as well as space.
  hv_string_trim(s);
  EXPECT_EQ(s, "x y");
  // Byte 0 is not blank, and neither is anything above 0x20.
  std::string z("\x20\x7f", 2);
  z.push_back('\0');
  z += "  ";
  hv_string_trim(z);
  // The trailing spaces go, but the zero byte stops the trim from reaching 0x7f, so both stay.
  EXPECT_EQ(z, std::string("\x7f\0", 2));
  std::string all(" \t\n");
  hv_string_trim(all);
  EXPECT_EQ(all, "");
}

TEST(HVStringTest, PrefixSuffixAndSearch) {
  EXPECT_TRUE(hv_str_starts_with("gateway.example", "gate"));
  // An empty prefix matches any text. Matching is case-sensitive, and a prefix longer than the
  // text fails.
  EXPECT_TRUE(hv_str_starts_with("abc", ""));
  EXPECT_FALSE(hv_str_starts_with("ab", "abc"));
  EXPECT_FALSE(hv_str_starts_with("abc", "ABC"));
  EXPECT_FALSE(hv_str_starts_with(nullptr, "a"));
  EXPECT_FALSE(hv_str_starts_with("a", nullptr));

  EXPECT_TRUE(hv_str_ends_with("file.json", ".json"));
  EXPECT_FALSE(hv_str_ends_with("on", ".json"));
  EXPECT_FALSE(hv_str_ends_with("file.JSON", ".json"));
  EXPECT_FALSE(hv_str_ends_with(nullptr, "x"));

  // Positions are zero-based byte offsets, and -1 means not found.
  EXPECT_EQ(hv_str_find("hello world", "o"), 4);
  EXPECT_EQ(hv_str_find("hello world", "xyz"), -1);
  EXPECT_EQ(hv_str_find(nullptr, "a"), -1);
  EXPECT_EQ(hv_str_find("a", nullptr), -1);
  // The search includes the start offset itself: from 4 it finds the "o" at 4, and from 5 the next
  // one at 7.
  EXPECT_EQ(hv_str_find_from("hello world", "o", 5), 7);
  EXPECT_EQ(hv_str_find_from("hello world", "o", 4), 4);
  EXPECT_EQ(hv_str_find_from("hello world", "o", 8), -1);
  EXPECT_EQ(hv_str_find_from("abc", "c", 99), -1);  // past the end is not read
  // A negative start gives -1 rather than a search from the beginning.
  EXPECT_EQ(hv_str_find_from("abc", "a", -1), -1);

  // The last occurrence is reported: index 3 in "a/b/c".
  EXPECT_EQ(hv_str_rfind_char("a/b/c", '/'), 3);
  EXPECT_EQ(hv_str_rfind_char("abc", '/'), -1);
  EXPECT_EQ(hv_str_rfind_char(nullptr, '/'), -1);
}

TEST(HVStringTest, Hex64) {
  const std::string hex(64, 'a');
  char out[65];
  memset(out, 'Z', sizeof out);
  std::string padded = "  " + std::string(32, '0') + std::string(32, 'F') + "\n";
  // Leading blanks and a trailing newline around the 64 digits are allowed. The digits are copied
  // as given, with their case unchanged.
  ASSERT_TRUE(hv_str_is_hex64(padded.c_str(), out));
  EXPECT_EQ(std::string(out, 64), std::string(32, '0') + std::string(32, 'F'));
  EXPECT_EQ(out[64], 'Z');  // no terminator written
  EXPECT_TRUE(hv_str_is_hex64(hex.c_str()));
  // Exactly 64 hex digits are needed: 65 digits, 63 digits, or 63 digits plus a non-hex character
  // all fail.
  EXPECT_FALSE(hv_str_is_hex64((hex + "a").c_str()));
  EXPECT_FALSE(hv_str_is_hex64(hex.substr(1).c_str()));
  EXPECT_FALSE(hv_str_is_hex64((hex.substr(1) + "g").c_str()));
  EXPECT_FALSE(hv_str_is_hex64(""));
  EXPECT_FALSE(hv_str_is_hex64(nullptr));
}

TEST(HVStringTest, Utf8Structure) {
  struct Case {
    std::string bytes;
    bool utf8;
  } cases[] = {
      {"plain ascii", false},
      {"caf\xC3\xA9", true},
      {"\xE4\xB8\xAD\xE6\x96\x87", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\x80", true},              // overlong forms are not rejected
      {"\xF8\x88\x80\x80\x80", true},  // nor five-byte forms
      {"\xFC\x84\x80\x80\x80\x80", true},
      {"\x80", false},  // continuation byte in lead position
      {"\xC3", false},  // missing continuation
      {"\xE4\xB8", false},
      {"\xC3\x41", false},  // continuation is not 10xxxxxx
      {"\xFE", false},
      {"\xFF", false},
  };
  // At least one multi-byte sequence is needed, so plain ASCII gives false. Only the lead-byte bit
  // patterns are followed, so overlong and five- or six-byte forms pass while 0xFE and 0xFF do
  // not.
  for (const auto& c : cases) {
    EXPECT_EQ(hv_str_is_utf8(c.bytes.data(), c.bytes.size()), c.utf8) << c.bytes;
  }
  EXPECT_FALSE(hv_str_is_utf8(nullptr, 3));
  // A length of 0 gives false, just as ASCII-only text does.
  EXPECT_FALSE(hv_str_is_utf8("\xC3\xA9", 0));
  // The length bounds the walk: a sequence cut by it is incomplete.
  EXPECT_FALSE(hv_str_is_utf8("\xC3\xA9", 1));
}

TEST(HVStringTest, WildcardMatch) {
  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  } cases[] = {
      {"vpn.example.com", "*.example.com", true},
      {"example.com", "*.example.com", false},
      {"a.b.example.com", "*.example.com", true},
      {"a", "??", false},
      {"ab", "??", true},
      {"", "*", true},
      {"", "", true},
      {"", "*a", false},
      {"abc", "a*", true},
      {"abc", "a*c", true},
      {"abc", "a*b", false},
      {"abc", "*", true},
      {"abc", "ABC", false},
      {"abc", "a?c", true},
      {"abcbd", "*b?", true},
      // A literal star in the text is taken by the pattern's star as one character first.
      {"*x", "*x", true},
      {"*x", "*", false},
      {"a*b", "a*b", true},
      {"a*bcd", "a*d", false},
      {"ab*cd", "*cd", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hv_str_wildcard_match(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
  }
  EXPECT_FALSE(hv_str_wildcard_match(nullptr, "*"));
  EXPECT_FALSE(hv_str_wildcard_match("a", nullptr));
}

// The matching rules written out plainly (exponential on many stars), to check the matcher's
// shortcut against.
bool ReferenceMatch(const char* text, const char* pattern) {
  // Walks the pattern one character at a time; the text pointer moves only as characters are
  // consumed.
  for (;; ++pattern) {
    // When the pattern is used up, it is a match only if the text is used up too.
    if (*pattern == '\0') return *text == '\0';
    if (*pattern == '?') {
      // A ? consumes one text character of any kind, but not the terminator.
      if (*text++ == '\0') return false;
      continue;
    }
    if (*pattern != '*') {
      // Every other pattern character must equal the text character exactly.
      if (*pattern != *text++) return false;
      continue;
    }
    // A star tries each remaining text position in turn against the rest of the pattern.
    for (;; ++text) {
      // With more pattern left, running out of text fails. A trailing star still reaches the
      // recursion below with empty text, and that matches.
      if (pattern[1] != '\0' && *text == '\0') return false;
      // A star in the text ends the pattern star's span. It is consumed as the span's last
      // character, and matching goes on from there with no further retries. For example, "*x"
      // against "*": the star takes "*", the pattern ends with "x" still left, so there is no
      // match.
      if (*text == '*') {
        ++text;
        break;
      }
      if (ReferenceMatch(text, pattern + 1)) return true;
      // Every position up to and including the end has been tried.
      if (*text == '\0') return false;
    }
  }
}

TEST(HVStringTest, WildcardMatchAgreesWithPlainRules) {
  // A fixed seed makes the 20000 random cases the same on every run.
  std::mt19937 rng(7);
  const char alphabet[] = "ab*?";
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    std::string pattern;
    // Texts use only a, b and * because rng() % 3 leaves out ?, while patterns may also hold ?.
    // Each has 0 to 6 characters.
    for (int n = static_cast<int>(rng() % 7); n > 0; --n) text += alphabet[rng() % 3];
    for (int n = static_cast<int>(rng() % 7); n > 0; --n) pattern += alphabet[rng() % 4];
    ASSERT_EQ(hv_str_wildcard_match(text.c_str(), pattern.c_str()),
              ReferenceMatch(text.c_str(), pattern.c_str()))
        << text << " ~ " << pattern;
  }
}

TEST(HVStringTest, WildcardMatchManyStarsEnds) {
  // Without remembering failed retries this takes minutes.
  std::string text(253, 'a');
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "*a";
  // Thirty stars in front of an absent b give a huge number of ways to place the stars, yet the
  // call must still end quickly.
  EXPECT_FALSE(hv_str_wildcard_match(text.c_str(), (pattern + "*b").c_str()));
  EXPECT_TRUE(hv_str_wildcard_match(text.c_str(), (pattern + "*").c_str()));
}

TEST(HVStringTest, ElfHash) {
  EXPECT_EQ(hv_str_elf_hash(""), 0u);
  EXPECT_EQ(hv_str_elf_hash(nullptr), 0u);
  // For "ab" the hash shifts left four bits and adds the next byte: 0x61 becomes 0x610, plus 0x62
  // gives 0x672.
  EXPECT_EQ(hv_str_elf_hash("a"), 0x61u);
  EXPECT_EQ(hv_str_elf_hash("ab"), 0x672u);
  // Long enough for the top nibble to fold back in; bytes count as unsigned.
  EXPECT_EQ(hv_str_elf_hash("the quick brown fox"), 0x03BA7E38u);
  // 0xFF, then 0xFF0 + 0xFF = 0x10EF, which signed bytes would not give.
  EXPECT_EQ(hv_str_elf_hash("\xFF\xFF"), 0x10EFu);
}

TEST(HVStringTest, Itoa) {
  char buf[65];
  EXPECT_STREQ(hv_itoa(-42, buf, 10), "-42");
  EXPECT_STREQ(hv_itoa(255, buf, 16), "FF");
  // A base outside 2 to 36 falls back to base 10, as 1 and 37 show. Digits above 9 are upper-case
  // letters, so 35 in base 36 is "Z".
  EXPECT_STREQ(hv_itoa(255, buf, 1), "255");
  EXPECT_STREQ(hv_itoa(255, buf, 37), "255");
  EXPECT_STREQ(hv_itoa(0, buf, 10), "0");
  EXPECT_STREQ(hv_itoa(35, buf, 36), "Z");
  EXPECT_STREQ(hv_itoa(5, buf, 2), "101");
  EXPECT_STREQ(hv_itoa(INT64_MAX, buf, 10), "9223372036854775807");
  EXPECT_STREQ(hv_itoa(INT64_MIN, buf, 10), "-9223372036854775808");
  // In bases other than 10, a negative value is written as its 64-bit two's complement with no
  // sign: -1 becomes 64 ones and -5 becomes FFFFFFFFFFFFFFFB. The 65-byte buffer holds 64 binary
  // digits plus the terminator.
  EXPECT_STREQ(hv_itoa(INT64_MIN, buf, 2), ("1" + std::string(63, '0')).c_str());
  EXPECT_STREQ(hv_itoa(-1, buf, 2), std::string(64, '1').c_str());
  EXPECT_STREQ(hv_itoa(-5, buf, 16), "FFFFFFFFFFFFFFFB");
  // The return value is the buffer that was passed in.
  EXPECT_EQ(hv_itoa(7, buf, 10), buf);
}

TEST(HVStringTest, ItoaThreadLocalBuffer) {
  // A null buffer selects a buffer kept per thread, which every call on that thread reuses.
  const char* first = hv_itoa(1, nullptr, 10);
  const char* second = hv_itoa(2, nullptr, 10);
  EXPECT_EQ(first, second);  // the same thread's buffer, overwritten
  EXPECT_STREQ(second, "2");
  const char* other = nullptr;
  std::thread t([&] {
    other = hv_itoa(3, nullptr, 10);
    EXPECT_STREQ(other, "3");
  });
  t.join();
  EXPECT_NE(other, first);
  // The other thread's call did not touch this thread's buffer.
  EXPECT_STREQ(first, "2");
}

TEST(HVStringTest, FormatAnyLength) {
  std::string out = "old";
  // The old contents are overwritten, and the same string comes back by reference.
  EXPECT_EQ(&hv_string_format(out, "%s-%d", "x", 42), &out);
  EXPECT_EQ(out, "x-42");
  std::string big(100000, 'q');
  // A 100000-byte result shows there is no fixed size limit.
  hv_string_format(out, "<%s>", big.c_str());
  EXPECT_EQ(out, "<" + big + ">");
  hv_string_format(out, "%s", "");
  EXPECT_EQ(out, "");
}

TEST(HVStringTest, Replace) {
  struct Case {
    const char* search;
    const char* replacement;
    std::string text;
    bool rescan;
    std::string want;
  } cases[] = {
      {"%PROXY_LIST%", "PROXY 127.0.0.1:8080", "return \"%PROXY_LIST%\";", false,
       "return \"PROXY 127.0.0.1:8080\";"},
      {"a", "aa", "aXa", false, "aaXaa"},  // search starts after the inserted text
      {"ab", "a", "abb", false, "ab"},
      {"ab", "a", "abb", true, "a"},  // the rescan finds the pair the replacement made
      {"", "x", "abc", false, "abc"},
      {"x", "y", "", false, ""},
      {"aa", "b", "aaaa", true, "bb"},
      {"ba", "abb", "bba", true, "babb"},
      // A replacement that holds the searched text would rescan forever: one pass instead.
      {"a", "ba", "aa", true, "baba"},
      {"x", "xx", "x", true, "xx"},
  };
  // Without rescan, the search goes on after each inserted replacement, so "a" to "aa" in "aXa"
  // gives "aaXaa". With rescan it goes on from the start of the replacement: in "bba", the "ba"
  // turns into "abb" to give "babb", and the "ba" now at index 0 lies before that point, so it
  // stays.
  for (const auto& c : cases) {
    std::string text = c.text;
    hv_string_replace(c.search, c.replacement, text, c.rescan);
    EXPECT_EQ(text, c.want) << c.search << " -> " << c.replacement << " in " << c.text;
  }
  std::string text = "abc";
  // A null search changes nothing, while a null replacement deletes each match, so "abc" becomes
  // "ac".
  hv_string_replace(nullptr, "x", text, false);
  hv_string_replace("b", nullptr, text, false);
  EXPECT_EQ(text, "ac");
}

TEST(HVStringTest, UnescapeHex) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"ab\\x41cd", "abAcd"},
      {"\\x41\\X4a", "AJ"},
      {"\\x4", "\\x4"},  // too short: kept with its backslash
      {"\\xzz1\\x41", "\\xzz1A"},
      {"a\\\\x41", "aA"},  // empty pieces between backslashes are dropped
      {"a\\n\\x41\\", "a\\nA"},
      {"\\x00z\\x41", std::string("\0zA", 3)},
  };
  // Each case runs twice. With an output string, the text stays as it was and the result goes to
  // out; with null, the text itself is rewritten.
  for (const auto& c : cases) {
    std::string out = "junk";
    std::string text = c.text;
    hv_str_unescape_hex(text, &out);
    EXPECT_EQ(out, c.want) << c.text;
    EXPECT_EQ(text, c.text);
    hv_str_unescape_hex(text, nullptr);
    EXPECT_EQ(text, c.want) << c.text;
  }
  // Text with no \x escape leaves the output string as it was, without even clearing it.
  std::string plain = "no escapes \\n here";
  std::string out = "kept";
  hv_str_unescape_hex(plain, &out);
  EXPECT_EQ(plain, "no escapes \\n here");
  EXPECT_EQ(out, "kept");
}

TEST(HVStringTest, PadAndUnpad) {
  // For each length from 0 to 39, padding adds at most 15 bytes and reaches a multiple of 16 when
  // the length was not one already. Unpadding then gives back the original text.
  for (size_t len = 0; len < 40; ++len) {
    std::string text(len, 'p');
    hv_str_pad_block(text, 16);
    EXPECT_LE(text.size() - len, 15u);
    if (len % 16 != 0) {
      EXPECT_EQ(text.size() % 16, 0u) << len;
    }
    hv_str_unpad_block(text, 16);
    EXPECT_EQ(text, std::string(len, 'p')) << len;
  }
  std::string text = "abc\x05";  // count not below the block size: left alone
  hv_str_unpad_block(text, 4);
  EXPECT_EQ(text, "abc\x05");
  text = "\x03";  // count above the text's length
  hv_str_unpad_block(text, 16);
  EXPECT_EQ(text, "\x03");
  text = "";
  hv_str_unpad_block(text, 16);
  EXPECT_EQ(text, "");
}

}  // namespace
