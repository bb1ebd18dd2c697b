/*
 * Checks the string kit against independent references. These are the decimal digits that Python's
 * unicodedata reports, the output of the md5sum, sha1sum and sha256sum tools, and tables of
 * expected results for URL-path escaping, masking, Chinese detection and JSON. Utf8 turns a code
 * point into its UTF-8 bytes so single characters can be fed to the kit. Absent input (nullopt) is
 * checked next to empty and malformed input for each helper.
 */
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "client/kits/hv_string_kit.h"
#include "client/kits/hv_utf.h"
#include "tests/support/hv_test_process.h"

namespace {

// The kit's own appender does the encoding; the caller skips surrogates, which have no UTF-8 form.
std::string Utf8(char32_t cp) {
  std::string out;
  hv_utf8_append(out, cp);
  return out;
}

TEST(StringKitTest, NumericTextMatchesPythonUnicodeData) {
  std::string listing;
  // Python prints every code point in category Nd as decimals separated by spaces, which are read
  // back into a set.
  ASSERT_EQ(hvtest::Run({"python3", "-c",
                         "import unicodedata\n"
                         "print(' '.join(str(c) for c in range(0x110000)\n"
                         "  if unicodedata.category(chr(c)) == 'Nd'))"},
                        &listing),
            0);
  std::set<char32_t> digits;
  std::istringstream in(listing);
  for (uint32_t cp; in >> cp;) digits.insert(cp);
  // The lower bound stops an empty or cut-off listing from letting the loop pass with nothing to
  // compare.
  ASSERT_GT(digits.size(), 600u);
  // Each character tested alone must be numeric exactly when Python lists it as Nd.
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    ASSERT_EQ(HVStringKit::isNumericString(Utf8(cp)), digits.count(cp) == 1)
        << std::hex << static_cast<uint32_t>(cp);
  }
  // Empty text counts as numeric and absent text does not, and a byte that cannot start UTF-8
  // makes the string non-numeric.
  EXPECT_TRUE(HVStringKit::isNumericString(std::string()));
  EXPECT_FALSE(HVStringKit::isNumericString(std::nullopt));
  EXPECT_FALSE(HVStringKit::isNumericString(std::string("12a")));
  EXPECT_TRUE(HVStringKit::isNumericString(std::string("12\xD9\xA3")));  // Arabic-Indic three
  EXPECT_FALSE(HVStringKit::isNumericString(std::string("1\xFF")));
}

TEST(StringKitTest, TextDigestsAgainstCoreutils) {
  const std::string texts[] = {"a", "\xE4\xB8\xAD\xE6\x96\x87 gateway", std::string(5000, 'z')};
  for (const std::string& text : texts) {
    for (auto [tool, fn] : {std::pair{"md5sum", &HVStringKit::md5String},
                            std::pair{"sha1sum", &HVStringKit::sha1String},
                            std::pair{"sha256sum", &HVStringKit::sha256String}}) {
      std::string out;
      // Each tool reads the text on stdin. Its output is cut at the first space and upper-cased,
      // which is the form the kit returns.
      ASSERT_EQ(hvtest::Run({tool}, &out, hvtest::Stderr::kInherit, text), 0);
      out = out.substr(0, out.find(' '));
      for (char& c : out) c = static_cast<char>(toupper(c));
      EXPECT_EQ(fn(text), out) << tool;
    }
  }
  // A Chinese character is three UTF-8 bytes, and all of them are digested.
  EXPECT_EQ(HVStringKit::sha1String(std::string("\xE4\xB8\xAD")),
            "0869071C92C0C11170AC87036BEBEDB52EA0C993");
  // Absent and empty: md5 and sha1 give "", sha256 of "" is the digest of no bytes.
  EXPECT_EQ(HVStringKit::md5String(std::string()), "");
  EXPECT_EQ(HVStringKit::sha1String(std::nullopt), "");
  EXPECT_EQ(HVStringKit::sha256String(std::string()),
            "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  EXPECT_EQ(HVStringKit::sha256String(std::nullopt), "");
}

TEST(StringKitTest, FileDigestAgainstMd5sum) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("hv_md5_" + std::to_string(getpid()))).string();
  std::string content;
  // Five thousand lines of multiples of 7919 give a file of several tens of kilobytes.
  for (int i = 0; i < 5000; ++i) content += std::to_string(i * 7919) + "\n";
  ASSERT_TRUE(hvtest::WriteFile(path, content));
  std::string out;
  ASSERT_EQ(hvtest::Run({"md5sum", path}, &out), 0);
  out = out.substr(0, 32);
  for (char& c : out) c = static_cast<char>(toupper(c));
  EXPECT_EQ(HVStringKit::md5Filepath(path), out);
  std::filesystem::remove(path);
  // Once the file is removed the digest is an empty string, and a directory gives the same.
  EXPECT_EQ(HVStringKit::md5Filepath(path), "");
  EXPECT_EQ(HVStringKit::md5Filepath("/"), "");  // a folder cannot be read as a file
}

