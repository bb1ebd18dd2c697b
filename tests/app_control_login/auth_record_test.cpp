// The saved login record on an in-memory keychain: loading, storing, history and track items,
// the legacy property list's move, and the undecryptable password kept while the core is away.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/control/login/hvx_auth_record.h"
#include "client/kits/hv_misc_kit.h"
#include "core/runtime/hv_settings.h"
#include "platform/keychain/hv_keychain.h"
#include "tests/support/hv_test_process.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kService = "halvaron";
constexpr const char* kAccount = "hv_vpn_auth_record_velmora";

// Fixed clock installed in SetUp, so every history entry's "time" field is exactly this text and
// tests can compare it directly. It is passed to setClockForTesting by address.
std::string FixedNow() {
  return "1700000000.000000";
}

// Fixture that gives each test a fresh in-memory keychain as the shared one, a private temporary
// folder as XDG_DATA_HOME, and the fixed clock. TearDown undoes all three, so no test sees
// another's keychain, folder or clock.
class AuthRecordTest : public testing::Test {
 protected:
  void SetUp() override {
    keychain_ = std::make_shared<HVMemoryKeychain>();
    HVKeychain::setShared(keychain_);
    // mkdtemp replaces the XXXXXX in place, so the array must be writable and is then read back as
    // the folder name. A null return stops the test before scratch_ is used.
    char templ[] = "/tmp/hv_auth_record_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    scratch_ = templ;
    // The private folder (and so the legacy file) lives in the scratch folder.
    const char* data_home = getenv("XDG_DATA_HOME");
    // The previous value is kept as absent or present, so TearDown can unset the variable instead
    // of setting it to an empty text.
    saved_data_home_ = data_home != nullptr ? std::optional<std::string>(data_home) : std::nullopt;
    setenv("XDG_DATA_HOME", scratch_.c_str(), 1);
    HVXAuthRecord::setClockForTesting(&FixedNow);
  }
  void TearDown() override {
    // Each thing SetUp changed is put back here: the test clock, the environment variable and the
    // shared keychain. The scratch folder is removed last.
    HVXAuthRecord::setClockForTesting(nullptr);
    if (saved_data_home_) {
      setenv("XDG_DATA_HOME", saved_data_home_->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    HVKeychain::setShared(nullptr);
    fs::remove_all(scratch_);
  }
  // Returns the stored record parsed as JSON, or a null HVJSON when the account holds nothing. The
  // parse error text is not looked at, so a damaged item shows up as a failed comparison in the
  // test.
  HVJSON Stored() {
    const auto text = keychain_->find(kService, kAccount);
    if (!text) return HVJSON();
    HVJSON json;
    std::string error;
    hv_json_parse_text(json, *text, error);
    return json;
  }
  // Writes raw text, JSON or not, straight into the keychain under the default service and
  // account, without going through HVXAuthRecord. Tests use it to seed what an earlier run or a
  // damaged store left behind.
  void Put(const std::string& text) {
    ASSERT_TRUE(keychain_->store(kService, kAccount, text, true));
  }
  // Builds a storable track item whose key has the "subid-type" form of the stored auth_items
  // keys. For example, Track(5, 12, ...) gets key "5-12". Tests then change manualLogin, password
  // or storable as each case needs.
  static std::shared_ptr<HVXAuthTrackItem> Track(int64_t sub_id, uint64_t type, const char* user,
                                                 const char* passuname) {
    auto item = std::make_shared<HVXAuthTrackItem>();
    item->authSubID = sub_id;
    item->authSubType = type;
    item->key = std::to_string(sub_id) + "-" + std::to_string(type);
    item->username = user;
    item->passuname = passuname;
    item->storable = true;
    return item;
  }

  std::shared_ptr<HVMemoryKeychain> keychain_;
  fs::path scratch_;
  std::optional<std::string> saved_data_home_;
};

// Flattens history entries into "host:port" texts in stored order, so a whole ordering can be
// compared as one vector.
std::vector<std::string> Hosts(const HVJSONArray& history) {
  std::vector<std::string> hosts;
  for (const HVJSON& entry : history) {
    hosts.push_back(hv_json_get_str(entry, "vpn_host") + ":" + hv_json_get_str(entry, "vpn_port"));
  }
  return hosts;
}

// New gateways go to the front, so after four pushes the list reads newest first. The same host on
// another port counts as a separate gateway.
TEST_F(AuthRecordTest, HistoryPushSwapsKnownGatewaysAndEmptiesOnNoGateway) {
  HVXAuthRecord record;
  record.pushHistoryHostPortTitle("a", 443, "A");
  record.pushHistoryHostPortTitle("b", 443, std::nullopt);
  record.pushHistoryHostPortTitle("c", 8443, "C");
  record.pushHistoryHostPortTitle("a", 8443, std::nullopt);  // another port: a new gateway
  EXPECT_EQ(Hosts(record.history()),
            (std::vector<std::string>{"a:8443", "c:8443", "b:443", "a:443"}));
  record.pushHistoryHostPortTitle("b", 443, "new title");  // third: swaps with the first
  const HVJSONArray history = record.history();
  // Trace: before the push the list is a:8443, c:8443, b:443, a:443. b:443 at index 2 trades
  // places with a:8443 at index 0, and c:8443 and a:443 stay where they were.
  EXPECT_EQ(Hosts(history), (std::vector<std::string>{"b:443", "c:8443", "a:8443", "a:443"}));
  EXPECT_EQ(hv_json_get_str(history[0], "vpn_title"), "") << "the entry keeps its title";
  // The time is rewritten to the clock's value even though the pushed title is not applied.
  EXPECT_EQ(history[0]["time"], FixedNow());
  EXPECT_EQ(hv_json_get_str(history[3], "vpn_title"), "A");

  // Each case first pushes a valid gateway so the history is not empty. It then pushes one with no
  // usable gateway: a zero or negative port, or a missing or empty host. Such a push is expected
  // to empty the whole history rather than be ignored.
  struct Case {
    std::optional<std::string> host;
    int64_t port;
  } empties[] = {{"a", 0}, {"a", -1}, {std::nullopt, 443}, {"", 443}};
  for (const Case& c : empties) {
    record.pushHistoryHostPortTitle("x", 1, std::nullopt);
    record.pushHistoryHostPortTitle(c.host, c.port, "t");
    EXPECT_TRUE(record.history().empty()) << c.host.value_or("(none)") << ":" << c.port;
  }
}

TEST_F(AuthRecordTest, LoadingTakesWhatIsThereAndDropsTheRest) {
  // Only history entries with a non-empty host survive. Entries with no host, with an empty host,
  // and the bare string are all dropped, while the entry with no time is kept.
  const HVJSON data = HVJSON::parse(R"({
    "version": "1",
    "history": [
      {"vpn_host": "old", "vpn_port": "443", "time": "10.5"},
      {"vpn_port": "443", "time": "99"},
      {"vpn_host": "", "vpn_port": "443", "time": "98"},
      {"vpn_host": "new", "vpn_port": "443", "time": "9.0"},
      {"vpn_host": "timeless", "vpn_port": "1"},
      "not an entry"
    ],
    "latest": {"vpn_host": "gw", "vpn_port": "8443", "auth_id": 3, "auth_name": "本地",
               "auth_usernames": {"7": "alice"},
               "auth_items": {"7-1": {"username": "alice", "password": "", "manuallogin": false},
                              "9-9": {"username": "bob", "manuallogin": true}}}
  })");
  HVXAuthRecord record(data);
  // Texts compare as texts: "9.0" is newer than "10.5"; a missing time counts as "0".
  EXPECT_EQ(Hosts(record.history()),
            (std::vector<std::string>{"new:443", "old:443", "timeless:1"}));
  // The port arrives as the text "8443" and auth_id as the number 3, and both load, so numeric
  // fields accept either form.
  EXPECT_EQ(record.vpn_host(), "gw");
  EXPECT_EQ(record.vpn_port(), 8443);
  EXPECT_EQ(record.auth_id(), 3);
  EXPECT_EQ(record.auth_name(), "本地");
  // auth_usernames is keyed by sub id as text. Sub id 8 has no entry and gives nullopt rather than
  // an empty name.
  EXPECT_EQ(record.usernameOfAuthSubID(7), "alice");
  EXPECT_EQ(record.usernameOfAuthSubID(8), std::nullopt);
  const auto items = record.authItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items.at("7-1")->username, "alice");
  // An empty stored password loads as an empty text. This differs from the undecryptable case
  // further down, where password stays nullopt.
  EXPECT_EQ(items.at("7-1")->password, "");
  // Loaded items are storable even though the JSON carries no such field. "9-9" loads although it
  // has no password at all.
  EXPECT_TRUE(items.at("7-1")->storable);
  EXPECT_TRUE(items.at("9-9")->manualLogin);

