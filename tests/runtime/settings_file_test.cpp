// The settings file: what it may hold, what is skipped or refused, and where it is looked for.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>

#include "core/runtime/hv_settings.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temp directory with a 0700 subfolder holding settings.json. Settings are
// cleared before and after each test so loaded values never carry over. The folder must be 0700
// because the loader refuses a folder others may write.
class SettingsFile : public testing::Test {
 protected:
  void SetUp() override {
    HVSettings::Clear();
    char tmpl[] = "/tmp/hv_settings_XXXXXX";
    dir_ = mkdtemp(tmpl);
    folder_ = dir_ / "ostrelle";
    fs::create_directory(folder_);
    chmod(folder_.c_str(), 0700);
    path_ = (folder_ / "settings.json").string();
  }
  void TearDown() override {
    HVSettings::Clear();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The mode is applied after writing and defaults to 0600, since the loader refuses a file that
  // group or others may read or write.
  void Write(const std::string& text, mode_t mode = 0600) {
    std::ofstream(path_) << text;
    chmod(path_.c_str(), mode);
  }

  fs::path dir_;
  fs::path folder_;
  std::string path_;
};

TEST_F(SettingsFile, TakesKnownKeysOfTheirTypeAndSkipsTheRestByKey) {
  // Known keys of the right type are taken. A list is joined with commas, and a comma-separated
  // string for a list key is kept as it is. Unknown keys, wrong types, null, a list with a
  // non-string item, a fraction and a quoted number are each skipped, yet the file still loads.
  Write(R"({"ssl_verify_peer": false,
            "ssl_server_pass_phrase": "s3cret",
            "dock_fallback_resolvers": ["127.0.0.1", "::1"],
            "tunnel_bypass_addresses": "10.0.0.1,10.0.0.2",
            "tools_ipinfo_hosts": ["", "", "127.0.0.1:8080"],
            "no_such_key": "x",
            "private_dir": 42,
            "sm4_default_key": null,
            "dns_ipinfo_hosts": ["a.example", 7],
            "httpd_workers": 4,
            "net_data_timeout": 2.5,
            "httpd_queue": "8"})");
  EXPECT_TRUE(HVSettings::LoadFile(path_.c_str()));
  EXPECT_FALSE(HVSettings::GetBool("ssl_verify_peer", true));
  EXPECT_EQ("s3cret", HVSettings::GetString("ssl_server_pass_phrase", ""));
  EXPECT_EQ("127.0.0.1,::1", HVSettings::GetString("dock_fallback_resolvers", ""));
  EXPECT_EQ("10.0.0.1,10.0.0.2", HVSettings::GetString("tunnel_bypass_addresses", ""));
  EXPECT_EQ(4, HVSettings::GetNumber("httpd_workers", 0));
  // A list read by position keeps its empty places.
  EXPECT_EQ(",,127.0.0.1:8080", HVSettings::GetString("tools_ipinfo_hosts", ""));
  // A skipped key leaves no entry at all, not even a default.
  for (const char* skipped : {"no_such_key", "private_dir", "sm4_default_key", "dns_ipinfo_hosts",
                              "net_data_timeout", "httpd_queue"}) {
    EXPECT_FALSE(HVSettings::Find(skipped).has_value()) << skipped;
  }
}

