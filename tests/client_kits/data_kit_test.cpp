/*
 * Checks the data, Base64 and digest helpers. It covers hex text to bytes and back, GB18030 bytes
 * to UTF-8, Base64 encoding and strict decoding, and MD5 and SHA-1 hex digests. Where an outside
 * tool exists, the expected value comes from it through hvtest::Run, with the input on stdin. The
 * tools are python3 for GB18030, and base64, md5sum and sha1sum from coreutils, so each must be on
 * PATH.
 */
#include <gtest/gtest.h>

#include "client/kits/hv_base64_kit.h"
#include "client/kits/hv_crypto_wrapper.h"
#include "client/kits/hv_data_kit.h"
#include "tests/support/hv_test_process.h"

namespace {

// One byte is made per full pair of characters, so an odd tail is dropped. Each byte is the value
// of the pair's leading hex digits: "1z" gives 0x01 and "zz" gives 0x00. Pairs are counted in
// characters, not bytes, as the last two cases show.
TEST(DataKitTest, HexTextToBytes) {
  struct Case {
    std::optional<std::string> text;
    HVData bytes;
  } cases[] = {
      {"0aFF", {0x0A, 0xFF}},
      {"zz01", {0x00, 0x01}},
      {"1z", {0x01}},   // reading stops at the first non-digit of a pair
      {"abc", {0xAB}},  // the odd last character has no partner
      {"", {}},
      {std::nullopt, {}},
      {" 1+2", {0x00, 0x00}},  // no blanks or signs inside a pair
      {"\xC5\x81"
       "1",
       {0xA1}},  // U+0141: only its low byte 0x41 ('A') is looked at
      {"\xE4\xB8\xAD"
       "0",
       {0x00}},
  };
  for (const Case& c : cases) {
    // value_or labels the absent case in a failure message.
    EXPECT_EQ(HVDataKit::dataWithHexString(c.text), c.bytes) << c.text.value_or("<absent>");
  }
}

// Hex is lowercase, and the gap form puts exactly one space between bytes with none at the ends.
// The output round-trips through dataWithHexString.
TEST(DataKitTest, BytesToLowerCaseHexWithOptionalGap) {
  const HVData bytes = {0x0A, 0xFF, 0x00};
  EXPECT_EQ(HVDataKit::hexStringByDataGap(bytes, false), "0aff00");
  EXPECT_EQ(HVDataKit::hexStringByDataGap(bytes, true), "0a ff 00");
  EXPECT_EQ(HVDataKit::hexStringByDataGap({}, true), "");
  EXPECT_EQ(HVDataKit::dataWithHexString(HVDataKit::hexStringByDataGap(bytes, false)), bytes);
}

TEST(DataKitTest, GB18030ToUtf8AgainstPython) {
  const std::string text = "\xE4\xB8\xAD\xE6\x96\x87 VPN \xE2\x82\xAC";  // 中文 VPN €
  std::string gb;
  // Python re-encodes the UTF-8 sample as GB18030, and the converter must return the original
  // UTF-8.
  ASSERT_EQ(hvtest::Run({"python3", "-c",
                         "import sys; sys.stdout.buffer.write(sys.stdin.buffer.read()"
                         ".decode('utf-8').encode('gb18030'))"},
                        &gb, hvtest::Stderr::kInherit, text),
            0);
  // Guards against the tool passing bytes through unchanged, which would make the comparison prove
  // nothing.
  ASSERT_NE(gb, text);
  EXPECT_EQ(HVDataKit::utf8WithGBKData(HVData(gb.begin(), gb.end())), text);
  // Empty input gives empty text, while a cut-off multibyte sequence gives an empty optional.
  EXPECT_EQ(HVDataKit::utf8WithGBKData({}), "");
  EXPECT_EQ(HVDataKit::utf8WithGBKData({0x81}), std::nullopt);  // a lead byte alone
}

TEST(Base64KitTest, RfcVectorsAndCoreutils) {
  const char* rfc[][2] = {{"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& v : rfc) {
    EXPECT_EQ(HVBase64Kit::encodeString(std::string(v[0])), v[1]);
    EXPECT_EQ(HVBase64Kit::decodeString(std::string(v[1])), v[0]);
  }
  std::string long_text;
  // 200 chunks make the encoding far longer than one wrapped Base64 line. Comparing with base64
  // -w0, which does not wrap, shows the kit adds no line breaks.
  for (int i = 0; i < 200; ++i) long_text += "\xE4\xB8\xAD" + std::to_string(i);
  std::string expected;
  ASSERT_EQ(hvtest::Run({"base64", "-w0"}, &expected, hvtest::Stderr::kInherit, long_text), 0);
  EXPECT_EQ(HVBase64Kit::encodeString(long_text), expected);  // one line, no breaks
  EXPECT_EQ(HVBase64Kit::decodeString(expected), long_text);
}

// An absent input decodes to empty text. Bad length, data after padding, or a result that is not
// UTF-8 gives an empty optional instead.
TEST(Base64KitTest, DecodeSkipsForeignCharactersAndRefusesNonText) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  } cases[] = {
      {std::nullopt, ""},         {"", ""},
      {"Zm9v\nYmFy", "foobar"},                      // line breaks skipped
      {"Zm9v YmE=\r\n", "fooba"}, {"Z*m9v", "foo"},  // any foreign character skipped
      {"Zm9", std::nullopt},                         // padding missing
      {"Zm9vY", std::nullopt},                       // one digit left over
      {"Zg==Zg==", std::nullopt},                    // data after padding
      {"/w==", std::nullopt},                        // 0xFF is not UTF-8
      {"7aCA", std::nullopt},                        // a surrogate's UTF-8 form is not UTF-8 either
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HVBase64Kit::decodeString(c.in), c.out) << c.in.value_or("<absent>");
  }
  EXPECT_EQ(HVBase64Kit::encodeString(std::nullopt), "");
  EXPECT_EQ(HVBase64Kit::encodeString(std::string()), "");
}

