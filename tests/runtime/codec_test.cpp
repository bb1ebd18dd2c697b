/*
 * Tests the hex, Base64, Base64url, Base32 and URL form codecs. They run first against RFC 4648
 * vectors and fixed quirks, then against coreutils base64/base32 and python3's urllib.parse on
 * seeded random and hand-picked inputs. Each encoder or decoder replaces its output buffer on
 * every call. BufferBytes reads the buffer by Length, so embedded zeros survive. TempFile passes
 * inputs to the peer programs through files in /tmp, and RunOutput captures their standard output.
 */
#include "core/runtime/hv_codec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/support/hv_test_process.h"

namespace {

// Reads by Length, not CStr, so zero bytes inside the data are kept.
std::string BufferBytes(const HVByteBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

std::string Base64(const std::string& in) {
  HVByteBuffer out;
  hv_base64_encode(out, in.data(), in.size());
  return BufferBytes(out);
}

std::string UnBase64(const std::string& in) {
  HVByteBuffer out;
  hv_base64_decode(out, in.c_str(), in.size());
  return BufferBytes(out);
}

// RFC 4648 section 10.
const std::vector<std::pair<std::string, std::string>> kBase64Vectors = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};
// The same RFC vectors with the trailing '=' removed, because the encoder writes none and the
// decoder refuses padding.
const std::vector<std::pair<std::string, std::string>> kBase32Vectors = {
    {"", ""},
    {"f", "MY"},
    {"fo", "MZXQ"},
    {"foo", "MZXW6"},
    {"foob", "MZXW6YQ"},
    {"fooba", "MZXW6YTB"},
    {"foobar", "MZXW6YTBOI"},
};

TEST(HVCodecTest, HexEncodeDecode) {
  char out[16];
  // The third argument is the byte count and the fourth selects lowercase. out must hold 2n + 1
  // characters.
  EXPECT_STREQ(hv_hex_encode("\x01\xAB\xff", out, 3, true), "01abff");
  EXPECT_STREQ(hv_hex_encode("\x01\xAB\xff", out, 3, false), "01ABFF");
  EXPECT_STREQ(hv_hex_encode("foobar", out, 6, false), "666F6F626172");
  EXPECT_STREQ(hv_hex_encode("", out, 0, false), "");

  uint8_t bytes[8] = {};
  // A length of 0 reads the whole text. "123" has an odd digit count, so '1' alone becomes 0x01
  // and "23" becomes 0x23. The return value is the number of bytes written.
  EXPECT_EQ(hv_hex_decode("123", bytes, 0), 2);  // odd: the first digit alone
  EXPECT_EQ(bytes[0], 0x01);
  EXPECT_EQ(bytes[1], 0x23);
  EXPECT_EQ(hv_hex_decode("aBfF", bytes, 0), 2);
  EXPECT_EQ(bytes[0], 0xAB);
  EXPECT_EQ(bytes[1], 0xFF);
  // "zz" gives 0x00, and "1g" gives 0x10 because 'g' counts as 0.
  EXPECT_EQ(hv_hex_decode("zz1g", bytes, 0), 2);  // non-digits count as 0
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[1], 0x10);
  // A length of 2 reads only "ab".
  EXPECT_EQ(hv_hex_decode("abcdef", bytes, 2), 1);  // the length bounds the read
  EXPECT_EQ(bytes[0], 0xAB);
  EXPECT_EQ(hv_hex_decode("", bytes, 0), 0);
  EXPECT_EQ(hv_hex_decode(nullptr, bytes, 0), 0);
}

TEST(HVCodecTest, Base64Rfc4648) {
  for (const auto& [plain, encoded] : kBase64Vectors) {
    EXPECT_EQ(Base64(plain), encoded);
    EXPECT_EQ(UnBase64(encoded), plain);
  }
  HVByteBuffer out;
  out.AssignString("stale");
  // A null input empties the output even when a length is given, replacing "stale".
  hv_base64_encode(out, nullptr, 3);
  EXPECT_EQ(out.Length(), 0u);
  EXPECT_STREQ(out.CStr(), "");
}