  // Ill-typed parts count as none.
  struct Case {
    const char* json;
    int64_t port;
  } odd[] = {
      {R"({"latest": "x", "history": {}})", 443},
      {R"({"latest": {"vpn_port": "abc", "auth_items": []}})", 0},
      {R"({"latest": {}})", 0},
      {R"([1, 2])", 443},
      {R"("text")", 443},
  };
  // Every odd input yields no history and no items. The port is 443 when "latest" is absent or not
  // an object. It is 0 when "latest" is an object whose vpn_port is missing or not a number, so
  // the 443 default applies only when there is no usable latest object.
  for (const Case& c : odd) {
    HVXAuthRecord r(HVJSON::parse(c.json));
    EXPECT_EQ(r.vpn_port(), c.port) << c.json;
    EXPECT_TRUE(r.history().empty());
    EXPECT_TRUE(r.authItems().empty());
  }
}

TEST_F(AuthRecordTest, StorageOfTheRecord) {
  // Nothing stored, or an item that is not a JSON object: a clean record.
  EXPECT_EQ(HVXAuthRecord::getKCAuthInfo(), std::nullopt);
  // A JSON array, non-JSON text, a JSON string and a truncated object all read back as no info.
  // recordFromStorage still returns a record with the default port 443 in each case.
  for (const char* bad : {"[1]", "not json", "\"x\"", "{\"a\": "}) {
    Put(bad);
    EXPECT_EQ(HVXAuthRecord::getKCAuthInfo(), std::nullopt) << bad;
    EXPECT_EQ(HVXAuthRecord::recordFromStorage()->vpn_port(), 443);
  }
  EXPECT_EQ(HVXAuthRecord::getAuthRecordKey(), kAccount);

  HVXAuthRecord record;
  record.setVpn_host("gw");
  record.setAuth_id(4);
  // store(true) writes every field as text, including port "443" and auth_id "4". It always
  // includes version "1" and empty history and maps, even for fields never set.
  record.store(true);
  EXPECT_EQ(Stored(), HVJSON::parse(R"({"version": "1", "history": [], "latest": {
    "vpn_host": "gw", "vpn_port": "443", "auth_id": "4", "auth_name": "",
    "auth_usernames": {}, "auth_items": {}}})"));

  // A manual factor's item is kept without its secret, and without items no item is written.
  auto manual = Track(5, 12, "carol", "");
  manual->manualLogin = true;
  manual->password = "123456";
  auto unstorable = Track(6, 1, "dave", "");
  unstorable->storable = false;
  const HVXAuthRecord::TrackList tracks{manual, unstorable};
  // Both items are kept in memory. On store(true) the unstorable one is left out, and the manual
  // one is written with an empty password although it holds "123456".
  record.updateTrackItemsAutoLogin(&tracks, true);
  record.store(true);
  EXPECT_EQ(
      Stored()["latest"]["auth_items"],
      HVJSON::parse(R"({"5-12": {"username": "carol", "password": "", "manuallogin": true}})"));
  // store(false) writes auth_items as an empty object but leaves the in-memory items in place, as
  // the next check shows.
  record.store(false);
  EXPECT_EQ(Stored()["latest"]["auth_items"], HVJSON(HVJSONObject()));
  EXPECT_EQ(record.authItems().size(), 2u) << "memory keeps them";

  // The setting names the keychain service.
  HVSettings::SetString(kHVXSettingKeychainService, "halvaron-demo");
  // With the setting present, the record goes under the named service instead of the default one,
  // with the same account.
  record.store(true);
  EXPECT_TRUE(keychain_->find("halvaron-demo", kAccount).has_value());
  HVSettings::Remove(kHVXSettingKeychainService);
  // The setting was removed just before, so this acts on the default service. Saving an empty
  // object deletes the item rather than storing "{}".
  HVXAuthRecord::saveKCAuthInfo(HVJSON(HVJSONObject()));
  EXPECT_EQ(keychain_->find(kService, kAccount), std::nullopt) << "an empty record deletes";
}

