// The shared record on a keyring that keeps it waiting (a stand-in Secret Service on a private
// bus): readers and the login go on from memory, a late keyring still gets the record, and the
// exit does not wait on it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "app/control/login/hvx_auth_record.h"
#include "client/kits/app/hv_keychain_kit.h"
#include "client/kits/hv_app_log.h"
#include "client/kits/hv_misc_kit.h"
#include "platform/keychain/hv_keychain.h"
#include "tests/support/hv_fake_secret_service.h"
#include "tests/support/hv_keyring_session.h"
#include "tests/support/hv_test_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kRecordService = "halvaron";
constexpr const char* kRecordAccount = "hv_vpn_auth_record_velmora";

std::mutex g_keyring_log_mu;
std::vector<std::string> g_keyring_log;

void CollectKeyringLog(const char* line, size_t length) {
  std::lock_guard<std::mutex> lock(g_keyring_log_mu);
  g_keyring_log.emplace_back(line, length);
}

bool KeyringLogged(const std::string& part) {
  std::lock_guard<std::mutex> lock(g_keyring_log_mu);
  for (const std::string& line : g_keyring_log) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

size_t KeyringLogCount(const std::string& part) {
  std::lock_guard<std::mutex> lock(g_keyring_log_mu);
  size_t n = 0;
  for (const std::string& line : g_keyring_log) n += line.find(part) != std::string::npos;
  return n;
}

// A login as the login model makes it: history, gateway and a store with the items.
void LogIn(HVXAuthRecord& record) {
  record.pushHistoryHostPortTitle("gw.test", 443, std::nullopt);
  record.setVpn_host("gw.test");
  record.setVpn_port(443);
  record.store(true);
}

// Readers of the record while its keychain calls wait: the longest any of them took.
class Readers {
 public:
  explicit Readers(std::shared_ptr<HVXAuthRecord> record) {
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this, record] {
        while (!stop_) {
          const auto start = Clock::now();
          (void)record->history();
          (void)record->authItems();
          const auto took = Clock::now() - start;
          std::lock_guard<std::mutex> lock(mu_);
          longest_ = std::max(longest_, took);
        }
      });
    }
  }
  ~Readers() { Stop(); }
  Clock::duration Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    std::lock_guard<std::mutex> lock(mu_);
    return longest_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Clock::duration longest_{};
  std::vector<std::thread> threads_;
};

TEST(AuthRecordStalledKeyringIntegration, LoginGoesOnAndExitDoesNotWait) {
  if (!hvtest::OnFakeSecretService()) {
    hvtest::FakeSecretService fake(std::nullopt);
    ASSERT_TRUE(fake.ok()) << fake.error();
    hvtest::RunOnFakeSecretService(
        fake, "AuthRecordStalledKeyringIntegration.LoginGoesOnAndExitDoesNotWait");
    return;
  }
  HVLogSetSink(&CollectKeyringLog);
  HVKeychain::setShared(std::make_shared<HVSecretKeychain>(milliseconds(400)));
  auto start = Clock::now();
  const std::shared_ptr<HVXAuthRecord> record = HVXAuthRecord::sharedRecord();
  EXPECT_LT(Clock::now() - start, HVXAuthRecord::kFirstLoadWait + milliseconds(500));
  EXPECT_TRUE(record->history().empty());
  {
    Readers readers(record);
    start = Clock::now();
    LogIn(*record);
    EXPECT_LT(Clock::now() - start, milliseconds(200)) << "the store waited on the keyring";
    EXPECT_EQ(record->history().size(), 1u);
    // The read before the write and the write's own read again both end at their bound.
    EXPECT_TRUE(HVXAuthRecord::waitForStorage(std::chrono::seconds(10)));
    EXPECT_LT(readers.Stop(), milliseconds(200)) << "a reader waited on the keyring";
  }
  EXPECT_TRUE(KeyringLogged("the login record is not written: the stored one could not be read"));
  EXPECT_EQ(record->vpn_host(), "gw.test");

  // The exit gives a waiting write a moment, then cancels it.
  HVKeychain::setShared(std::make_shared<HVSecretKeychain>(std::chrono::seconds(60)));
  record->store(false);
  start = Clock::now();
  HVXAuthRecord::finishStorage(milliseconds(300));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(HVXAuthRecord::waitForStorage(milliseconds(0))) << "a keychain call still waits";
  HVLogSetSink(nullptr);
}