// A key the README documents but the loader does not know could never be set by a deployment.
TEST_F(SettingsFile, EveryKeyTheReadmeListsCanBeSet) {
  std::ifstream readme(std::string(HV_SOURCE_DIR) + "/README.md");
  // Matches README table rows of the form "| `key` | type |". Each row's key is then loaded alone
  // with a sample value of its type.
  const std::regex row(R"(^\| `([A-Za-z0-9_]+)` \| (text|list|bool|number) \|)");
  const std::map<std::string, std::string> sample = {
      {"text", R"("x")"}, {"list", R"(["x"])"}, {"bool", "true"}, {"number", "5"}};
  int rows = 0;
  for (std::string line; std::getline(readme, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    ++rows;
    HVSettings::Clear();
    const std::string key = m[1];
    EXPECT_TRUE(HVSettings::LoadText("{\"" + key + "\": " + sample.at(m[2]) + "}", "test"));
    EXPECT_TRUE(HVSettings::Find(key).has_value()) << key << " is documented but not loaded";
  }
  // Without this check, a table the pattern never matched would pass silently.
  EXPECT_GT(rows, 0) << "the README's settings table was not found";
}

TEST_F(SettingsFile, NumbersAreWholeAndFromOne) {
  struct Case {
    const char* value;
    const char* taken;  // null: skipped
  } cases[] = {{"45", "45"},     {"1", "1"},          {"0", nullptr},   {"-3", nullptr},
               {"1.5", nullptr}, {"\"45\"", nullptr}, {"true", nullptr}};
  for (const Case& c : cases) {
    HVSettings::Clear();
    Write(std::string(R"({"heartbeat_interval_seconds": )") + c.value + "}");
    EXPECT_TRUE(HVSettings::LoadFile(path_.c_str())) << c.value;
    const auto found = HVSettings::Find("heartbeat_interval_seconds");
    EXPECT_EQ(found.has_value(), c.taken != nullptr) << c.value;
    if (c.taken != nullptr && found.has_value()) {
      EXPECT_EQ(*found, c.taken);
    }
  }
}

TEST_F(SettingsFile, AFileThatIsMissingMalformedOrNotAnObjectChangesNothing) {
  HVSettings::SetString("ssl_server_pass_phrase", "before");
  EXPECT_FALSE(HVSettings::LoadFile(path_.c_str()));  // missing
  // Unterminated, non-object, empty and trailing-text files each fail and keep the value set
  // before.
  for (const char* text : {"{\"ssl_server_pass_phrase\": \"after\"", "[1, 2]", "",
                           "{\"ssl_server_pass_phrase\": \"after\"} trailing"}) {
    Write(text);
    EXPECT_FALSE(HVSettings::LoadFile(path_.c_str())) << text;
    EXPECT_EQ("before", HVSettings::GetString("ssl_server_pass_phrase", "")) << text;
  }
  EXPECT_FALSE(HVSettings::LoadFile(nullptr));
  EXPECT_FALSE(HVSettings::LoadFile(""));
}

TEST_F(SettingsFile, RefusesAFileOthersMayReadOrWriteALinkAndAFolderOthersMayWrite) {
  const std::string text = R"({"ssl_server_pass_phrase": "taken"})";
  // Each mode sets one group or other read or write bit, and each one alone is enough to refuse
  // the file.
  for (mode_t mode : {0644, 0640, 0604, 0620, 0602}) {
    Write(text, mode);
    EXPECT_FALSE(HVSettings::LoadFile(path_.c_str())) << std::oct << mode;
  }
  EXPECT_FALSE(HVSettings::Find("ssl_server_pass_phrase").has_value());

  // A link is never followed, even to a private file.
  const std::string real = (folder_ / "real.json").string();
  std::ofstream(real) << text;
  chmod(real.c_str(), 0600);
  std::filesystem::remove(path_);
  std::filesystem::create_symlink(real, path_);
  // A link is refused even though the file it points to is private.
  EXPECT_FALSE(HVSettings::LoadFile(path_.c_str()));
  std::filesystem::remove(path_);

  Write(text, 0600);
  // A private file in a folder others may write is refused. Once the folder is back to 0700, the
  // same file loads.
  chmod(folder_.c_str(), 0777);
  EXPECT_FALSE(HVSettings::LoadFile(path_.c_str()));
  chmod(folder_.c_str(), 0700);
  // No refused attempt above left a value behind.
  EXPECT_FALSE(HVSettings::Find("ssl_server_pass_phrase").has_value());
  EXPECT_TRUE(HVSettings::LoadFile(path_.c_str()));
  EXPECT_EQ("taken", HVSettings::GetString("ssl_server_pass_phrase", ""));
}

TEST_F(SettingsFile, TheUserFileLivesInTheConfigFolder) {
  // Both variables are saved and restored at the end, because the cases overwrite them for the
  // whole process.
  const char* old_xdg = getenv("XDG_CONFIG_HOME");
  const char* old_home = getenv("HOME");
  const std::string saved_xdg = old_xdg != nullptr ? old_xdg : "";
  const std::string saved_home = old_home != nullptr ? old_home : "";
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;
  };
  // An absolute XDG_CONFIG_HOME is used directly. A relative or unset one falls back to
  // HOME/.config. Without an absolute HOME, the path is empty.
  const Case cases[] = {
      {"/cfg", "/home/u", "/cfg/ostrelle/settings.json"},
      {"relative", "/home/u", "/home/u/.config/ostrelle/settings.json"},
      {nullptr, "/home/u", "/home/u/.config/ostrelle/settings.json"},
      {nullptr, nullptr, ""},
      {"", "also-relative", ""},
  };
  for (const Case& c : cases) {
    c.xdg != nullptr ? setenv("XDG_CONFIG_HOME", c.xdg, 1) : unsetenv("XDG_CONFIG_HOME");
    c.home != nullptr ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    EXPECT_EQ(c.want, HVSettings::UserFilePath());
  }
  // Pointing XDG_CONFIG_HOME at dir_ makes the user file resolve to the fixture's path_.
  setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  Write(R"({"private_dir": "/somewhere"})");
  EXPECT_TRUE(HVSettings::LoadUserFile());
  EXPECT_EQ("/somewhere", HVSettings::GetString("private_dir", ""));
  old_xdg != nullptr ? setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1)
                     : unsetenv("XDG_CONFIG_HOME");
  old_home != nullptr ? setenv("HOME", saved_home.c_str(), 1) : unsetenv("HOME");
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(SettingsFile, AStoredValueSurvivesAReloadAndTheFileKeepsItsOtherKeys) {
  Write(R"({"private_dir": "/kept", "no_such_key": 1})");
  // The value is given as JSON text. It is set in memory and also written to the file.
  ASSERT_TRUE(HVSettings::StoreFileValue(path_.c_str(), "HVXIsAutoLoginFlag", "false"));
  EXPECT_FALSE(HVSettings::GetBool("HVXIsAutoLoginFlag", true));
  ASSERT_TRUE(HVSettings::StoreFileValue(path_.c_str(), "login_probe_hosts", R"(["a", "b"])"));
  struct stat st;
  ASSERT_EQ(0, lstat(path_.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  // The rewritten file lists keys in sorted order on one line ending in a newline. Unknown keys
  // already in the file are kept.
  EXPECT_EQ(R"({"HVXIsAutoLoginFlag": false, "login_probe_hosts": ["a", "b"], )"
            R"("no_such_key": 1, "private_dir": "/kept"})"
            "\n",
            ReadAll(path_));
  HVSettings::Clear();
  EXPECT_TRUE(HVSettings::LoadFile(path_.c_str()));
  EXPECT_FALSE(HVSettings::GetBool("HVXIsAutoLoginFlag", true));
  EXPECT_EQ("a,b", HVSettings::GetString("login_probe_hosts", ""));
  EXPECT_EQ("/kept", HVSettings::GetString("private_dir", ""));
}

TEST_F(SettingsFile, AMissingFileAndFolderAreCreatedPrivate) {
  fs::remove_all(folder_);
  // The removed folder is recreated with mode 0700 along with the file.
  ASSERT_TRUE(HVSettings::StoreFileValue(path_.c_str(), "HVXIsAutoLoginFlag", "true"));
  struct stat st;
  ASSERT_EQ(0, lstat(folder_.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  EXPECT_EQ("{\"HVXIsAutoLoginFlag\": true}\n", ReadAll(path_));
}

TEST_F(SettingsFile, ARefusedOrBrokenFileIsLeftAsItIsWhileTheValueHoldsInMemory) {
  struct Case {
    const char* text;
    mode_t mode;
  } cases[] = {{R"({"private_dir": "/x"})", 0644}, {"{broken", 0600}, {"[1]", 0600}};
  // A file refused for its mode, a malformed file or a non-object file is left byte for byte as it
  // was. StoreFileValue fails, yet the value still holds in memory.
  for (const Case& c : cases) {
    HVSettings::Clear();
    Write(c.text, c.mode);
    EXPECT_FALSE(HVSettings::StoreFileValue(path_.c_str(), "HVXIsAutoLoginFlag", "false"))
        << c.text;
    EXPECT_EQ(c.text, ReadAll(path_));
    EXPECT_FALSE(HVSettings::GetBool("HVXIsAutoLoginFlag", true)) << c.text;
  }
  // A link in the file's place is never followed nor replaced.
  fs::remove(path_);
  const std::string target = (dir_ / "elsewhere.json").string();
  std::ofstream(target) << "{}";
  chmod(target.c_str(), 0600);
  fs::create_symlink(target, path_);
  EXPECT_FALSE(HVSettings::StoreFileValue(path_.c_str(), "HVXIsAutoLoginFlag", "true"));
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ("{}", ReadAll(target));
  // An unknown key or a value of the wrong kind sets nothing and writes nothing.
  HVSettings::Clear();
  // An unknown key, or a string given for a bool key, is rejected before anything is set or
  // written.
  EXPECT_FALSE(HVSettings::StoreFileValue(path_.c_str(), "no_such_key", "true"));
  EXPECT_FALSE(HVSettings::StoreFileValue(path_.c_str(), "HVXIsAutoLoginFlag", "\"yes\""));
  EXPECT_FALSE(HVSettings::Find("HVXIsAutoLoginFlag").has_value());
}

// A separate fixture name lets the root-only test be selected or filtered on its own.
class SettingsFileRoot : public SettingsFile {};

TEST_F(SettingsFileRoot, RefusesAFileOfAnotherAccount) {
  // Only root can give the file to another account, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another account";
  Write(R"({"ssl_server_pass_phrase": "theirs"})");
  ASSERT_EQ(0, chown(path_.c_str(), 65534, 65534));
  EXPECT_FALSE(HVSettings::LoadFile(path_.c_str()));
  EXPECT_FALSE(HVSettings::Find("ssl_server_pass_phrase").has_value());
}

}  // namespace