TEST_F(AuthRecordTest, TrackItemsReplaceUserNamesAndItems) {
  HVXAuthRecord record;
  record.setUsernames(HVJSONObject{{"99", "stale"}});
  // The name comes from username, or from passuname when username is empty. Sub id 3, with both
  // empty, gets no entry. Sub id 1 appears twice, and the later track's name replaces the earlier.
  // The stale "99" entry is gone, so the map is replaced rather than merged.
  HVXAuthRecord::TrackList tracks{Track(1, 1, "alice", "ALICE"), Track(2, 9, "", "bob@corp"),
                                  Track(3, 5, "", ""), Track(1, 12, "alice2", "")};
  record.updateTrackItemsAutoLogin(&tracks, false);
  EXPECT_EQ(HVJSON(record.usernames()),
            HVJSON::parse(R"({"1": "alice2", "2": "bob@corp"})"));  // later sub id wins
  // With false, no items are kept, not even storable ones.
  EXPECT_TRUE(record.authItems().empty());
  record.updateTrackItemsAutoLogin(&tracks, true);
  const auto items = record.authItems();
  EXPECT_EQ(items.size(), 4u);
  // EXPECT_EQ on shared_ptr compares pointers, so the record holds the very same item object the
  // list held.
  EXPECT_EQ(items.at("2-9"), tracks[1]);
  // A null list clears both the usernames and the items.
  record.updateTrackItemsAutoLogin(nullptr, true);
  EXPECT_TRUE(record.usernames().empty());
  EXPECT_TRUE(record.authItems().empty());
}