TEST(StringKitTest, EscapeUrlPath) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", ""},
      {"/a b/c", "/a%20b/c"},
      {"/p?q=1&r=a:b@c#frag", "/p?q=1&r=a:b@c%23frag"},
      {"-._~!$&'()*+,;=", "-._~!$&'()*+,;="},
      {"\"<>[]^`{|}\\", "%22%3C%3E%5B%5D%5E%60%7B%7C%7D%5C"},
      {"\xE4\xB8\xAD", "%E4%B8%AD"},
      {"/a%20b", "/a%20b"},  // already escaped: unchanged
      {"100%", "100%"},      // broken escape: unchanged
      {"%zz", "%zz"},
      {"%FF", "%FF"},   // decodes to bytes that are not UTF-8: unchanged
      {"\xFF", "%FF"},  // the text itself is escaped byte by byte
  };
  // Reserved characters such as ? & : @ stay as they are while # is escaped. Text that already
  // holds escapes decoding to valid UTF-8 is left alone, and other bytes are escaped one at a time
  // in upper-case hex.
  for (const Case& c : cases) {
    EXPECT_EQ(HVStringKit::escapeUrlPath(c.in), c.out) << c.in.value_or("<absent>");
  }
}

// Lengths count UTF-16 code units. If leading plus trailing is not less than the length, the text
// is returned unchanged: 11 digits with 6 and 5 keep all 11, while 3 and 4 turn the middle 11 - 3
// - 4 = 4 units into asterisks.
TEST(StringKitTest, MaskCountsUtf16Units) {
  struct Case {
    std::string in;
    size_t leading, trailing;
    std::string out;
  } cases[] = {
      {"13812345678", 3, 4, "138****5678"},
      {"13812345678", 6, 5, "13812345678"},  // 6 + 5 = length: unchanged
      {"13812345678", 0, 0, "***********"},
      {"ab", 5, 0, "ab"},
      {"\xE5\xBC\xA0\xE4\xB8\x89\xE4\xB8\xB0", 1, 1,
       "\xE5\xBC\xA0*\xE4\xB8\xB0"},         // three BMP characters, one unit each
      {"a\xF0\x9F\x98\x80z", 1, 1, "a**z"},  // an emoji is two units
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HVStringKit::maskStringLeadingTrailing(c.in, c.leading, c.trailing), c.out)
        << c.in << " " << c.leading << "," << c.trailing;
  }
  EXPECT_EQ(HVStringKit::maskStringLeadingTrailing(std::nullopt, 1, 1), std::nullopt);
}

TEST(StringKitTest, ChineseAndJson) {
  // The range runs from U+4E00 to U+9FA5 inclusive; the next code point and CJK punctuation do not
  // count.
  EXPECT_TRUE(HVStringKit::containtsChinese(std::string("vpn\xE4\xB8\x80")));  // U+4E00
  EXPECT_TRUE(HVStringKit::containtsChinese(std::string("\xE9\xBE\xA5")));     // U+9FA5
  EXPECT_FALSE(HVStringKit::containtsChinese(std::string("\xE9\xBE\xA6")));    // U+9FA6
  EXPECT_FALSE(
      HVStringKit::containtsChinese(std::string("\xE3\x80\x82"
                                                "abc")));  // U+3002
  EXPECT_FALSE(HVStringKit::containtsChinese(std::nullopt));

  // Encoding sorts keys and writes no spaces. Only objects are accepted, so a bare number gives
  // nullopt, and decoding gives nullopt for a non-object, broken text or absent input.
  HVJSON obj = {{"b", {1, 2}}, {"a", "x"}};
  EXPECT_EQ(HVStringKit::jsonEncode(obj), R"({"a":"x","b":[1,2]})");
  EXPECT_EQ(HVStringKit::jsonEncode(HVJSON(5)), std::nullopt);
  EXPECT_EQ(HVStringKit::jsonDecode(std::string(R"({"a":"x","b":[1,2]})")), obj);
  EXPECT_EQ(HVStringKit::jsonDecode(std::string("5")), std::nullopt);
  EXPECT_EQ(HVStringKit::jsonDecode(std::string("{")), std::nullopt);
  EXPECT_EQ(HVStringKit::jsonDecode(std::nullopt), std::nullopt);
}

}  // namespace