TEST(CryptoWrapperTest, DigestsAgainstCoreutilsInBothCases) {
  // The last text holds an embedded NUL, so the digests must use the given length and not stop at
  // the first zero byte.
  const std::string texts[] = {"abc", "\xE4\xB8\xAD\xE6\x96\x87", std::string(1000, 'a'),
                               std::string("a\0b", 3)};
  for (const std::string& text : texts) {
    std::string md5;
    std::string sha1;
    ASSERT_EQ(hvtest::Run({"md5sum"}, &md5, hvtest::Stderr::kInherit, text), 0);
    ASSERT_EQ(hvtest::Run({"sha1sum"}, &sha1, hvtest::Stderr::kInherit, text), 0);
    // The tools print the digest followed by "  -", so only the leading 32 or 40 hex characters
    // are kept.
    md5 = md5.substr(0, 32);
    sha1 = sha1.substr(0, 40);
    // false asks for lowercase, which matches the tools; the true form is compared with the tool
    // output upper-cased.
    EXPECT_EQ(HVCryptoWrapper::MD5BytesLengthUppercase(text.data(), text.size(), false), md5);
    EXPECT_EQ(HVCryptoWrapper::MD5DataUppercase(HVData(text.begin(), text.end()), false), md5);
    EXPECT_EQ(HVCryptoWrapper::SHA1BytesLengthUppercase(text.data(), text.size(), false), sha1);
    std::string upper = sha1;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    EXPECT_EQ(HVCryptoWrapper::SHA1BytesLengthUppercase(text.data(), text.size(), true), upper);
  }
}

TEST(CryptoWrapperTest, AbsentAndEmptyInput) {
  // No bytes at all: the pointer forms answer "", the data form the digest of nothing.
  EXPECT_EQ(HVCryptoWrapper::MD5BytesLengthUppercase("x", 0, true), "");
  EXPECT_EQ(HVCryptoWrapper::MD5BytesLengthUppercase(nullptr, 4, true), "");
  EXPECT_EQ(HVCryptoWrapper::SHA1BytesLengthUppercase(nullptr, 0, true), "");
  // Empty but present data digests zero bytes, unlike the pointer forms above; absent data gives
  // "".
  EXPECT_EQ(HVCryptoWrapper::MD5DataUppercase(HVData(), true), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(HVCryptoWrapper::MD5DataUppercase(std::nullopt, true), "");
}

}  // namespace