TEST_F(AuthRecordTest, ResetForgetsTheServerOrEverything) {
  auto fill = [&](HVXAuthRecord& r) {
    r.setVpn_host("gw");
    r.setVpn_port(8443);
    r.setAuth_id(4);
    r.setAuth_name("LDAP");
    r.pushHistoryHostPortTitle("gw", 8443, std::nullopt);
    HVXAuthRecord::TrackList tracks{Track(1, 9, "alice", "")};
    r.updateTrackItemsAutoLogin(&tracks, true);
  };
  HVXAuthRecord partial;
  fill(partial);
  // resetStorage(false) writes to the keychain without a separate store call. Host, port and
  // history stay, while auth id, name and usernames are cleared.
  partial.resetStorage(false);
  HVJSON latest = Stored()["latest"];
  EXPECT_EQ(latest["vpn_host"], "gw");
  EXPECT_EQ(latest["vpn_port"], "8443");
  EXPECT_EQ(latest["auth_id"], "0");
  EXPECT_EQ(latest["auth_name"], "");
  EXPECT_EQ(latest["auth_usernames"], HVJSON(HVJSONObject()));
  EXPECT_EQ(Stored()["history"].size(), 1u);

  HVXAuthRecord whole;
  fill(whole);
  // resetStorage(true) stores the same shape as a fresh record: empty host, port back to 443, and
  // empty history and maps.
  whole.resetStorage(true);
  EXPECT_EQ(Stored(), HVJSON::parse(R"({"version": "1", "history": [], "latest": {
    "vpn_host": "", "vpn_port": "443", "auth_id": "0", "auth_name": "",
    "auth_usernames": {}, "auth_items": {}}})"));
  whole.pushHistoryHostPortTitle("gw", 1, std::nullopt);
  // clearHistory also writes at once: the keychain shows an empty array with no store call in
  // between.
  whole.clearHistory();
  EXPECT_EQ(Stored()["history"], HVJSON(HVJSONArray()));
}