TEST(HVCodecTest, Base64DecodeQuirks) {
  // Missing padding decodes like the padded text.
  EXPECT_EQ(UnBase64("Zm9vYg"), "foob");
  EXPECT_EQ(UnBase64("Zm9vYmE"), "fooba");
  // Length 0 means the text's own length.
  HVByteBuffer out;
  hv_base64_decode(out, "Zm9v", 0);
  EXPECT_EQ(BufferBytes(out), "foo");
  hv_base64_decode(out, "", 0);
  EXPECT_EQ(out.Length(), 0u);
  hv_base64_decode(out, nullptr, 4);
  EXPECT_EQ(out.Length(), 0u);
  // A character outside the alphabet suppresses the byte it would complete: "Zm9v" with its
  // last characters spoiled keeps only the bytes before them.
  EXPECT_EQ(UnBase64("Zm!!"), "f");
  EXPECT_EQ(UnBase64("Zm9!"), "fo");
  // "Zm9v" gives "foo" and "Zm" gives "f". The two trailing non-alphabet bytes would complete the
  // next byte, so that byte is suppressed.
  EXPECT_EQ(UnBase64("Zm9vZm\xC3\xA9"), "foof");
  // The URL-safe alphabet is not read by the standard decoder.
  EXPECT_EQ(UnBase64("-_-_"), "");
  // Bytes past the decoded count are zero, so the result reads as a text.
  hv_base64_decode(out, "Zg==", 0);
  EXPECT_EQ(out.Length(), 1u);
  EXPECT_STREQ(out.CStr(), "f");
}

TEST(HVCodecTest, Base64Url) {
  const std::string bytes("\xFB\xFF\xBF\x00\x01", 5);
  std::string text;
  hv_base64url_encode(text, bytes.data(), bytes.size());
  EXPECT_EQ(text, "-_-_AAE");  // "+/+/AAE=" in the standard alphabet, padding removed
  HVByteBuffer out;
  // A length of 0 again means the text's own length, and the unpadded text decodes in full.
  hv_base64url_decode(out, text.c_str(), 0);
  EXPECT_EQ(BufferBytes(out), bytes);
  hv_base64url_encode(text, nullptr, 0);
  EXPECT_EQ(text, "");
}

TEST(HVCodecTest, Base32Rfc4648) {
  for (const auto& [plain, encoded] : kBase32Vectors) {
    HVByteBuffer out;
    // The encoder returns the number of characters written, and the decoder returns the number of
    // bytes.
    EXPECT_EQ(hv_base32_encode(out, plain.data(), plain.size()), static_cast<int>(encoded.size()));
    EXPECT_EQ(BufferBytes(out), encoded);
    EXPECT_STREQ(out.CStr(), encoded.c_str());
    EXPECT_EQ(hv_base32_decode(out, encoded.c_str(), encoded.size()),
              static_cast<int>(plain.size()));
    EXPECT_EQ(BufferBytes(out), plain);
  }
}

TEST(HVCodecTest, Base32DecodeIsLenient) {
  HVByteBuffer a;
  HVByteBuffer b;
  ASSERT_EQ(hv_base32_decode(a, "MZXW6YTBOI", 0), 6);
  // Lowercase letters, spaces, hyphens, CR, LF and tab are all skipped or folded.
  ASSERT_EQ(hv_base32_decode(b, "mzxw 6ytb-oi\r\n\t", 0), 6);
  EXPECT_EQ(BufferBytes(a), BufferBytes(b));
  // '0' reads as 'O', '1' as 'L', '8' as 'B'.
  ASSERT_EQ(hv_base32_decode(a, "OOLLBBAA", 0), 5);
  ASSERT_EQ(hv_base32_decode(b, "00118 8AA", 0), 5);
  EXPECT_EQ(BufferBytes(a), BufferBytes(b));
  // '=' and '9' are both outside the alphabet and its substitutions, so the whole decode fails
  // with -1.
  EXPECT_EQ(hv_base32_decode(a, "MZXW6===", 0), -1);  // padding is not read
  EXPECT_EQ(hv_base32_decode(a, "MZ9W", 0), -1);
  // A length shorter than the text bounds the walk.
  ASSERT_EQ(hv_base32_decode(a, "MZXW6YTBOI", 5), 3);
  EXPECT_EQ(BufferBytes(a), "foo");
}

