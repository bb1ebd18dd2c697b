/*
 * Tests HVFile's path and file helpers inside a fresh mkdtemp folder under /tmp, which is removed
 * after each test. The tests cover folder creation modes and private-folder checks with their
 * reasons, plus sizes and base names. They check that tree removal leaves link targets alone, and
 * that appends and whole-file replacement never write through links and leave 0600 files. They
 * also cover commit-or-discard of HVFileReplacement, chunked reads with their announce and end
 * calls, whole reads and MD5 hex digests.
 */
#include "core/runtime/hv_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/hv_byte_buffer.h"
#include "tests/support/hv_test_process.h"

namespace {

class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hv_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Cleanup uses the system rm, not HVFile::RemoveTree, which is itself under test.
  void TearDown() override { ASSERT_EQ(hvtest::Run({"rm", "-rf", dir_}), 0); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Returns the permission bits, including the setuid, setgid and sticky bits, or 0 if stat fails.
  static mode_t Mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  std::string dir_;
};

TEST_F(FileTest, MakeDirsCreatesPrivateParents) {
  const std::string deep = Path("a/b/c");
  // Although 0776 is asked for, every level comes out 0700.
  EXPECT_TRUE(HVFile::MakeDirs(deep.c_str(), 0776));
  for (const char* sub : {"a", "a/b", "a/b/c"}) EXPECT_EQ(Mode(Path(sub)), 0700u) << sub;
  EXPECT_FALSE(HVFile::MakeDirs(deep.c_str(), 0700));  // exists
  EXPECT_FALSE(HVFile::MakeDirs(nullptr, 0700));
  EXPECT_FALSE(HVFile::MakeDirs("", 0700));
  // A trailing '/' makes the folder through its parent, then reports false.
  EXPECT_FALSE(HVFile::MakeDirs(Path("x/y/").c_str(), 0700));
  EXPECT_TRUE(HVFile::Exists(Path("x/y").c_str()));
  // A parent that is a file: nothing can be made.
  hvtest::WriteFile(Path("file"), "f");
  EXPECT_FALSE(HVFile::MakeDirs(Path("file/sub").c_str(), 0700));
}

TEST_F(FileTest, PrivateDirsAreMadeAndChecked) {
  // Missing folders are made 0700 below a sticky shared one (/tmp) and our own.
  std::string why;
  // A trailing '/' is accepted here, unlike with MakeDirs.
  EXPECT_TRUE(HVFile::MakePrivateDirs(Path("p/q/r/"), &why)) << why;
  for (const char* sub : {"p", "p/q", "p/q/r"}) EXPECT_EQ(Mode(Path(sub)), 0700u) << sub;
  ASSERT_TRUE(HVFile::MakeDirs(Path("open").c_str(), 0700));
  ASSERT_EQ(chmod(Path("open").c_str(), 0777), 0);
  hvtest::WriteFile(Path("file"), "f");
  struct {
    std::string path;
    const char* reason;
  } refused[] = {{Path("open"), "writable by group or others"},
                 {Path("open/sub"), "writable by group or others"},
                 {Path("file/sub"), "not a folder"},
                 {"relative/dir", "not an absolute path"}};
  // Each refusal puts its reason into why. "open/sub" is refused because its parent is 0777, and
  // nothing is made inside it.
  for (const auto& r : refused) {
    EXPECT_FALSE(HVFile::MakePrivateDirs(r.path, &why)) << r.path;
    EXPECT_NE(why.find(r.reason), std::string::npos) << why;
  }
  EXPECT_FALSE(HVFile::Exists(Path("open/sub").c_str()));
}

TEST_F(FileTest, ExistsSizeAndBaseName) {
  hvtest::WriteFile(Path("five"), "12345");
  EXPECT_TRUE(HVFile::Exists(Path("five").c_str()));
  EXPECT_FALSE(HVFile::Exists(Path("none").c_str()));
  // A missing file reports size 0, the same as an empty one. The descriptor overload also returns
  // 0 for -1.
  EXPECT_EQ(HVFile::FileSize(Path("five").c_str()), 5u);
  EXPECT_EQ(HVFile::FileSize(Path("none").c_str()), 0u);
  const int fd = open(Path("five").c_str(), O_RDONLY);
  EXPECT_EQ(HVFile::FileSize(fd), 5u);
  close(fd);
  EXPECT_EQ(HVFile::FileSize(-1), 0u);

  // Both '/' and '\\' count as separators, and a trailing separator gives an empty name.
  const std::pair<const char*, const char*> names[] = {
      {"/var/log/vpncore.log", "vpncore.log"},
      {"C:\\certs\\user.p12", "user.p12"},
      {"dir\\mixed/name", "name"},
      {"plain", "plain"},
      {"/trailing/", ""},
  };
  for (const auto& [path, base] : names) EXPECT_STREQ(HVFile::BaseName(path), base) << path;
}

TEST_F(FileTest, RemoveTreeRemovesLinksWithoutFollowing) {
  ASSERT_TRUE(HVFile::MakeDirs(Path("tree/sub/deeper").c_str(), 0700));
  hvtest::WriteFile(Path("tree/top.txt"), "t");
  hvtest::WriteFile(Path("tree/sub/deeper/leaf.txt"), "l");
  const std::string long_name(200, 'n');
  ASSERT_TRUE(HVFile::MakeDirs(Path("tree/" + long_name).c_str(), 0700));
  hvtest::WriteFile(Path("tree/" + long_name + "/" + long_name),
                    "long path");  // longer than 255 in all
  ASSERT_TRUE(HVFile::MakeDirs(Path("outside").c_str(), 0700));
  hvtest::WriteFile(Path("outside/keep.txt"), "k");
  // A link inside the tree points outside it. RemoveTree deletes the link itself, and the target
  // folder's contents survive.
  ASSERT_EQ(symlink(Path("outside").c_str(), Path("tree/sub/link").c_str()), 0);

  HVFile::RemoveTree(Path("tree").c_str());
  EXPECT_FALSE(HVFile::Exists(Path("tree").c_str()));
  EXPECT_EQ(hvtest::ReadFile(Path("outside/keep.txt")), "k");

  ASSERT_TRUE(HVFile::MakeDirs(Path("empty").c_str(), 0700));
  HVFile::RemoveTree(Path("empty").c_str());
  EXPECT_FALSE(HVFile::Exists(Path("empty").c_str()));
  // A missing path is simply left alone.
  HVFile::RemoveTree(Path("missing").c_str());
}

TEST_F(FileTest, AppendAndReplaceWholeFiles) {
  const std::string path = Path("data.bin");
  EXPECT_TRUE(HVFile::AppendFile(path.c_str(), "ab", 2));
  EXPECT_TRUE(HVFile::AppendFile(path.c_str(), "cd", 2));
  EXPECT_EQ(hvtest::ReadFile(path), "abcd");
  // Files created by AppendFile are 0600.
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_FALSE(HVFile::AppendFile(Path("no/such/dir").c_str(), "x", 1));

  EXPECT_TRUE(HVFile::WriteFile(path.c_str(), "new", 3));
  EXPECT_EQ(hvtest::ReadFile(path), "new");
  EXPECT_TRUE(HVFile::WriteFile(Path("fresh").c_str(), "f", 1));
  EXPECT_EQ(Mode(Path("fresh")), 0600u);
  EXPECT_FALSE(HVFile::WriteFile(Path("no/such/file").c_str(), "x", 1));
  // No temporary file is left beside them.
  const std::string listing = hvtest::RunOutput({"ls", "-A", dir_});
  // ls prints one name per line into a pipe, so two newlines means only data.bin and fresh are
  // present.
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 2);
}

