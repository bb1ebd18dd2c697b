// Our part of the store on disk: private, replaced whole, locked across writers.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "helper/netconfig/hvx_store_file.h"
#include "tests/helper_netconfig/netconfig_fixture.h"
#include "tests/support/hv_test_process.h"

namespace {

namespace fs = std::filesystem;

// mkdtemp makes a unique scratch directory. folder_ is a subfolder not yet created, so tests see
// how the store makes it, and TearDown removes everything. log_ collects what the store logs.
class StoreFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hvx-store-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
    folder_ = scratch_ / "halvlink";
  }
  void TearDown() override { fs::remove_all(scratch_); }

  fs::path scratch_;
  fs::path folder_;
  hvtest::LogCapture log_;
};

TEST_F(StoreFileTest, WritesAPrivateFileInAPrivateFolder) {
  HVXStoreFile file(folder_);
  // Before any write, read gives the empty state, and update then creates the folder as 0700 and
  // store.json as 0600.
  EXPECT_EQ(file.read(), HVXStoreFile::emptyState());
  ASSERT_TRUE(file.update([](HVJSON& state) {
    state["keys"]["Setup:/X"] = {{"a", 1}};
    return true;
  }));
  struct stat st {};
  ASSERT_EQ(stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((folder_ / "store.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(file.read()["keys"]["Setup:/X"], (HVJSON{{"a", 1}}));
  // The text is our JSON dump, read back the same.
  EXPECT_EQ(hvtest::ReadFile(folder_ / "store.json"), hv_json_dump(file.read()));
  // A change that answers false writes nothing.
  file.update([](HVJSON& state) {
    state["keys"].clear();
    return false;
  });
  // The keys written by the first update are still there, so the clear in the refused change was
  // not saved.
  EXPECT_FALSE(file.read()["keys"].empty());
}

TEST_F(StoreFileTest, CorruptOrForeignFilesReadAsEmpty) {
  fs::create_directories(folder_);
  fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
  const struct {
    const char* what;
    std::string text;
    HVJSON state;
  } cases[] = {
      {"not JSON", "{\"keys\": {", HVXStoreFile::emptyState()},
      {"not an object", "[1, 2]", HVXStoreFile::emptyState()},
      {"members of the wrong type",
       R"({"keys": [1], "dns_appends": {"en0": ["192.0.2.1", 7], "en1": "x"}, "resolved_links": ["utun1", 3]})",
       {{"keys", HVJSON::object()},
        {"dns_appends", {{"en0", {"192.0.2.1"}}}},
        {"resolved_links", {"utun1"}},
        {"owners", HVJSON::object()}}},
      {"owners of the wrong type",
       R"({"keys": {"a": 1}, "owners": {"keys": {"a": -4, "b": "1000"}}})",
       {{"keys", {{"a", 1}}},
        {"dns_appends", HVJSON::object()},
        {"resolved_links", HVJSON::array()},
        {"owners", HVJSON::object()}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(hvtest::WriteFile(folder_ / "store.json", c.text));
    chmod((folder_ / "store.json").c_str(), 0600);
    log_.clear();
    EXPECT_EQ(HVXStoreFile(folder_).read(), c.state) << c.what;
    EXPECT_EQ(log_.lines().size(), 1u) << c.what;
  }

  // A file others may write, and a link, are not trusted.
  ASSERT_TRUE(hvtest::WriteFile(folder_ / "store.json", R"({"keys": {"a": 1}})"));
  // World-writable permissions make the file read as empty. So does a symlink pointing at a file
  // that would read fine.
  chmod((folder_ / "store.json").c_str(), 0666);
  EXPECT_EQ(HVXStoreFile(folder_).read(), HVXStoreFile::emptyState());
  fs::remove(folder_ / "store.json");
  ASSERT_TRUE(hvtest::WriteFile(scratch_ / "elsewhere.json", R"({"keys": {"a": 1}})"));
  fs::create_symlink(scratch_ / "elsewhere.json", folder_ / "store.json");
  EXPECT_EQ(HVXStoreFile(folder_).read(), HVXStoreFile::emptyState());
}

TEST_F(StoreFileTest, OwnersAreKeptAndAnEntryWithoutOneIsRoots) {
  fs::create_directories(folder_);
  fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
  // A file of the format without owners reads whole; its entries are root's.
  ASSERT_TRUE(hvtest::WriteFile(
      folder_ / "store.json",
      R"({"keys": {"State:/Network/Service/S/IPv4": {}}, "dns_appends": {"en0": ["192.0.2.9"]}, "resolved_links": ["utun1"]})"));
  chmod((folder_ / "store.json").c_str(), 0600);
  HVXStoreFile file(folder_);
  HVJSON state = file.read();
  EXPECT_EQ(state["dns_appends"]["en0"], HVJSON::array({"192.0.2.9"}));
  EXPECT_EQ(hvx_store_owner(state, HVX_STORE_KEYS, "State:/Network/Service/S/IPv4"), 0u);
  EXPECT_EQ(hvx_store_owner(state, HVX_STORE_DNS_APPENDS, "en0"), 0u);
  EXPECT_EQ(hvx_store_owner(state, HVX_STORE_RESOLVED_LINKS, "utun1"), 0u);
  // 1000 against 0 is refused, 0 against 1000 is allowed, and equal uids are allowed.
  EXPECT_FALSE(hvx_store_may_touch(1000, 0));
  EXPECT_TRUE(hvx_store_may_touch(0, 1000));
  EXPECT_TRUE(hvx_store_may_touch(1000, 1000));
  // Owners written survive the round trip, a uid past the parser's integers included.
  ASSERT_TRUE(file.update([](HVJSON& s) {
    hvx_store_set_owner(s, HVX_STORE_KEYS, "State:/Network/Service/S/IPv4", 1000);
    hvx_store_set_owner(s, HVX_STORE_DNS_APPENDS, "en0", 4294967294u);
    // Forgetting an owner makes the entry read as 0 again, as the last check below shows.
    hvx_store_forget_owner(s, HVX_STORE_RESOLVED_LINKS, "utun1");
    return true;
  }));
  state = file.read();
  EXPECT_EQ(hvx_store_owner(state, HVX_STORE_KEYS, "State:/Network/Service/S/IPv4"), 1000u);
  EXPECT_EQ(hvx_store_owner(state, HVX_STORE_DNS_APPENDS, "en0"), 4294967294u);
  EXPECT_EQ(hvx_store_owner(state, HVX_STORE_RESOLVED_LINKS, "utun1"), 0u);
}

TEST_F(StoreFileTest, RefusesAFolderOthersMayWrite) {
  fs::create_directories(folder_);
  // In a 0777 folder, update fails before calling the change, so ran stays false, and the refusal
  // is logged.
  chmod(folder_.c_str(), 0777);
  HVXStoreFile file(folder_);
  bool ran = false;
  EXPECT_FALSE(file.update([&](HVJSON&) { return ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(log_.contains("not a private folder"));
}

TEST_F(StoreFileTest, ConcurrentWritersLoseNoUpdate) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread holds its own HVXStoreFile on the same folder. A lost increment would show up
    // unless the lock covers the whole read, change and write.
    threads.emplace_back([this] {
      HVXStoreFile file(folder_);
      for (int i = 0; i < kEach; ++i) {
        file.update([](HVJSON& state) {
          HVJSON& n = state["keys"]["Setup:/count"];
          n = n.is_number() ? n.get<int>() + 1 : 1;
          return true;
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads × 25 increments each must give 100.
  EXPECT_EQ(HVXStoreFile(folder_).read()["keys"]["Setup:/count"], kThreads * kEach);
}

}  // namespace