TEST(HVCodecTest, Base32RefusesHugeInput) {
  HVByteBuffer out;
  char byte = 0;
  // Only one byte exists behind the pointer, so the size limit must be checked before anything is
  // read.
  EXPECT_EQ(hv_base32_encode(out, &byte, (size_t{1} << 28) + 1), -1);
}

TEST(HVCodecTest, UrlEncodeDecode) {
  HVByteBuffer out;
  // A space becomes '+', and reserved characters become lowercase %xx.
  EXPECT_STREQ(hv_url_encode(out, "a b&c"), "a+b%26c");
  EXPECT_STREQ(hv_url_encode(out, "AZaz09-._~"), "AZaz09-._~");
  EXPECT_STREQ(hv_url_encode(out, "\xC3\xA9/+="), "%c3%a9%2f%2b%3d");
  // 15 is five %xx triples.
  EXPECT_EQ(out.Length(), 15u);
  EXPECT_STREQ(hv_url_encode(out, ""), "");
  EXPECT_STREQ(hv_url_encode(out, nullptr), "");

  // In "x%%41", the two characters after the first '%' are read as digits, with the second '%'
  // counting as 0. That gives 0x04, and then '1' follows.
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"a+b%26c", "a b&c"},
      {"%C3%a9", "\xC3\xA9"},
      {"%zz1", std::string("\0"
                           "1",
                           2)},  // non-hex digits count as 0
      {"100%", "100"},           // a trailing '%' is dropped
      {"ab%4", "ab4"},           // '%' with one character: dropped, it stays
      {"x%%41",
       "x\x04"
       "1"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    hv_url_decode(out, c.in);
    EXPECT_EQ(BufferBytes(out), c.out) << c.in;
  }
}

// --- Real peers: coreutils and python3 -----------------------------------------------------

class TempFile {
 public:
  // mkstemp makes a unique file. If it fails, path_ keeps the template and nothing is written. The
  // destructor unlinks the path either way.
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/hv_codec_XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    if (fd >= 0) {
      EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      close(fd);
    }
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<std::string> RandomInputs() {
  // The fixed seed makes failures reproducible. The lengths cover every remainder of the 3-byte
  // and 5-byte groups, plus larger sizes.
  std::mt19937 rng(4648);
  std::vector<std::string> inputs;
  for (size_t len : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 31, 32, 33, 57, 100, 255, 1000}) {
    std::string s(len, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    inputs.push_back(s);
  }
  return inputs;
}

TEST(HVCodecIntegration, Base64AgainstCoreutils) {
  for (const auto& input : RandomInputs()) {
    TempFile file(input);
    // -w0 turns off line wrapping, so the peer's output compares directly with ours.
    std::string peer = hvtest::RunOutput({"base64", "-w0", file.path()});
    EXPECT_EQ(Base64(input), peer) << input.size();
    EXPECT_EQ(UnBase64(peer), input) << input.size();
    TempFile ours(Base64(input));
    EXPECT_EQ(hvtest::RunOutput({"base64", "-d", ours.path()}), input) << input.size();
  }
}

TEST(HVCodecIntegration, Base32AgainstCoreutils) {
  for (const auto& input : RandomInputs()) {
    TempFile file(input);
    std::string peer = hvtest::RunOutput({"base32", "-w0", file.path()});
    // coreutils pads its output, and ours has no padding, so the comparison uses the text before
    // the first '='.
    std::string unpadded = peer.substr(0, peer.find('='));
    HVByteBuffer out;
    ASSERT_GE(hv_base32_encode(out, input.data(), input.size()), 0);
    EXPECT_EQ(BufferBytes(out), unpadded) << input.size();
    // Pads our text to a multiple of 8 for the coreutils decoder: 7 characters get (8-7)%8 = 1
    // '=', and 8 characters get none.
    TempFile ours(BufferBytes(out) + std::string((8 - out.Length() % 8) % 8, '='));
    EXPECT_EQ(hvtest::RunOutput({"base32", "-d", ours.path()}), input) << input.size();
    ASSERT_EQ(hv_base32_decode(out, unpadded.c_str(), unpadded.size()),
              static_cast<int>(input.size()));
    EXPECT_EQ(BufferBytes(out), input) << input.size();
  }
}

// Makes room for the terminating NUL that hv_hex_encode writes, then pop_back removes it.
std::string Hex(const std::string& s) {
  std::string out(2 * s.size() + 1, '\0');
  hv_hex_encode(s.data(), out.data(), s.size(), true);
  out.pop_back();
  return out;
}

// Our encoder writes lowercase hex and quote_plus writes uppercase, so the two characters after
// each '%' are raised. The bound i + 2 < size makes sure both exist.
std::string UpperPercent(std::string s) {
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == '%') {
      s[i + 1] = static_cast<char>(toupper(s[i + 1]));
      s[i + 2] = static_cast<char>(toupper(s[i + 2]));
    }
  }
  return s;
}