TEST(AuthRecordLateKeyringIntegration, TheRecordIsWrittenWhenTheKeyringAnswers) {
  if (!hvtest::OnFakeSecretService()) {
    hvtest::FakeSecretService fake(1500);
    ASSERT_TRUE(fake.ok()) << fake.error();
    hvtest::RunOnFakeSecretService(
        fake, "AuthRecordLateKeyringIntegration.TheRecordIsWrittenWhenTheKeyringAnswers");
    const std::optional<std::string> stored = fake.secret(kRecordService, kRecordAccount);
    ASSERT_TRUE(stored.has_value());
    EXPECT_NE(stored->find("\"vpn_host\": \"gw.test\""), std::string::npos) << *stored;
    return;
  }
  HVKeychain::setShared(std::make_shared<HVSecretKeychain>());
  const std::shared_ptr<HVXAuthRecord> record = HVXAuthRecord::sharedRecord();
  const auto start = Clock::now();
  LogIn(*record);
  EXPECT_LT(Clock::now() - start, milliseconds(200));
  EXPECT_TRUE(HVXAuthRecord::waitForStorage(std::chrono::seconds(15)));
  // What the next start reads.
  EXPECT_EQ(hv_json_get_str((*HVXAuthRecord::getKCAuthInfo())["latest"], "vpn_host"), "gw.test");
}

// What a user stored in an earlier run: the gateway gw.a in the history, its server, a user name
// and a saved password (sealed by the core).
const char* kStoredRecord =
    R"({"history": [{"vpn_host": "gw.a", "vpn_port": "443", "vpn_title": "", )"
    R"("time": "1600000000.000000"}], "latest": {"vpn_host": "gw.a", "vpn_port": "443", )"
    R"("auth_id": "7", "auth_name": "ldap", "auth_usernames": {"1": "alice"}, )"
    R"("auth_items": {"1-1": {"username": "alice", "password": "U2VhbGVk", )"
    R"("manuallogin": false}}}, "version": "1"})";

hvtest::FakeSecretService::Options StoredRecordOn(hvtest::FakeSecretService::Options options) {
  options.items = {{kRecordService, kRecordAccount, kStoredRecord}};
  return options;
}

std::vector<std::string> StoredHosts(const HVJSON& record) {
  std::vector<std::string> hosts;
  const HVJSON* history = hv_json_find(record, "history");
  if (history == nullptr || !history->is_array()) return hosts;
  for (const HVJSON& entry : *history) hosts.push_back(hv_json_get_str(entry, "vpn_host"));
  return hosts;
}

// The stored record as the keychain has it now (none when it could not say).
std::optional<HVJSON> StoredNow() {
  const HVKeychainRead read =
      HVKeychainKit::readPasswordForAccountService(kRecordAccount, kRecordService, false);
  if (read.status == HVKeychainRead::kFailed) return std::nullopt;
  HVJSON json;
  std::string error;
  if (read.status == HVKeychainRead::kFound) hv_json_parse_text(json, read.secret, error);
  return json;
}

// What the user removed while the keyring was late (it answers 1.5 s after the first call) stays
// removed once the stored record is read: it is not merged back, and the write that follows
// leaves nothing for the next start to log in with.
TEST(AuthRecordLateKeyringIntegration, RemovalsBeforeTheReadStayRemoved) {
  struct Case {
    const char* removal;
    std::vector<std::string> history;  // what stays of the stored history
    int64_t auth_id;
  };
  const Case cases[] = {
      {"clear history", {}, 0},
      {"remove the saved login", {"gw.a"}, 0},
      {"a failed login", {"gw.a"}, 7},
  };
  const char* removal = getenv("HV_REMOVAL");
  if (!hvtest::OnFakeSecretService()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.removal);
      hvtest::FakeSecretService::Options options;
      options.answer = hvtest::FakeSecretService::Options::Answer::kLate;
      options.delay_ms = 1500;
      hvtest::FakeSecretService fake(StoredRecordOn(options));
      ASSERT_TRUE(fake.ok()) << fake.error();
      hvtest::RunOnFakeSecretService(
          fake, "AuthRecordLateKeyringIntegration.RemovalsBeforeTheReadStayRemoved",
          {std::string("HV_REMOVAL=") + c.removal});
      const std::optional<std::string> stored = fake.secret(kRecordService, kRecordAccount);
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->find("alice"), std::string::npos) << *stored;
      EXPECT_EQ(stored->find("U2VhbGVk"), std::string::npos) << *stored;
    }
    return;
  }
  const Case* c = nullptr;
  for (const Case& each : cases) {
    if (removal != nullptr && std::string(removal) == each.removal) c = &each;
  }
  ASSERT_NE(c, nullptr);
  HVKeychain::setShared(std::make_shared<HVSecretKeychain>());
  const std::shared_ptr<HVXAuthRecord> record = HVXAuthRecord::sharedRecord();
  ASSERT_FALSE(record->storageRead()) << "the keyring answered before the removal";
  if (c == &cases[0]) {
    record->clearHistory();
  } else if (c == &cases[1]) {
    record->resetStorage(false);
  } else {
    record->updateTrackItemsAutoLogin(nullptr, false);
    record->store(false);
  }
  ASSERT_TRUE(HVXAuthRecord::waitForStorage(std::chrono::seconds(15)));
  EXPECT_TRUE(record->storageRead());
  EXPECT_TRUE(record->authItems().empty());
  EXPECT_TRUE(record->usernames().empty());
  const std::optional<HVJSON> stored = StoredNow();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(StoredHosts(*stored), c->history) << hv_json_dump(*stored);
  EXPECT_EQ(hv_json_get_str((*stored)["latest"], "auth_id"), std::to_string(c->auth_id));
  // The next start has no saved login to log in with.
  const HVXAuthRecord next(stored);
  EXPECT_TRUE(next.authItems().empty()) << hv_json_dump(*stored);
  EXPECT_EQ(next.usernameOfAuthSubID(1), std::nullopt);
}