// Without the core nothing decrypts: the saved ciphertext stays, is not offered as a password,
// and goes back unchanged, so that a slow core start wipes nothing.
TEST_F(AuthRecordTest, UndecryptedPasswordIsKeptAndWrittenBack) {
  Put(R"({"latest": {"auth_items": {"1-1": {"username": "alice", "password": "U2VhbGVk",
          "manuallogin": false}}}})");
  HVXAuthRecord record(HVXAuthRecord::getKCAuthInfo());
  const auto item = record.authItems().at("1-1");
  // With no sealer installed the text cannot be decrypted. So password stays nullopt and nothing
  // is offered for login, while the saved ciphertext is held in sealedPassword.
  EXPECT_EQ(item->password, std::nullopt);
  EXPECT_EQ(item->sealedPassword, "U2VhbGVk");
  record.store(true);
  EXPECT_EQ(Stored()["latest"]["auth_items"]["1-1"]["password"], "U2VhbGVk");
}

// A core that seals by prefixing "S:", or that gives no answer.
bool g_core_silent = false;
// Test sealer: sealing prefixes "S:", and unsealing needs that prefix (rfind at position 0 is a
// starts-with check) and strips its two characters. While g_core_silent is set, every call gives
// nullopt, like a core that does not answer.
std::optional<std::string> PrefixSealer(bool encrypt, const std::string& input) {
  if (g_core_silent) return std::nullopt;
  if (encrypt) return "S:" + input;
  if (input.rfind("S:", 0) != 0) return std::nullopt;
  return input.substr(2);
}

// A password the core gives no sealed text for is never saved as an empty one, which the next
// automatic login would submit and fail with: the ciphertext it had before stays when it seals
// that same password, else the item is left out.
TEST_F(AuthRecordTest, UnsealedPasswordIsNotSavedEmpty) {
  HVXAuthRecord::setSealerForTesting(&PrefixSealer);
  g_core_silent = false;
  Put(R"({"latest": {"auth_items": {"1-1": {"username": "alice", "password": "S:old",
          "manuallogin": false}}}})");
  HVXAuthRecord record(HVXAuthRecord::getKCAuthInfo());
  // Loading unseals "S:old" to "old" through the installed sealer.
  ASSERT_EQ(record.authItems().at("1-1")->password, "old");
  g_core_silent = true;
  // With the core silent, "old" cannot be sealed again, and the earlier ciphertext "S:old" is
  // written back instead.
  record.store(true);
  EXPECT_EQ(Stored()["latest"]["auth_items"]["1-1"]["password"], "S:old");

  auto same = Track(1, 1, "alice", "");
  same->password = "old";
  auto changed = Track(2, 1, "bob", "");
  changed->password = "new";
  auto manual = Track(3, 12, "carol", "");
  manual->manualLogin = true;
  manual->password = "123456";
  const HVXAuthRecord::TrackList tracks{same, changed, manual};
  // Three outcomes: the same password keeps "S:old"; the changed one, "new", cannot be sealed and
  // its item is left out, though bob still appears in auth_usernames; the manual item is stored
  // with an empty password.
  record.updateTrackItemsAutoLogin(&tracks, true);
  record.store(true);
  const HVJSON latest = Stored()["latest"];
  EXPECT_EQ(hv_json_get_str(latest["auth_items"]["1-1"], "password"), "S:old");
  EXPECT_EQ(hv_json_find(latest["auth_items"], "2-1"), nullptr) << hv_json_dump(latest);
  EXPECT_EQ(hv_json_get_str(latest["auth_items"]["3-12"], "password"), "");
  EXPECT_EQ(hv_json_get_str(latest["auth_usernames"], "2"), "bob");
  HVXAuthRecord::setSealerForTesting(nullptr);
}

