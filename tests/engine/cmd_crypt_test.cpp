// The buffer and file encryption commands against OpenSSL's command line on the same key
// bytes: the stored formats (zero-padded ECB blocks plus the plain length; same-size files with
// the last partial block as "cipher_tail") and their refusals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"
#include "tests/engine/cmd_test_util.h"
#include "tests/support/hv_test_process.h"
#include "tests/security/crypto_peer.h"

namespace {

using crypto_test::Hex;
using crypto_test::ScratchDir;
using hvtest::CmdReply;
using hvtest::RunCmd;

// The AES key as the commands make it from a text: its first 32 bytes, zero-padded.
std::string AesKeyHex(const std::string& text) {
  // Texts over 32 bytes are cut and shorter ones are zero-padded: "secret-key" gives its 10 bytes
  // plus 22 zero bytes, and the 40-byte case keeps only its first 32.
  std::string key = text.substr(0, 32);
  key.resize(32, '\0');
  return Hex(key.data(), key.size());
}

// The SM4 key: the text repeated, its first 16 bytes.
std::string Sm4KeyHex(const std::string& text) {
  std::string key;
  while (key.size() < 16) key += text;
  return Hex(key.data(), 16);
}

// Encrypts stdin with a raw hex key in ECB mode, so no IV is needed. With pad false, -nopad makes
// the output exactly as long as the input, which must then be whole 16-byte blocks. stderr is
// discarded, so an openssl failure shows up only as short or empty output.
std::string OpensslEnc(const std::string& cipher, const std::string& key_hex,
                       const std::string& data, bool pad) {
  std::vector<std::string> args = {"openssl", "enc", "-" + cipher, "-K", key_hex};
  if (!pad) args.push_back("-nopad");
  return hvtest::RunProcess(args, data, hvtest::Stderr::kDiscard).out;
}

// The command takes the data as Base64 and the direction as the text "1" or "0"; the results are
// compared after Unbase64.
CmdReply Buffer(const std::string& data, bool encrypt, const std::string& password,
                const std::string& algorithm) {
  return RunCmd("vspace_crypt_buffer", HVJSON{{"base64", hvtest::Base64(data)},
                                              {"encrypt", encrypt ? "1" : "0"},
                                              {"password", password},
                                              {"algorithm", algorithm}});
}

// The cases cover lower- and upper-case algorithm names, a key text longer than 32 bytes, an exact
// block and a single byte.
TEST(CmdCrypt, BufferFormatMatchesOpenssl) {
  struct Case {
    const char* algorithm;
    const char* cipher;
    std::string password;
    size_t length;
  };
  const Case cases[] = {
      {"aes", "aes-256-ecb", "secret-key", 5},
      {"AES", "aes-256-ecb", std::string(40, 'k'), 33},  // only 32 bytes of the text count
      {"sm4", "sm4-ecb", "pw", 16},
      {"SM4", "sm4-ecb", "a much longer sm4 password", 1},
  };
  for (const Case& c : cases) {
    std::string plain(c.length, '\0');
    // A cycling lowercase alphabet, so that every block of the plain text differs.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>('a' + i % 26);
    const CmdReply enc = Buffer(plain, true, c.password, c.algorithm);
    ASSERT_EQ(enc.code, 0) << c.algorithm;
    const std::string sealed = hvtest::Unbase64(enc.Str("base64"));
    // Rounds up to whole blocks: 5 and 1 give 16, 16 stays 16, and 33 gives 48.
    const size_t blocks = (c.length + 15) / 16 * 16;
    // The stored form is the zero-padded cipher blocks followed by a 4-byte plain length.
    ASSERT_EQ(sealed.size(), blocks + 4) << c.algorithm;
    std::string padded = plain;
    padded.resize(blocks, '\0');
    const std::string key =
        std::string(c.cipher) == "sm4-ecb" ? Sm4KeyHex(c.password) : AesKeyHex(c.password);
    if (blocks > 0) {
      // Zero-padding here and then encrypting with -nopad reproduces the command's blocks byte for
      // byte.
      EXPECT_EQ(sealed.substr(0, blocks), OpensslEnc(c.cipher, key, padded, false));
    }
    // A big-endian 4-byte length; only the low byte is set because every case is under 256, so 33
    // gives 00 00 00 21.
    const std::string length_field = std::string("\0\0\0", 3) + static_cast<char>(c.length);
    EXPECT_EQ(sealed.substr(blocks), length_field);
    // Here encrypt is the integer 0, not the text "0", so the command must accept both forms; the
    // trailing length cuts the zero padding back off.
    const CmdReply dec = RunCmd("vspace_crypt_buffer", HVJSON{{"base64", enc.Str("base64")},
                                                              {"encrypt", 0},
                                                              {"password", c.password},
                                                              {"algorithm", c.algorithm}});
    EXPECT_EQ(dec.code, 0) << c.algorithm;
    EXPECT_EQ(hvtest::Unbase64(dec.Str("base64")), plain) << c.algorithm;
  }
}

TEST(CmdCrypt, PaddedSm4AndBase64Keys) {
  const std::string plain = "0123456789abcdef";
  // Under "sm4_ecb_optimized" the output carries standard block padding and no length field, so a
  // full 16-byte input gains a whole extra block.
  const CmdReply enc = Buffer(plain, true, "pw", "sm4_ecb_optimized");
  ASSERT_EQ(enc.code, 0);
  const std::string sealed = hvtest::Unbase64(enc.Str("base64"));
  EXPECT_EQ(sealed.size(), 32u);  // a whole padding block
  EXPECT_EQ(sealed, OpensslEnc("sm4-ecb", Sm4KeyHex("pw"), plain, true));
  // Decryption with the name in upper case strips that padding again.
  EXPECT_EQ(hvtest::Unbase64(Buffer(sealed, false, "pw", "SM4_ECB_OPTIMIZED").Str("base64")),
            plain);

  // "[base64]" and a Base64 text stand for the decoded key; with a blank the text is the key.
  const std::string a =
      Buffer(plain, true, "[base64]" + hvtest::Base64("real key"), "aes").Str("base64");
  // The "[base64]" prefix plus valid Base64 must seal exactly as the decoded text given directly.
  EXPECT_EQ(a, Buffer(plain, true, "real key", "aes").Str("base64"));
  // The blank makes the text invalid Base64, so the whole string, prefix included, is taken as the
  // key text and run through AesKeyHex.
  const std::string blank = "[base64]cmVh bCBrZXk=";
  // One 16-byte AES block followed by the length field for 16 plain bytes.
  EXPECT_EQ(Buffer(plain, true, blank, "aes").Str("base64"),
            hvtest::Base64(OpensslEnc("aes-256-ecb", AesKeyHex(blank), plain, false) +
                           std::string("\0\0\0\x10", 4)));
}

TEST(CmdCrypt, MalformedCipherTextsAnswerOne) {
  // "hello" seals to one block plus the 4-byte length, 20 bytes.
  const std::string good = hvtest::Unbase64(Buffer("hello", true, "k", "aes").Str("base64"));
  ASSERT_EQ(good.size(), 20u);
  struct Case {
    std::string data;
    const char* algorithm;
    const char* password;
  };
  std::string too_long = good;
  // Byte 19 is the low byte of the length field; 17 asks for more than the 16 cipher bytes
  // present.
  too_long[19] = 17;  // the length field names more than one block
  const Case cases[] = {
      {good.substr(0, 19), "aes", "k"},   // 16k + 3
      {good + "x", "aes", "k"},           // 16k + 5
      {too_long, "aes", "k"},             // 16k + 1 .. 16k + 4 bytes of data asked for
      {std::string(4, '\0'), "sm4", ""},  // SM4 without a key
      {std::string(17, 'z'), "sm4_ecb_optimized", "k"},  // no valid padding
  };
  for (const Case& c : cases) {
    // Every one of these must fail with code 1 and return no data.
    const CmdReply r = Buffer(c.data, false, c.password, c.algorithm);
    EXPECT_EQ(r.code, 1) << c.algorithm << " " << c.data.size();
    EXPECT_FALSE(r.Has("base64"));
  }
  // Encrypting with SM4 and an empty password is refused as well.
  EXPECT_EQ(Buffer("abc", true, "", "sm4").code, 1);
  // An empty text does nothing at all.
  const CmdReply none = RunCmd("vspace_crypt_buffer", "{\"base64\": \"\", \"encrypt\": 1}");
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.OwnKeys(), 0u);
}