// A core that seals by prefixing "S:".
std::optional<std::string> KeyringPrefixSealer(bool encrypt, const std::string& input) {
  if (encrypt) return "S:" + input;
  if (input.rfind("S:", 0) != 0) return std::nullopt;
  return input.substr(2);
}

// A locked keyring whose unlock prompt the user dismisses at the first read: the record is not
// taken for empty. A login to a second gateway meanwhile is not written over the stored record;
// once the user has unlocked the keyring, the next save (or, without one, the retry) reads it
// first and writes the login in front of the first gateway's history.
TEST(AuthRecordLockedKeyringIntegration, ADismissedPromptLosesNothing) {
  const char* after = getenv("HV_AFTER_UNLOCK");
  if (!hvtest::OnFakeSecretService()) {
    for (const char* then : {"the next save", "no save"}) {
      SCOPED_TRACE(then);
      hvtest::FakeSecretService::Options options;
      options.locked = true;
      hvtest::FakeSecretService fake(StoredRecordOn(options));
      ASSERT_TRUE(fake.ok()) << fake.error();
      hvtest::RunOnFakeSecretService(
          fake, "AuthRecordLockedKeyringIntegration.ADismissedPromptLosesNothing",
          {std::string("HV_AFTER_UNLOCK=") + then});
      const std::optional<std::string> stored = fake.secret(kRecordService, kRecordAccount);
      ASSERT_TRUE(stored.has_value());
      EXPECT_NE(stored->find("gw.a"), std::string::npos) << *stored;
      EXPECT_NE(stored->find("gw.b"), std::string::npos) << *stored;
    }
    return;
  }
  ASSERT_NE(after, nullptr);
  HVLogSetSink(&CollectKeyringLog);
  HVXAuthRecord::setSealerForTesting(&KeyringPrefixSealer);
  HVKeychain::setShared(std::make_shared<HVSecretKeychain>(
      HVSecretKeychain::kDefaultBound,
      [](const std::string& line) { HVLog(1, "[error][vpncli] keychain: %s", line.c_str()); }));
  const std::shared_ptr<HVXAuthRecord> record = HVXAuthRecord::sharedRecord();
  ASSERT_TRUE(HVXAuthRecord::waitForStorage(std::chrono::seconds(10)));
  EXPECT_FALSE(record->storageRead());
  EXPECT_TRUE(KeyringLogged("it is locked and was not unlocked"));

  // A login to gw.b while the stored record could not be read.
  record->pushHistoryHostPortTitle("gw.b", 443, std::nullopt);
  record->setVpn_host("gw.b");
  record->setVpn_port(443);
  auto track = std::make_shared<HVXAuthTrackItem>();
  track->key = "2-1";
  track->authSubID = 2;
  track->username = "bob";
  track->password = "pw-b";
  track->storable = true;
  const HVXAuthRecord::TrackList tracks = {track};
  record->updateTrackItemsAutoLogin(&tracks, true);
  record->store(true);
  ASSERT_TRUE(HVXAuthRecord::waitForStorage(std::chrono::seconds(10)));
  EXPECT_TRUE(KeyringLogged("the login record is not written: the stored one could not be read"));

  ASSERT_TRUE(hvtest::FakeSecretService::UnlockByUser(getenv("DBUS_SESSION_BUS_ADDRESS")));
  if (std::string(after) == "the next save") record->store(true);
  std::optional<HVJSON> stored;
  EXPECT_TRUE(hvtest::WaitFor(
      [&] {
        HVXAuthRecord::waitForStorage(std::chrono::seconds(10));
        stored = StoredNow();
        return stored && hv_json_get_str((*stored)["latest"], "vpn_host") == "gw.b";
      },
      30000, 100))
      << "the login was never written";
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(StoredHosts(*stored), (std::vector<std::string>{"gw.b", "gw.a"}))
      << hv_json_dump(*stored);
  EXPECT_EQ(hv_json_get_str((*stored)["latest"]["auth_items"]["2-1"], "password"), "S:pw-b");
  EXPECT_TRUE(record->storageRead());
  EXPECT_EQ(record->history().size(), 2u);
  EXPECT_TRUE(KeyringLogged("the login record is written: the keychain has answered"));
  HVXAuthRecord::setSealerForTesting(nullptr);
  HVLogSetSink(nullptr);
}

// The keychain as the program sets it up, its log lines in the record's log.
void UseLoggedKeychain() {
  HVLogSetSink(&CollectKeyringLog);
  HVKeychain::setShared(std::make_shared<HVSecretKeychain>(
      HVSecretKeychain::kDefaultBound,
      [](const std::string& line) { HVLog(1, "[error][vpncli] keychain: %s", line.c_str()); }));
}