TEST_F(AuthRecordTest, SharedRecordIsMadeOnce) {
  std::vector<std::thread> threads;
  std::vector<HVXAuthRecord*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    // Eight threads race on the first call to sharedRecord. Exactly one distinct non-null pointer
    // must come back.
    threads.emplace_back([&seen, i] { seen[i] = HVXAuthRecord::sharedRecord().get(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<HVXAuthRecord*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_NE(seen[0], nullptr);
}

class LegacyRecordTest : public AuthRecordTest {
 protected:
  std::string Legacy() {
    // The legacy path is built by configPathFilename. The prefix check makes sure it follows the
    // XDG_DATA_HOME set in SetUp, so tests work only inside scratch_.
    const std::string path = HVMiscKit::configPathFilename("auth.plist");
    EXPECT_EQ(path.rfind(scratch_.string(), 0), 0u) << path;
    return path;
  }
  void WriteLegacy(const char* python_value) {
    // Python's plistlib writes the file. The given Python literal is spliced into the script, so
    // it must be valid Python (True/False, quoted keys), and the path arrives as argv[1].
    const std::string script =
        "import plistlib, sys\nwith open(sys.argv[1], 'wb') as f:\n"
        "    plistlib.dump(" +
        std::string(python_value) + ", f)\n";
    ASSERT_EQ(hvtest::Run({"python3", "-c", script, Legacy()}), 0);
  }
};

TEST_F(LegacyRecordTest, MovedOnceIntoTheKeychain) {
  HV_ASSERT_PROGRAMS("python3");
  WriteLegacy(R"({'version': '3', 'history': [{'vpn_host': 'gw', 'vpn_port': '443',
      'vpn_title': '总部', 'time': '1.0'}], 'latest': {'vpn_host': 'gw', 'vpn_port': '443',
      'auth_id': '2', 'auth_name': 'x', 'auth_usernames': {'1': 'alice'},
      'auth_items': {'1-1': {'username': 'alice', 'password': '', 'manuallogin': True}}}})");
  // The move returns true, deletes the file and stores its content unchanged: version "3", the
  // non-ASCII title and the boolean all come through.
  EXPECT_TRUE(HVXAuthRecord::migrateLegacyRecord());
  EXPECT_FALSE(fs::exists(Legacy()));
  const HVJSON stored = Stored();
  EXPECT_EQ(stored["version"], "3") << "moved unchanged";
  EXPECT_EQ(stored["history"][0]["vpn_title"], "总部");
  EXPECT_EQ(stored["latest"]["auth_items"]["1-1"]["manuallogin"], true);
  HVXAuthRecord record(HVXAuthRecord::getKCAuthInfo());
  EXPECT_EQ(record.usernameOfAuthSubID(1), "alice");
  // A second call returns false and leaves the stored record exactly as the first move wrote it.
  EXPECT_FALSE(HVXAuthRecord::migrateLegacyRecord()) << "a second start finds no file";
  EXPECT_EQ(Stored(), stored);
}

