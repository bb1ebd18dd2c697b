/*
 * Tests whole-file encryption in place or to a target. File size never changes: whole 16-byte
 * blocks are encrypted in the file, and a partial last block is stored as the first bytes of a
 * separate 16-byte tail block handed back to the caller, which decryption needs. Tests also cover
 * the choice of target, the 0600 result mode, refusals that leave files as they were, the work
 * file beside the source, and comparison with openssl.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/security/hv_cipher.h"
#include "core/security/hv_file_crypt.h"
#include "tests/security/crypto_peer.h"

using hvtest::ReadFile;
using hvtest::WriteFile;

namespace {

// Seeded bytes in a std::string, so any byte value, including NUL, can appear.
std::string RandomText(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

mode_t Mode(const std::string& path) {
  struct stat st;
  // Keeps only the permission and special bits; 0 means the file could not be stat'ed.
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class FileCrypt : public testing::Test {
 protected:
  // Each test gets its own fresh scratch folder, removed when the test ends.
  crypto_test::ScratchDir dir_;
};

}  // namespace

// 20 bytes means one whole block plus 4 tail bytes, so the file keeps 20 bytes and the tail block
// carries the rest.
TEST_F(FileCrypt, KeepsSizeAndHandsBackTheTailBlock) {
  const std::string path = dir_.File("doc");
  const std::string plain = RandomText(20, 1);
  WriteFile(path, plain);
  // The file starts at 0644 so the check below shows the result is 0600.
  chmod(path.c_str(), 0644);
  uint8_t tail[16] = {};
  ASSERT_TRUE(hv_aes_crypt_file(true, "pw", path.c_str(), nullptr, tail));
  const std::string cipher = ReadFile(path);
  ASSERT_EQ(20u, cipher.size());
  EXPECT_NE(plain.substr(0, 16), cipher.substr(0, 16));
  EXPECT_EQ(0600u, Mode(path));
  EXPECT_FALSE(Exists(path + ".enc"));
  // The stored tail bytes are the start of the tail block.
  EXPECT_EQ(0, memcmp(cipher.data() + 16, tail, 4));
  // The tail block is the encryption of the zero-padded last 4 bytes.
  uint8_t block[16] = {};
  // The tail block is the last 4 plaintext bytes followed by 12 zeros, encrypted with the same
  // text key.
  memcpy(block, plain.data() + 16, 4);
  uint8_t want[16];
  ASSERT_TRUE(hv_aes_encrypt_blocks("pw", block, want, 16, 256));
  EXPECT_EQ(0, memcmp(want, tail, 16));

  // Decrypting with a zeroed tail block restores the whole blocks only.
  const std::string copy = dir_.File("copy");
  WriteFile(copy, cipher);
  uint8_t zero_tail[16] = {};
  // A zeroed tail block still lets the whole first block decrypt, but the last 4 bytes come out
  // wrong.
  ASSERT_TRUE(hv_aes_crypt_file(false, "pw", copy.c_str(), "", zero_tail));
  const std::string partial = ReadFile(copy);
  EXPECT_EQ(plain.substr(0, 16), partial.substr(0, 16));
  EXPECT_NE(plain.substr(16), partial.substr(16));

  ASSERT_TRUE(hv_aes_crypt_file(false, "pw", path.c_str(), path.c_str(), tail));
  EXPECT_EQ(plain, ReadFile(path));
}

TEST_F(FileCrypt, WholeBlocksLeaveTheTailBlockAlone) {
  // Sizes are whole multiples of 16 (0, 32 and 30736 = 1921 blocks), so no tail block exists.
  for (size_t size : {0u, 32u, 10240u * 3 + 16u}) {
    const std::string path = dir_.File("f" + std::to_string(size));
    const std::string plain = RandomText(size, static_cast<unsigned>(size));
    WriteFile(path, plain);
    uint8_t tail[16];
    // The 0xAB fill shows the tail buffer is neither written nor needed.
    memset(tail, 0xAB, sizeof(tail));
    ASSERT_TRUE(hv_aes_crypt_file(true, "pw", path.c_str(), nullptr, tail));
    for (uint8_t b : tail) ASSERT_EQ(0xAB, b);
    ASSERT_EQ(size, ReadFile(path).size());
    ASSERT_TRUE(hv_aes_crypt_file(false, "pw", path.c_str(), nullptr, tail));
    EXPECT_EQ(plain, ReadFile(path)) << size;
  }
}

// A null, empty, or same-path target replaces the source file. Any other target receives the
// result, and the source stays as it was.
TEST_F(FileCrypt, TargetChoice) {
  const std::string plain = RandomText(50, 2);
  struct Case {
    const char* name;
    const char* target;  // "@path" means the path itself, "@other" another file
    bool path_replaced;
  };
  const Case cases[] = {{"null", nullptr, true},
                        {"empty", "", true},
                        {"same", "@path", true},
                        {"other", "@other", false}};
  for (const auto& c : cases) {
    const std::string path = dir_.File(std::string("src_") + c.name);
    const std::string other = dir_.File(std::string("dst_") + c.name);
    WriteFile(path, plain);
    WriteFile(other, "old contents");
    std::string target_text;
    const char* target = c.target;
    // The placeholders become real paths here, because the case table cannot hold each test's
    // scratch paths.
    if (target != nullptr && strcmp(target, "@path") == 0) {
      target_text = path;
      target = target_text.c_str();
    } else if (target != nullptr && strcmp(target, "@other") == 0) {
      target = other.c_str();
    }
    uint8_t tail[16] = {};
    ASSERT_TRUE(hv_aes_crypt_file(true, "pw", path.c_str(), target, tail)) << c.name;
    const std::string result = ReadFile(c.path_replaced ? path : other);
    EXPECT_EQ(50u, result.size()) << c.name;
    EXPECT_NE(plain, result) << c.name;
    if (c.path_replaced) {
      EXPECT_EQ("old contents", ReadFile(other)) << c.name;
    } else {
      EXPECT_EQ(plain, ReadFile(path)) << c.name;
    }
    EXPECT_FALSE(Exists(path + ".enc")) << c.name;
  }
}

// Each failure must return false and leave the source, target and work file as they were.
TEST_F(FileCrypt, FailuresLeaveFilesAsTheyWere) {
  uint8_t tail[16] = {};
  // A missing source: false and no work file.
  const std::string missing = dir_.File("missing");
  EXPECT_FALSE(hv_aes_crypt_file(true, "pw", missing.c_str(), nullptr, tail));
  EXPECT_FALSE(Exists(missing + ".enc"));
  EXPECT_FALSE(Exists(missing));

  // A rename that fails (the target is a non-empty folder) is reported, and nothing moves.
  const std::string path = dir_.File("src");
  const std::string plain = RandomText(40, 3);
  WriteFile(path, plain);
  const std::string folder = dir_.File("folder");
  std::filesystem::create_directory(folder);
  WriteFile(folder + "/inside", "x");
  // Renaming onto a non-empty folder fails, so the call reports failure. The source keeps its
  // plaintext and no work file is left.
  EXPECT_FALSE(hv_aes_crypt_file(true, "pw", path.c_str(), folder.c_str(), tail));
  EXPECT_EQ(plain, ReadFile(path));
  EXPECT_EQ("x", ReadFile(folder + "/inside"));
  EXPECT_FALSE(Exists(path + ".enc"));

  // The body never writes over its own source.
  HVCrytoAlgoSM4 algo("pw");
  // The lower-level body refuses to write the output over its input path.
  EXPECT_FALSE(hv_crypt_file_body(true, algo, path.c_str(), path.c_str(), tail));
  EXPECT_EQ(plain, ReadFile(path));

  // A source that is not a regular file is refused.
  EXPECT_FALSE(hv_aes_crypt_file(true, "pw", folder.c_str(), nullptr, tail));

  // A partial last block to decrypt needs the tail block.
  EXPECT_FALSE(hv_aes_crypt_file(false, "pw", path.c_str(), nullptr, nullptr));
  EXPECT_EQ(plain, ReadFile(path));

  // SM4 with an empty password is refused before any file is touched.
  EXPECT_FALSE(hv_sm4_crypt_file(true, "", path.c_str(), nullptr, tail));
  EXPECT_EQ(plain, ReadFile(path));
  EXPECT_FALSE(Exists(path + ".enc"));
}

TEST_F(FileCrypt, WorkFileIsCreatedFreshNotThroughALink) {
  const std::string path = dir_.File("src");
  const std::string victim = dir_.File("victim");
  WriteFile(path, RandomText(33, 4));
  WriteFile(victim, "keep me");
  // A symbolic link already sits at the work file name and points to another file.
  ASSERT_EQ(0, symlink(victim.c_str(), (path + ".enc").c_str()));
  uint8_t tail[16] = {};
  ASSERT_TRUE(hv_aes_crypt_file(true, "pw", path.c_str(), nullptr, tail));
  // The linked file keeps its content, so the work file was made new instead of opened through the
  // link.
  EXPECT_EQ("keep me", ReadFile(victim));
  EXPECT_EQ(33u, ReadFile(path).size());
  EXPECT_EQ(0600u, Mode(path));
}

TEST_F(FileCrypt, Sm4FileRoundTrip) {
  const std::string path = dir_.File("sm4");
  // 10247 bytes: many whole blocks plus a 7-byte tail.
  const std::string plain = RandomText(10240 + 7, 5);
  WriteFile(path, plain);
  uint8_t tail[16] = {};
  ASSERT_TRUE(hv_sm4_crypt_file(true, "pass", path.c_str(), nullptr, tail));
  EXPECT_NE(plain, ReadFile(path));
  EXPECT_EQ(plain.size(), ReadFile(path).size());
  ASSERT_TRUE(hv_sm4_crypt_file(false, "pass", path.c_str(), nullptr, tail));
  EXPECT_EQ(plain, ReadFile(path));
}

// The whole blocks of an encrypted file are what openssl enc -nopad makes of them, and the tail
// block is its encryption of the zero-padded rest.
TEST(FileCryptIntegration, MatchesOpensslEnc) {
  HV_ASSERT_PROGRAMS("openssl");
  crypto_test::ScratchDir dir;
  // 20480 + 100 + 9 = 20589 bytes, so `whole` is 1286 × 16 = 20576 and the remaining 13 bytes form
  // the tail.
  const std::string plain = RandomText(10240 * 2 + 100 + 9, 6);
  const size_t whole = plain.size() / 16 * 16;
  std::string padded = plain.substr(0, whole) + plain.substr(whole);
  // Zero-fills the last partial block to 16 bytes, giving 20592 bytes for openssl to encrypt
  // without padding.
  padded.resize(whole + 16, '\0');
  const std::string padded_path = dir.File("padded");
  WriteFile(padded_path, padded);
  struct Algo {
    const char* name;
    const char* cipher;
    std::string key_hex;
    bool sm4;
  };
  const std::string password = "file-password";
  const Algo algos[] = {
      {"aes", "-aes-256-ecb",
       crypto_test::Hex(password.data(), password.size()) +
           std::string(2 * (32 - password.size()), '0'),
       false},
      // SM4: the password repeated to 16 characters.
      {"sm4", "-sm4-ecb", crypto_test::Hex((password + password).data(), 16), true},
  };
  for (const auto& a : algos) {
    const std::string path = dir.File(a.name);
    WriteFile(path, plain);
    uint8_t tail[16] = {};
    ASSERT_TRUE(a.sm4 ? hv_sm4_crypt_file(true, password.c_str(), path.c_str(), nullptr, tail)
                      : hv_aes_crypt_file(true, password.c_str(), path.c_str(), nullptr, tail));
    const std::string out = dir.File(std::string(a.name) + ".openssl");
    ASSERT_EQ(0, hvtest::Run({"openssl", "enc", a.cipher, "-nopad", "-K", a.key_hex, "-in",
                              padded_path, "-out", out}));
    const std::string theirs = ReadFile(out);
    ASSERT_EQ(whole + 16, theirs.size());
    const std::string ours = ReadFile(path);
    // The file holds every whole block plus the first 13 bytes of openssl's last block, which
    // together make openssl's first 20589 bytes.
    EXPECT_EQ(theirs.substr(0, plain.size()), ours) << a.name;
    // The tail block returned must equal openssl's final 16 bytes.
    EXPECT_EQ(theirs.substr(whole), std::string(reinterpret_cast<char*>(tail), 16)) << a.name;
  }
}