const char* Bus() {
  return getenv("DBUS_SESSION_BUS_ADDRESS");
}

// A login to gw.b with a saved password, stored as the login model stores it.
void LogInToSecondGateway(HVXAuthRecord& record) {
  record.pushHistoryHostPortTitle("gw.b", 443, std::nullopt);
  record.setVpn_host("gw.b");
  record.setVpn_port(443);
  auto track = std::make_shared<HVXAuthTrackItem>();
  track->key = "2-1";
  track->authSubID = 2;
  track->username = "bob";
  track->password = "pw-b";
  track->storable = true;
  const HVXAuthRecord::TrackList tracks = {track};
  record.updateTrackItemsAutoLogin(&tracks, true);
  record.store(true);
}

// Until the stored record names gw.b as the last gateway; the record then.
std::optional<HVJSON> WaitForSecondGatewayStored() {
  std::optional<HVJSON> stored;
  const bool written = hvtest::WaitFor(
      [&] {
        HVXAuthRecord::waitForStorage(std::chrono::seconds(10));
        stored = StoredNow();
        return stored && hv_json_get_str((*stored)["latest"], "vpn_host") == "gw.b";
      },
      30000, 50);
  return written ? stored : std::nullopt;
}

// A store that hides a locked collection's items (a search answers two empty lists): neither
// the first read, nor the save of a login, nor a retry takes that for "nothing stored", so the
// stored record is never written over, by the login nor by an old record file's move, and
// nothing asks for a prompt meanwhile. Once the user has unlocked the store, the next save
// (which may prompt) or, without one, a retry (which may not) writes the login in front of the
// stored gateway, and the old file's gateway behind it.
TEST(AuthRecordHiddenKeyringIntegration, ALockedCollectionThatHidesItsItemsLosesNothing) {
  const char* kinds[] = {"a stored item", "an old file"};
  const char* afters[] = {"the next save", "a retry"};
  const char* kind = getenv("HV_KIND");
  const char* after = getenv("HV_AFTER_UNLOCK");
  if (!hvtest::OnFakeSecretService()) {
    for (const char* k : kinds) {
      for (const char* then : afters) {
        SCOPED_TRACE(std::string(k) + ", then " + then);
        hvtest::FakeSecretService::Options options;
        options.locked = true;
        options.hide_locked = true;
        hvtest::FakeSecretService fake(StoredRecordOn(options));
        ASSERT_TRUE(fake.ok()) << fake.error();
        hvtest::RunOnFakeSecretService(
            fake,
            "AuthRecordHiddenKeyringIntegration.ALockedCollectionThatHidesItsItemsLosesNothing",
            {std::string("HV_KIND=") + k, std::string("HV_AFTER_UNLOCK=") + then});
        const std::optional<std::string> stored = fake.secret(kRecordService, kRecordAccount);
        ASSERT_TRUE(stored.has_value());
        EXPECT_NE(stored->find("gw.a"), std::string::npos) << *stored;
        EXPECT_NE(stored->find("gw.b"), std::string::npos) << *stored;
      }
    }
    return;
  }
  ASSERT_NE(kind, nullptr);
  ASSERT_NE(after, nullptr);
  const bool old_file = std::string(kind) == kinds[1];
  const bool retry = std::string(after) == afters[1];
  UseLoggedKeychain();
  HVXAuthRecord::setSealerForTesting(&KeyringPrefixSealer);
  // Without retries in the way of the save, or quick ones to wait for.
  HVXAuthRecord::setRetryDelaysForTesting(retry ? milliseconds(100) : std::chrono::minutes(10),
                                          retry ? milliseconds(400) : std::chrono::minutes(10));
  const std::string legacy = HVMiscKit::configPathFilename("auth.plist");
  if (old_file) {
    const char* script =
        "import plistlib, sys\n"
        "with open(sys.argv[1], 'wb') as f:\n"
        "    plistlib.dump({'history': [{'vpn_host': 'gw.c', 'vpn_port': '443',\n"
        "                   'time': '1500000000.000000'}],\n"
        "                  'latest': {'vpn_host': 'gw.c', 'vpn_port': '443'}}, f)\n";
    ASSERT_EQ(hvtest::Run({"python3", "-c", script, legacy}), 0);
  }
  const std::shared_ptr<HVXAuthRecord> record = HVXAuthRecord::sharedRecord();
  ASSERT_TRUE(HVXAuthRecord::waitForStorage(std::chrono::seconds(10)));
  EXPECT_FALSE(record->storageRead()) << "a hidden record was taken for no record";
  EXPECT_TRUE(KeyringLogged("none found while a collection is locked or missing"));

  LogInToSecondGateway(*record);
  ASSERT_TRUE(HVXAuthRecord::waitForStorage(std::chrono::seconds(10)));
  EXPECT_TRUE(KeyringLogged("the login record is not written: the stored one could not be read"));
  if (retry) {
    EXPECT_TRUE(hvtest::WaitFor(
        [] { return KeyringLogCount("the login record is not written") >= 3; }, 20000, 20))
        << "the retries did not run";
  }
  // The start's read and the user's save each asked once to unlock what may hide the record
  // (both dismissed here); the retries asked nothing.
  EXPECT_EQ(hvtest::FakeSecretService::PromptsShown(Bus()), 2);
  if (old_file) {
    EXPECT_TRUE(std::filesystem::exists(legacy)) << "the old file was moved over a hidden record";
  }

  ASSERT_TRUE(hvtest::FakeSecretService::UnlockByUser(Bus()));
  if (!retry) record->store(true);
  const std::optional<HVJSON> stored = WaitForSecondGatewayStored();
  ASSERT_TRUE(stored.has_value()) << "the login was never written";
  const std::vector<std::string> want = old_file ? std::vector<std::string>{"gw.b", "gw.a", "gw.c"}
                                                 : std::vector<std::string>{"gw.b", "gw.a"};
  EXPECT_EQ(StoredHosts(*stored), want) << hv_json_dump(*stored);
  EXPECT_FALSE(std::filesystem::exists(legacy));
  EXPECT_EQ(hvtest::FakeSecretService::PromptsShown(Bus()), 2);
  HVXAuthRecord::setSealerForTesting(nullptr);
  HVLogSetSink(nullptr);
}