TEST_F(LegacyRecordTest, UnreadableFileIsDeletedAndRefusedKeychainKeepsIt) {
  HV_ASSERT_PROGRAMS("python3");
  // A dict with a key but no value cannot be read. The move returns false, yet the file is still
  // deleted and nothing is stored.
  ASSERT_TRUE(hvtest::WriteFile(Legacy(), "<plist><dict><key>a</key></dict></plist>"));
  EXPECT_FALSE(HVXAuthRecord::migrateLegacyRecord());
  EXPECT_FALSE(fs::exists(Legacy()));
  EXPECT_EQ(keychain_->find(kService, kAccount), std::nullopt);

  WriteLegacy(R"({'latest': {'vpn_host': 'gw'}})");
  {
    // The Secret Service on a session bus that leads nowhere: it takes nothing.
    const char* old = getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::optional<std::string> saved =
        old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    // The session bus points at a socket that does not exist, so the Secret Service keychain
    // stores nothing. The move then returns false and the file must stay. The variable is restored
    // before leaving the block.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/hv-auth-record", 1);
    HVKeychain::setShared(std::make_shared<HVSecretKeychain>());
    EXPECT_FALSE(HVXAuthRecord::migrateLegacyRecord());
    if (saved) {
      setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  EXPECT_TRUE(fs::exists(Legacy())) << "kept while the keychain refuses it";
  HVKeychain::setShared(keychain_);
  // With the memory keychain shared again, the same file moves and is deleted.
  EXPECT_TRUE(HVXAuthRecord::migrateLegacyRecord());
  EXPECT_FALSE(fs::exists(Legacy()));

  // Someone else's file (or a link) is neither read nor deleted.
  fs::create_symlink("/etc/hostname", Legacy());
  EXPECT_FALSE(HVXAuthRecord::migrateLegacyRecord());
  EXPECT_TRUE(fs::is_symlink(Legacy()));
}

// A keychain that cannot say (locked and not unlocked, or not answering).
class UnsureKeychain : public HVMemoryKeychain {
 public:
  // Every read reports kFailed with no text, while writes would still land in the inherited memory
  // store. The later accounts() check uses that to show nothing was written.
  HVKeychainRead read(const std::string&, const std::string&, bool) override {
    return {HVKeychainRead::kFailed, {}};
  }
};

// An item in the keychain is newer than the old file: it keeps its record, the file's history
// entries it lacks come behind its own, and the file goes once that is written. While the
// keychain cannot say whether it holds an item, the file stays and nothing is written.
TEST_F(LegacyRecordTest, AnItemThereKeepsItsRecordAndTheFileJoinsBehind) {
  HV_ASSERT_PROGRAMS("python3");
  // The keychain already holds a newer record for gw.new. The file has gw.old plus an older gw.new
  // entry of its own.
  Put(R"({"history": [{"vpn_host": "gw.new", "vpn_port": "443", "time": "2.0"}],
          "latest": {"vpn_host": "gw.new", "auth_usernames": {"1": "bob"}}})");
  WriteLegacy(R"({'history': [{'vpn_host': 'gw.old', 'vpn_port': '443', 'time': '1.0'},
      {'vpn_host': 'gw.new', 'vpn_port': '443', 'time': '0.5'}],
      'latest': {'vpn_host': 'gw.old', 'auth_usernames': {'1': 'alice'}}})");
  const HVJSON before = Stored();
  auto unsure = std::make_shared<UnsureKeychain>();
  HVKeychain::setShared(unsure);
  // While reads fail, the move returns false, keeps the file, and writes nothing to either
  // keychain.
  EXPECT_FALSE(HVXAuthRecord::migrateLegacyRecord());
  EXPECT_TRUE(fs::exists(Legacy())) << "moved without knowing what the keychain holds";
  EXPECT_TRUE(unsure->accounts(std::nullopt).empty()) << "written while the keychain could not say";
  HVKeychain::setShared(keychain_);
  EXPECT_EQ(Stored(), before);

  // Merge trace: the keychain's history keeps gw.new (time "2.0") first. The file adds gw.old
  // behind it, and its own gw.new entry is dropped as already present. latest stays the
  // keychain's, with bob.
  EXPECT_TRUE(HVXAuthRecord::migrateLegacyRecord());
  EXPECT_FALSE(fs::exists(Legacy()));
  const HVJSON stored = Stored();
  EXPECT_EQ(Hosts(stored["history"].get_ref<const HVJSONArray&>()),
            (std::vector<std::string>{"gw.new:443", "gw.old:443"}));
  EXPECT_EQ(stored["latest"]["vpn_host"], "gw.new");
  EXPECT_EQ(stored["latest"]["auth_usernames"]["1"], "bob");
}