CmdReply CryptFile(bool encrypt, const std::string& src, const std::string& dst,
                   const std::string& tail = "") {
  // The tail defaults to empty for encryption. The key comes from "file password" as AES, whatever
  // the algorithm field says.
  return RunCmd("vspace_crypt_file", HVJSON{{"encrypt", encrypt ? 1 : 0},
                                            {"src_file", src},
                                            {"dst_file", dst},
                                            {"cipher_tail", tail},
                                            {"password", "file password"},
                                            {"algorithm", "sm4"}});  // files are always AES
}

TEST(CmdCrypt, FilesKeepTheirSizeAndTail) {
  ScratchDir dir;
  // 20 bytes gives one whole block and a 4-byte rest, 32 gives two blocks and no rest, and 7 gives
  // only a partial block.
  for (size_t length : {20u, 32u, 7u}) {
    std::string plain(length, '\0');
    for (size_t i = 0; i < length; ++i) plain[i] = static_cast<char>(i * 7 + 1);
    const std::string path = dir.File("f" + std::to_string(length));
    ASSERT_TRUE(hvtest::WriteFile(path, plain));
    // With an empty destination the source file is encrypted in place, which is why path is read
    // back below.
    const CmdReply enc = CryptFile(true, path, "");
    ASSERT_EQ(enc.code, 0);
    const std::string tail = enc.Str("cipher_tail");
    // The tail is always one block written as 32 hex digits.
    ASSERT_EQ(tail.size(), 32u);
    const std::string sealed = hvtest::ReadFile(path);
    ASSERT_EQ(sealed.size(), length);
    // Bytes that fill whole blocks, e.g. 16 for a 20-byte file.
    const size_t whole = length / 16 * 16;
    const std::string key = AesKeyHex("file password");
    if (whole > 0) {
      EXPECT_EQ(sealed.substr(0, whole),
                OpensslEnc("aes-256-ecb", key, plain.substr(0, whole), false));
    }
    if (length % 16 == 0) {
      // With no partial block the tail is all '0' digits.
      EXPECT_EQ(tail, std::string(32, '0'));
    } else {
      // The rest is zero-padded to one block and encrypted. The file keeps only the first length -
      // whole cipher bytes, e.g. 4 of 16 for a 20-byte file, and the full block exists only in the
      // tail.
      std::string last = plain.substr(whole);
      last.resize(16, '\0');
      const std::string block = OpensslEnc("aes-256-ecb", key, last, false);
      EXPECT_EQ(tail, Hex(block.data(), block.size()));
      EXPECT_EQ(sealed.substr(whole), block.substr(0, length - whole));
    }
    // Decrypted into another file: the source stays, the target gets the plain bytes back.
    const std::string out = path + ".plain";
    // Decryption needs the tail to rebuild the cut last block.
    ASSERT_EQ(CryptFile(false, path, out, tail).code, 0);
    EXPECT_EQ(hvtest::ReadFile(out), plain);
    EXPECT_EQ(hvtest::ReadFile(path), sealed);
  }
}