// The keyring locks after the record was read. The user's save asks once to unlock it, and the
// user dismisses that prompt; the retries that follow never ask again, whether the store shows
// a locked collection's items or hides them. Once the user has unlocked it, a retry writes.
TEST(AuthRecordLockedKeyringIntegration, RetriesNeverPrompt) {
  const char* stores[] = {"shows locked items", "hides locked items"};
  const char* which = getenv("HV_STORE");
  if (!hvtest::OnFakeSecretService()) {
    for (const char* kind : stores) {
      SCOPED_TRACE(kind);
      hvtest::FakeSecretService::Options options;
      options.hide_locked = kind == stores[1];
      hvtest::FakeSecretService fake(StoredRecordOn(options));
      ASSERT_TRUE(fake.ok()) << fake.error();
      hvtest::RunOnFakeSecretService(fake, "AuthRecordLockedKeyringIntegration.RetriesNeverPrompt",
                                     {std::string("HV_STORE=") + kind});
      const std::optional<std::string> stored = fake.secret(kRecordService, kRecordAccount);
      ASSERT_TRUE(stored.has_value());
      EXPECT_NE(stored->find("gw.b"), std::string::npos) << *stored;
    }
    return;
  }
  ASSERT_NE(which, nullptr);
  UseLoggedKeychain();
  HVXAuthRecord::setSealerForTesting(&KeyringPrefixSealer);
  HVXAuthRecord::setRetryDelaysForTesting(milliseconds(50), milliseconds(200));
  const std::shared_ptr<HVXAuthRecord> record = HVXAuthRecord::sharedRecord();
  ASSERT_TRUE(HVXAuthRecord::waitForStorage(std::chrono::seconds(10)));
  ASSERT_TRUE(record->storageRead());

  ASSERT_TRUE(hvtest::FakeSecretService::LockByUser(Bus()));
  LogInToSecondGateway(*record);
  ASSERT_TRUE(HVXAuthRecord::waitForStorage(std::chrono::seconds(10)));
  EXPECT_EQ(hvtest::FakeSecretService::PromptsShown(Bus()), 1) << "the user's save asks once";
  EXPECT_TRUE(hvtest::WaitFor(
      [] {
        return KeyringLogCount("the login record is not written: the keychain did not take it") >=
               4;
      },
      20000, 20))
      << "the retries did not run";
  EXPECT_EQ(hvtest::FakeSecretService::PromptsShown(Bus()), 1) << "a retry asked for a prompt";

  ASSERT_TRUE(hvtest::FakeSecretService::UnlockByUser(Bus()));
  const std::optional<HVJSON> stored = WaitForSecondGatewayStored();
  ASSERT_TRUE(stored.has_value()) << "the retries never wrote the login";
  EXPECT_EQ(StoredHosts(*stored), (std::vector<std::string>{"gw.b", "gw.a"}));
  EXPECT_EQ(hvtest::FakeSecretService::PromptsShown(Bus()), 1);
  HVXAuthRecord::setSealerForTesting(nullptr);
  HVLogSetSink(nullptr);
}

// The removals file the record keeps in the settings folder.
std::string RemovalsFile(const std::string& config_home) {
  return config_home + "/ostrelle/" + HVXAuthRecord::kRemovalsFile;
}

// The record the keyring holds carries neither the removed password nor the removed user name,
// and the removals file went once they were written.
void ExpectRemovalsWritten(hvtest::FakeSecretService& fake, const std::string& config_home) {
  const std::optional<std::string> stored = fake.secret(kRecordService, kRecordAccount);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->find("U2VhbGVk"), std::string::npos) << *stored;
  EXPECT_EQ(stored->find("alice"), std::string::npos) << *stored;
  struct stat st {};
  EXPECT_NE(lstat(RemovalsFile(config_home).c_str(), &st), 0) << "a written removal was kept";
}