// An old file kept because the keychain could not say whether it holds a newer record: what the
// user removes meanwhile goes from the file too, so that its move at a later read brings none of
// it back (with no item stored, the file's saved password would log in again).
TEST_F(LegacyRecordTest, RemovalsReachAFileWaitingForItsMove) {
  HV_ASSERT_PROGRAMS("python3");
  struct Case {
    const char* removal;
    std::vector<std::string> history;  // what the move brings of the file's history
    const char* auth_id;               // and of its server
  };
  const Case cases[] = {
      {"clear the history", {}, nullptr},
      {"remove the saved login", {"gw.old:443"}, "0"},
      {"a failed login", {"gw.old:443"}, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removal);
    // A fresh memory keychain each round keeps one case's stores out of the next.
    keychain_ = std::make_shared<HVMemoryKeychain>();
    WriteLegacy(R"({'history': [{'vpn_host': 'gw.old', 'vpn_port': '443', 'time': '1.0'}],
        'latest': {'vpn_host': 'gw.old', 'vpn_port': '443', 'auth_id': '2', 'auth_name': 'x',
        'auth_usernames': {'1': 'alice'}, 'auth_items': {'1-1': {'username': 'alice',
        'password': 'c2VhbGVk', 'manuallogin': False}}}})");
    HVKeychain::setShared(std::make_shared<UnsureKeychain>());
    // The file is left waiting, because the unsure keychain cannot say whether a record exists.
    EXPECT_FALSE(HVXAuthRecord::migrateLegacyRecord());
    ASSERT_TRUE(fs::exists(Legacy()));

    HVXAuthRecord record;
    if (std::string(c.removal) == cases[0].removal) {
      record.clearHistory();
    } else if (std::string(c.removal) == cases[1].removal) {
      record.resetStorage(false);
    } else {
      // A failed login is modelled by clearing the track items and storing without auto-login
      // items.
      record.updateTrackItemsAutoLogin(nullptr, false);
      record.store(false);
    }

    HVKeychain::setShared(keychain_);
    // The return value is not checked. The case is judged by the file being gone and by the stored
    // text holding neither alice nor the file's password ciphertext.
    HVXAuthRecord::migrateLegacyRecord();
    EXPECT_FALSE(fs::exists(Legacy()));
    const HVJSON stored = Stored();
    const std::string text = hv_json_dump(stored);
    EXPECT_EQ(text.find("alice"), std::string::npos) << text;
    EXPECT_EQ(text.find("c2VhbGVk"), std::string::npos) << text;
    if (c.auth_id == nullptr) {
      // After the history is cleared, the file had nothing left worth moving, so no item is stored
      // at all.
      EXPECT_TRUE(stored.is_null()) << "a file with nothing left was moved: " << text;
      continue;
    }
    EXPECT_EQ(Hosts(stored["history"].get_ref<const HVJSONArray&>()), c.history);
    EXPECT_EQ(stored["latest"]["auth_id"], c.auth_id);
    // Reloading the moved record yields no auth items, so nothing is there for an automatic login.
    const HVXAuthRecord next(HVXAuthRecord::getKCAuthInfo());
    EXPECT_TRUE(next.authItems().empty());
  }
}

}  // namespace