TEST(HVCodecIntegration, UrlEncodingAgainstPython) {
  const std::vector<std::string> inputs = {
      "a b",          "&=?/#",   "100%",     "~-._",           "\xC3\xA9\xE4\xB8\xAD\xE6\x96\x87",
      "\x01\x7f\xff", "+",       "%41",      "a+b c",          "tab\there\nnew",
      "  ",           "'\"<>\\", "\x80\x81", "key=val&k2=v 2",
  };
  std::string lines;
  // Each input goes in as one hex line, so arbitrary bytes, newlines included, pass through a text
  // file. The script reads these lines with split().
  for (const auto& in : inputs) lines += Hex(in) + "\n";
  TempFile file(lines);
  // Each line: quote_plus of the bytes, then the hex of unquote_plus of our own encoding.
  std::string ours_lines;
  HVByteBuffer enc;
  // A newline in an input is encoded as %0a, so our encodings can safely be separated by '\n'.
  for (const auto& in : inputs) ours_lines += std::string(hv_url_encode(enc, in.c_str())) + "\n";
  TempFile ours(ours_lines);
  // unquote_plus with latin-1 maps each byte to one character, so encoding back to latin-1 returns
  // the exact decoded bytes.
  std::string script =
      "import sys, urllib.parse as u\n"
      "ins = open(sys.argv[1]).read().split()\n"
      "ours = open(sys.argv[2]).read().split('\\n')\n"
      "for h, o in zip(ins, ours):\n"
      "    print(u.quote_plus(bytes.fromhex(h)), "
      "u.unquote_plus(o, encoding='latin-1').encode('latin-1').hex())\n";
  TempFile py(script);
  std::string out = hvtest::RunOutput({"python3", py.path(), file.path(), ours.path()});
  std::vector<std::pair<std::string, std::string>> rows;
  size_t pos = 0;
  // Splits each output line at its first space. quote_plus output holds no spaces, since spaces
  // become '+'.
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl - pos);
    size_t sp = line.find(' ');
    rows.emplace_back(line.substr(0, sp), sp == std::string::npos ? "" : line.substr(sp + 1));
    pos = nl == std::string::npos ? out.size() : nl + 1;
  }
  ASSERT_EQ(rows.size(), inputs.size()) << out;
  for (size_t i = 0; i < inputs.size(); ++i) {
    HVByteBuffer buf;
    std::string ours_text = hv_url_encode(buf, inputs[i].c_str());
    EXPECT_EQ(UpperPercent(ours_text), rows[i].first) << i;
    EXPECT_EQ(rows[i].second, Hex(inputs[i])) << i;  // python reads our encoding back
    // Our decoder must also read python's uppercase encoding back to the original bytes.
    EXPECT_EQ(std::string(hv_url_decode(buf, rows[i].first.c_str())), inputs[i]) << i;
  }
}

}  // namespace