// The user removes the saved login while the keyring (locked after the record was read) cannot
// take it. Unlocked before the quit, the quit's last try writes the removal, without a prompt.
// Still locked at the quit, the removal is kept in the settings folder (0600) and named in the
// log; the next start makes it again on the record it reads, so nothing logs in automatically
// with the removed password, and writes it, after which nothing of it is kept.
TEST(AuthRecordLockedKeyringIntegration, ARemovalHeldBackIsNotLost) {
  const char* runs[] = {"unlocked before the quit", "still locked at the quit", "a new start"};
  const char* run = getenv("HV_RUN");
  if (!hvtest::OnFakeSecretService()) {
    for (const char* unlocked : {"yes", "no"}) {
      const bool unlock = std::string(unlocked) == "yes";
      SCOPED_TRACE(unlock ? runs[0] : runs[1]);
      char templ[] = "/tmp/hv_record_config_XXXXXX";
      ASSERT_NE(mkdtemp(templ), nullptr);
      const std::string config = templ;
      hvtest::FakeSecretService fake(StoredRecordOn({}));
      ASSERT_TRUE(fake.ok()) << fake.error();
      const std::string filter = "AuthRecordLockedKeyringIntegration.ARemovalHeldBackIsNotLost";
      hvtest::RunOnFakeSecretService(
          fake, filter,
          {std::string("HV_RUN=") + (unlock ? runs[0] : runs[1]), "XDG_CONFIG_HOME=" + config});
      std::optional<std::string> stored = fake.secret(kRecordService, kRecordAccount);
      ASSERT_TRUE(stored.has_value());
      struct stat st {};
      if (unlock) {
        EXPECT_EQ(stored->find("U2VhbGVk"), std::string::npos) << *stored;
        EXPECT_NE(lstat(RemovalsFile(config).c_str(), &st), 0) << "a written removal was kept";
      } else {
        EXPECT_NE(stored->find("U2VhbGVk"), std::string::npos) << "written while locked";
        ASSERT_EQ(lstat(RemovalsFile(config).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_TRUE(fake.unlockByUser());
        hvtest::RunOnFakeSecretService(
            fake, filter, {std::string("HV_RUN=") + runs[2], "XDG_CONFIG_HOME=" + config});
        ExpectRemovalsWritten(fake, config);
      }
      std::filesystem::remove_all(config);
    }
    return;
  }
  ASSERT_NE(run, nullptr);
  UseLoggedKeychain();
  HVXAuthRecord::setRetryDelaysForTesting(std::chrono::minutes(10), std::chrono::minutes(10));
  const std::shared_ptr<HVXAuthRecord> record = HVXAuthRecord::sharedRecord();
  ASSERT_TRUE(HVXAuthRecord::waitForStorage(std::chrono::seconds(10)));
  ASSERT_TRUE(record->storageRead());
  if (std::string(run) == runs[2]) {
    // What logs in automatically finds no saved login, nor the server or names removed with it.
    EXPECT_TRUE(record->authItems().empty());
    EXPECT_EQ(record->usernameOfAuthSubID(1), std::nullopt);
    EXPECT_EQ(record->auth_id(), 0);
    EXPECT_EQ(record->history().size(), 1u) << "the history was not removed";
    EXPECT_TRUE(KeyringLogged("keeps what an earlier start removed"));
    return;
  }
  ASSERT_FALSE(record->authItems().empty());
  ASSERT_TRUE(hvtest::FakeSecretService::LockByUser(Bus()));
  record->resetStorage(false);
  ASSERT_TRUE(HVXAuthRecord::waitForStorage(std::chrono::seconds(10)));
  EXPECT_TRUE(KeyringLogged("the login record is not written: the keychain did not take it"));
  EXPECT_TRUE(record->authItems().empty());
  const bool unlock = std::string(run) == runs[0];
  if (unlock) ASSERT_TRUE(hvtest::FakeSecretService::UnlockByUser(Bus()));
  HVXAuthRecord::finishStorage(std::chrono::seconds(2));
  if (unlock) {
    EXPECT_TRUE(KeyringLogged("the login record is written: the keychain has answered"));
  } else {
    EXPECT_TRUE(KeyringLogged(
        "the removal of the server, the user names, the saved logins is kept for the next start"));
  }
  EXPECT_EQ(hvtest::FakeSecretService::PromptsShown(Bus()), 1) << "only the user's removal asks";
  HVLogSetSink(nullptr);
}

// Until fd gives a line holding mark (false at its end or after timeout_ms).
bool ReadUntilLine(int fd, const std::string& mark, int timeout_ms) {
  std::string text;
  const auto end = Clock::now() + milliseconds(timeout_ms);
  while (text.find(mark + "\n") == std::string::npos && Clock::now() < end) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 200) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) return false;
    text.append(buf, size_t(n));
  }
  return text.find(mark + "\n") != std::string::npos;
}