// What another program may have left at the path: nothing of it is followed, written or kept
// readable by others.
TEST_F(FileTest, AppendOpensOnlyAPrivateRegularFileOfOurs) {
  hvtest::WriteFile(Path("victim"), "victim");
  ASSERT_EQ(symlink(Path("victim").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  hvtest::WriteFile(Path("open"), "old");
  ASSERT_EQ(chmod(Path("open").c_str(), 0666), 0);
  struct {
    const char* name;
    bool written;
  } cases[] = {{"link", false}, {"dangling", false}, {"fifo", false}, {"open", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(HVFile::AppendFile(Path(c.name).c_str(), "new", 3), c.written) << c.name;
  }
  EXPECT_EQ(hvtest::ReadFile(Path("victim")), "victim");
  EXPECT_FALSE(HVFile::Exists(Path("nowhere").c_str()));
  EXPECT_EQ(hvtest::ReadFile(Path("open")), "oldnew");
  EXPECT_EQ(Mode(Path("open")), 0600u);
}

TEST_F(FileTest, ReplacementIsWholeOrNothing) {
  const std::string path = Path("target");
  hvtest::WriteFile(path, "old");
  {
    // Destroying the replacement without Commit discards what was written and leaves the old
    // content.
    HVFileReplacement dropped(path.c_str());
    ASSERT_TRUE(dropped.IsOpen());
    EXPECT_TRUE(dropped.Write("half", 4));
  }
  EXPECT_EQ(hvtest::ReadFile(path), "old");
  // A link planted at the target is replaced, never written through.
  hvtest::WriteFile(Path("victim"), "victim");
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink(Path("victim").c_str(), path.c_str()), 0);
  // The target is a link to victim; after Commit it is a 0600 regular file, and victim is
  // unchanged.
  HVFileReplacement file(path.c_str());
  EXPECT_TRUE(file.Write("new ", 4));
  EXPECT_TRUE(file.Write("text", 4));
  EXPECT_TRUE(file.Commit());
  EXPECT_EQ(hvtest::ReadFile(path), "new text");
  EXPECT_EQ(hvtest::ReadFile(Path("victim")), "victim");
  EXPECT_EQ(Mode(path), 0600u);
  const std::string listing = hvtest::RunOutput({"ls", "-A", dir_});
  // Only target and victim remain, so no temporary file is left behind.
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 2) << listing;
}

TEST_F(FileTest, ReadChunksAnnouncesReadsAndEnds) {
  std::string data(40000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  hvtest::WriteFile(Path("big"), data);

  std::vector<std::pair<bool, uint64_t>> calls;
  std::string seen;
  // The callback is first called with null and the total size, then with 16384-byte chunks, then
  // with null and 0 at the end. Here 40000 = 16384 * 2 + 7232.
  const uint64_t total =
      HVFile::ReadChunks(Path("big").c_str(), [&](const unsigned char* p, uint64_t n) {
        calls.emplace_back(p != nullptr, n);
        if (p != nullptr) seen.append(reinterpret_cast<const char*>(p), n);
        return true;
      });
  EXPECT_EQ(total, 40000u);
  EXPECT_EQ(seen, data);
  EXPECT_EQ(calls, (std::vector<std::pair<bool, uint64_t>>{
                       {false, 40000}, {true, 16384}, {true, 16384}, {true, 7232}, {false, 0}}));

  calls.clear();
  EXPECT_EQ(HVFile::ReadChunks(Path("big").c_str(),
                               [&](const unsigned char* p, uint64_t n) {
                                 calls.emplace_back(p != nullptr, n);
                                 // Returning false on the first real chunk stops the read. The
                                 // total counts only the 16384 bytes delivered, and the end call
                                 // still follows, making 3 calls.
                                 return p == nullptr;  // stop after the first chunk
                               }),
            16384u);
  EXPECT_EQ(calls.size(), 3u);

  calls.clear();
  EXPECT_EQ(HVFile::ReadChunks(Path("missing").c_str(),
                               [&](const unsigned char* p, uint64_t n) {
                                 calls.emplace_back(p != nullptr, n);
                                 return true;
                               }),
            0u);
  // A missing file gets only the end call, with no announce.
  EXPECT_EQ(calls, (std::vector<std::pair<bool, uint64_t>>{{false, 0}}));
}

TEST_F(FileTest, ReadWholeFile) {
  std::string data(40000, 'r');
  data[39999] = 'z';
  hvtest::WriteFile(Path("big"), data);
  HVByteBuffer buffer;
  ASSERT_TRUE(HVFile::Read(Path("big").c_str(), buffer));
  ASSERT_EQ(buffer.Length(), 40000u);
  EXPECT_EQ(std::string(buffer.CStr(), 40000), data);

  hvtest::WriteFile(Path("empty"), "");
  HVByteBuffer empty;
  // An empty file reads as false, the same as a missing file or a folder.
  EXPECT_FALSE(HVFile::Read(Path("empty").c_str(), empty));
  EXPECT_EQ(empty.Length(), 0u);
  EXPECT_FALSE(HVFile::Read(Path("missing").c_str(), empty));
  EXPECT_FALSE(HVFile::Read(dir_.c_str(), empty));  // a folder reads nothing
}

TEST_F(FileTest, MD5OfFile) {
  char hex[33];
  hvtest::WriteFile(Path("abc"), "abc");
  // hex needs 33 characters: 32 digits and a NUL. A missing file gives the digest of no data
  // instead of an error.
  HVFile::MD5HashHex(Path("abc").c_str(), hex);
  EXPECT_STREQ(hex, "900150983cd24fb0d6963f7d28e17f72");  // RFC 1321
  HVFile::MD5HashHex(Path("missing").c_str(), hex);
  EXPECT_STREQ(hex, "d41d8cd98f00b204e9800998ecf8427e");  // no data
  hvtest::WriteFile(Path("big"), std::string(40000, 'a'));
  HVFile::MD5HashHex(Path("big").c_str(), hex);
  EXPECT_STREQ(hex, "15725c9aaac02fda4d458ad5416f6992") << hex;
}

}  // namespace