TEST(CmdCrypt, FileFailuresLeaveTheTargetWhole) {
  ScratchDir dir;
  const std::string target = dir.File("target");
  // The target holds known bytes so that any partial write by a failed run shows up.
  ASSERT_TRUE(hvtest::WriteFile(target, "keep me"));
  const std::string src = dir.File("src");
  ASSERT_TRUE(hvtest::WriteFile(src, std::string(20, 's')));
  struct Case {
    std::string src;
    std::string tail;
  };
  // A missing source, a tail of only 8 hex digits, and a 32-character tail ending in the non-hex
  // 'g'.
  const Case cases[] = {
      {dir.File("missing"), ""},
      {src, "00112233"},                  // a tail is one whole block
      {src, std::string(31, '0') + "g"},  // of hex digits
  };
  for (const Case& c : cases) {
    const CmdReply r = CryptFile(false, c.src, target, c.tail);
    EXPECT_EQ(r.code, 1) << c.src << " " << c.tail;
    EXPECT_FALSE(r.Has("cipher_tail"));
    // Each failure must leave the target's contents untouched.
    EXPECT_EQ(hvtest::ReadFile(target), "keep me");
  }
  // Failed runs also leave no ".enc" file beside either source.
  EXPECT_FALSE(std::filesystem::exists(src + ".enc"));
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing.enc")));
}

}  // namespace