// The user removes the saved login while the keyring keeps the first read (and so the write)
// waiting on an unanswered prompt, and the program is killed before the keyring's bound. The
// removal is in the settings folder (0600) already: the next start, on a keyring that answers,
// finds no saved login to log in with, and writes the removal into the stored record.
TEST(AuthRecordStalledKeyringIntegration, ARemovalSurvivesAKill) {
  const char* runs[] = {"the removal", "a new start"};
  const std::string filter = "AuthRecordStalledKeyringIntegration.ARemovalSurvivesAKill";
  const char* run = getenv("HV_RUN");
  if (!hvtest::OnFakeSecretService()) {
    char templ[] = "/tmp/hv_record_config_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string config = templ;
    {
      hvtest::FakeSecretService::Options options;
      options.answer = hvtest::FakeSecretService::Options::Answer::kNever;
      hvtest::FakeSecretService stalled(StoredRecordOn(options));
      ASSERT_TRUE(stalled.ok()) << stalled.error();
      int out = -1;
      const pid_t pid = hvtest::Spawn(
          {"env", "HV_ON_FAKE_SECRETS=1", "DBUS_SESSION_BUS_ADDRESS=" + stalled.address(),
           std::string("HV_RUN=") + runs[0], "XDG_CONFIG_HOME=" + config,
           std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + filter},
          &out, hvtest::Stderr::kInherit);
      ASSERT_GT(pid, 0);
      const bool removed = ReadUntilLine(out, "the removal is made", 20000);
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      close(out);
      ASSERT_TRUE(removed) << "the child did not make the removal";
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    struct stat st {};
    EXPECT_EQ(lstat(RemovalsFile(config).c_str(), &st), 0) << "the removal was only in memory";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    hvtest::FakeSecretService fake(StoredRecordOn({}));
    ASSERT_TRUE(fake.ok()) << fake.error();
    hvtest::RunOnFakeSecretService(fake, filter,
                                   {std::string("HV_RUN=") + runs[1], "XDG_CONFIG_HOME=" + config});
    ExpectRemovalsWritten(fake, config);
    std::filesystem::remove_all(config);
    return;
  }
  ASSERT_NE(run, nullptr);
  UseLoggedKeychain();
  const std::shared_ptr<HVXAuthRecord> record = HVXAuthRecord::sharedRecord();
  if (std::string(run) == runs[1]) {
    ASSERT_TRUE(HVXAuthRecord::waitForStorage(std::chrono::seconds(10)));
    ASSERT_TRUE(record->storageRead());
    EXPECT_TRUE(record->authItems().empty());
    EXPECT_EQ(record->usernameOfAuthSubID(1), std::nullopt);
    EXPECT_EQ(record->auth_id(), 0);
    EXPECT_EQ(record->history().size(), 1u) << "the history was not removed";
    EXPECT_TRUE(KeyringLogged("keeps what an earlier start removed"));
    return;
  }
  ASSERT_FALSE(record->storageRead()) << "the stalled keyring answered";
  record->resetStorage(false);
  printf("the removal is made\n");
  fflush(stdout);
  // Killed here, while the keyring keeps the read and the write waiting.
  HVXAuthRecord::waitForStorage(std::chrono::minutes(1));
  ADD_FAILURE() << "not killed";
}

// The real keyring daemon with the login keyring unlocked and a second keyring, "old", locked;
// that daemon lists a locked keyring's items, so "old" hides nothing. The first read finds no
// record, and the first save writes the login to the login keyring: the next start reads it.
TEST(AuthRecordSecondKeyringIntegration, TheFirstSaveStoresTheLogin) {
  if (!hvtest::InKeyringSession()) {
    hvtest::RunInKeyringSession("AuthRecordSecondKeyringIntegration.TheFirstSaveStoresTheLogin",
                                {"HV_KEYRING_SECOND_LOCKED=1"});
    return;
  }
  ASSERT_TRUE(hvtest::WaitFor(
      [] {
        return hvtest::RunOutput({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                                  "--object-path", "/org/freedesktop/secrets/collection/old",
                                  "--method", "org.freedesktop.DBus.Properties.Get",
                                  "org.freedesktop.Secret.Collection", "Locked"})
                   .find("true") != std::string::npos;
      },
      10000, 20))
      << "no locked keyring \"old\"";
  UseLoggedKeychain();
  HVXAuthRecord::setSealerForTesting(&KeyringPrefixSealer);
  const std::shared_ptr<HVXAuthRecord> record = HVXAuthRecord::sharedRecord();
  ASSERT_TRUE(HVXAuthRecord::waitForStorage(std::chrono::seconds(10)));
  EXPECT_TRUE(record->storageRead()) << "no record was taken for one that could not be read";
  LogInToSecondGateway(*record);
  ASSERT_TRUE(HVXAuthRecord::waitForStorage(std::chrono::seconds(10)));
  const std::optional<HVJSON> stored = StoredNow();
  ASSERT_TRUE(stored.has_value()) << "the keychain could not say";
  EXPECT_EQ(StoredHosts(*stored), std::vector<std::string>{"gw.b"}) << hv_json_dump(*stored);
  EXPECT_EQ(hv_json_get_str((*stored)["latest"]["auth_items"]["2-1"], "password"), "S:pw-b");
  EXPECT_FALSE(KeyringLogged("not written"));
  HVXAuthRecord::setSealerForTesting(nullptr);
  HVLogSetSink(nullptr);
}

// A keyring with no collection at all: the first read cannot say (a keyring not open may hold
// the record), and a retry, which may not prompt, writes nothing. The user's save goes to the
// keyring's prompt so that it can make a collection: dismissed, nothing is written and nothing
// taken for read; accepted, the login is written there and the record counts as read.
TEST(AuthRecordNoCollectionKeyringIntegration, TheUsersSaveLetsTheKeyringMakeOne) {
  if (!hvtest::OnFakeSecretService()) {
    hvtest::FakeSecretService::Options options;
    options.no_default = true;
    hvtest::FakeSecretService fake(options);
    ASSERT_TRUE(fake.ok()) << fake.error();
    hvtest::RunOnFakeSecretService(
        fake, "AuthRecordNoCollectionKeyringIntegration.TheUsersSaveLetsTheKeyringMakeOne");
    const std::optional<std::string> stored = fake.secret(kRecordService, kRecordAccount);
    ASSERT_TRUE(stored.has_value()) << "the login was not written";
    EXPECT_NE(stored->find("gw.b"), std::string::npos) << *stored;
    return;
  }
  UseLoggedKeychain();
  HVXAuthRecord::setSealerForTesting(&KeyringPrefixSealer);
  HVXAuthRecord::setRetryDelaysForTesting(milliseconds(50), milliseconds(200));
  const std::shared_ptr<HVXAuthRecord> record = HVXAuthRecord::sharedRecord();
  ASSERT_TRUE(HVXAuthRecord::waitForStorage(std::chrono::seconds(10)));
  EXPECT_FALSE(record->storageRead()) << "a missing collection was taken for no record";
  EXPECT_EQ(hvtest::FakeSecretService::PromptsShown(Bus()), 0);

  LogInToSecondGateway(*record);
  ASSERT_TRUE(HVXAuthRecord::waitForStorage(std::chrono::seconds(10)));
  EXPECT_EQ(hvtest::FakeSecretService::PromptsShown(Bus()), 1) << "the user's save did not ask";
  EXPECT_TRUE(hvtest::WaitFor(
      [] { return KeyringLogCount("the login record is not written") >= 3; }, 20000, 20))
      << "the retries did not run";
  EXPECT_EQ(hvtest::FakeSecretService::PromptsShown(Bus()), 1) << "a retry asked for a prompt";
  EXPECT_FALSE(record->storageRead());

  ASSERT_TRUE(hvtest::FakeSecretService::AcceptPromptsByUser(Bus()));
  record->store(true);
  const std::optional<HVJSON> stored = WaitForSecondGatewayStored();
  ASSERT_TRUE(stored.has_value()) << "the login was never written";
  EXPECT_EQ(StoredHosts(*stored), std::vector<std::string>{"gw.b"}) << hv_json_dump(*stored);
  EXPECT_EQ(hv_json_get_str((*stored)["latest"]["auth_items"]["2-1"], "password"), "S:pw-b");
  EXPECT_EQ(hvtest::FakeSecretService::PromptsShown(Bus()), 2);
  EXPECT_TRUE(record->storageRead());
  HVXAuthRecord::setSealerForTesting(nullptr);
  HVLogSetSink(nullptr);
}

// Without any Secret Service on the session bus the first read ends at once, so the session
// model's first use does not wait its second; nothing is taken for an empty stored record.
TEST(AuthRecordNoKeyringIntegration, TheFirstReadEndsAtOnce) {
  if (getenv("HV_NO_SECRETS") == nullptr) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const hvtest::ProcessResult r = hvtest::RunProcess(
        {"env", "HV_NO_SECRETS=1", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/hv-no-bus",
         "LSAN_OPTIONS=suppressions=" + std::string(HV_SOURCE_DIR) +
             "/tests/support/lsan_glib.supp",
         self, "--gtest_filter=AuthRecordNoKeyringIntegration.TheFirstReadEndsAtOnce"},
        {}, hvtest::Stderr::kMerge);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  HVKeychain::setShared(std::make_shared<HVSecretKeychain>());
  const auto start = Clock::now();
  EXPECT_TRUE(HVXAuthRecord::waitForFirstRead(HVXAuthRecord::kFirstLoadWait));
  EXPECT_LT(Clock::now() - start, milliseconds(500));
  EXPECT_FALSE(HVXAuthRecord::sharedRecord()->storageRead());
}

}  // namespace
