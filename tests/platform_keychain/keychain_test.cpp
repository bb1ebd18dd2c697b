#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/keychain/hv_keychain.h"
#include "tests/support/hv_fake_secret_service.h"
#include "tests/support/hv_keyring_session.h"
#include "tests/support/hv_test_process.h"

namespace {

// The same checks for every store.
void ExerciseStore(HVKeychain& k, const std::string& service) {
  const std::string other = service + "-other";
  EXPECT_EQ(k.find(service, "alice"), std::nullopt);
  EXPECT_TRUE(k.store(service, "alice", "first", true));
  EXPECT_TRUE(k.store(service, "alice", "second", true));  // replaces
  EXPECT_EQ(k.find(service, "alice"), "second");
  const std::string bytes("\x00\x01\xFF{\"a\":1}", 11);
  EXPECT_TRUE(k.store(service, "bob", bytes, false));
  EXPECT_EQ(k.find(service, "bob"), bytes);
  EXPECT_TRUE(k.store(other, "carol", "x", true));
  EXPECT_EQ(k.find(other, "alice"), std::nullopt);
  EXPECT_EQ(k.accounts(service), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(k.accounts(std::nullopt), (std::vector<std::string>{"alice", "bob", "carol"}));
  EXPECT_TRUE(k.remove(service, "alice"));
  EXPECT_EQ(k.find(service, "alice"), std::nullopt);
  EXPECT_EQ(k.accounts(service), std::vector<std::string>{"bob"});
}

TEST(KeychainTest, MemoryStore) {
  HVMemoryKeychain k;
  ExerciseStore(k, "svc");
  EXPECT_FALSE(k.remove("svc", "nobody"));
}

TEST(KeychainTest, WithoutSecretServiceEverythingFails) {
  // A session bus address that leads nowhere: no store, and no plaintext fallback either.
  const char* old = getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = old != nullptr ? old : "";
  const std::string dead = "unix:path=/nonexistent/hv-" + std::to_string(getpid());
  setenv("DBUS_SESSION_BUS_ADDRESS", dead.c_str(), 1);
  HVSecretKeychain k;
  EXPECT_FALSE(k.store("svc", "a", "secret", true));
  EXPECT_EQ(k.find("svc", "a"), std::nullopt);
  EXPECT_FALSE(k.remove("svc", "a"));
  EXPECT_TRUE(k.accounts(std::nullopt).empty());
  if (old != nullptr) {
    setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

// Outside a keyring session it starts one and runs itself there.
TEST(KeychainSessionIntegration, SecretServiceAgreesWithSecretTool) {
  if (!hvtest::InKeyringSession()) {
    hvtest::RunInKeyringSession("KeychainSessionIntegration.SecretServiceAgreesWithSecretTool");
    return;
  }
  HVSecretKeychain k;
  ExerciseStore(k, "hv-test");
  // What we store, secret-tool reads; what secret-tool stores, we read.
  ASSERT_TRUE(k.store("halvaron", "hv_vpn_auth_record_oem", "{\"user\":\"u\"}", false));
  EXPECT_EQ(hvtest::RunOutput({"secret-tool", "lookup", "service", "halvaron", "account",
                               "hv_vpn_auth_record_oem"}),
            "{\"user\":\"u\"}");
  ASSERT_EQ(
      hvtest::Run({"secret-tool", "store", "--label=t", "service", "hv-test", "account", "dave"},
                  nullptr, hvtest::Stderr::kInherit, "from-tool"),
      0);
  EXPECT_EQ(k.find("hv-test", "dave"), "from-tool");
  EXPECT_TRUE(k.remove("hv-test", "dave"));
  EXPECT_EQ(hvtest::Run({"secret-tool", "lookup", "service", "hv-test", "account", "dave"}, nullptr,
                        hvtest::Stderr::kDiscard),
            1);
  // A write that may not prompt goes straight to the service (its own session's encryption):
  // secret-tool reads it, and it replaces the item as a prompting write does.
  ASSERT_TRUE(k.store("hv-test", "erin", "quiet-1", true, false));
  ASSERT_TRUE(k.store("hv-test", "erin", "quiet-2", true, false));
  EXPECT_EQ(hvtest::RunOutput({"secret-tool", "lookup", "service", "hv-test", "account", "erin"}),
            "quiet-2");
  EXPECT_EQ(k.accounts(std::string("hv-test")), (std::vector<std::string>{"bob", "erin"}));
  const std::vector<std::string> ours = k.accounts(std::nullopt);
  EXPECT_NE(std::find(ours.begin(), ours.end(), "erin"), ours.end()) << "filed without our schema";
  EXPECT_EQ(k.read("hv-test", "nobody", false).status, HVKeychainRead::kMissing);
  EXPECT_TRUE(k.remove("hv-test", "erin", false));
  EXPECT_EQ(k.find("hv-test", "erin"), std::nullopt);
}

TEST(KeychainIntegration, RealSecretServiceInAPrivateSession) {
  hvtest::RunInKeyringSession("KeychainSessionIntegration.*");
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  HVSecretKeychain::LogSink sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(line);
    };
  }
};

}  // namespace

// A keyring waiting on an unlock prompt nobody answers: every call ends at its bound as a
// failure (a read says it could not tell, not that there is no item) with a log line, and a
// call cancelled at exit ends at once.
TEST(KeychainStalledIntegration, CallsEndAtTheirBound) {
  if (!hvtest::OnFakeSecretService()) {
    hvtest::FakeSecretService fake(std::nullopt);
    ASSERT_TRUE(fake.ok()) << fake.error();
    hvtest::RunOnFakeSecretService(fake, "KeychainStalledIntegration.CallsEndAtTheirBound");
    return;
  }
  Lines log;
  HVSecretKeychain k(std::chrono::milliseconds(300), log.sink());
  const auto start = Clock::now();
  EXPECT_FALSE(k.store("svc", "a", "secret", true));
  EXPECT_EQ(k.read("svc", "a").status, HVKeychainRead::kFailed);
  EXPECT_EQ(k.find("svc", "a"), std::nullopt);
  EXPECT_FALSE(k.remove("svc", "a"));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
  ASSERT_EQ(log.lines.size(), 4u);
  EXPECT_EQ(log.lines[0], "storing a keychain item got no answer in 300 ms and was cancelled");

  HVSecretKeychain patient(std::chrono::seconds(60), log.sink());
  std::atomic<bool> done{false};
  const auto cancel_start = Clock::now();
  std::thread call([&] {
    EXPECT_FALSE(patient.store("svc", "a", "secret", true));
    done = true;
  });
  // Until the call is under way, a cancel finds nothing: cancel until it has ended.
  EXPECT_TRUE(hvtest::WaitFor(
      [&] {
        patient.cancelPending();
        return done.load();
      },
      20000, 20));
  call.join();
  EXPECT_LT(Clock::now() - cancel_start, std::chrono::seconds(10));
  EXPECT_EQ(log.lines.back(), "storing a keychain item was cancelled");
}

// A keyring that answers late (the user unlocked it in a prompt) within the bound: the calls
// succeed and the item is there.
TEST(KeychainLateIntegration, AnAnswerWithinTheBoundIsTaken) {
  if (!hvtest::OnFakeSecretService()) {
    hvtest::FakeSecretService fake(1500);
    ASSERT_TRUE(fake.ok()) << fake.error();
    hvtest::RunOnFakeSecretService(fake, "KeychainLateIntegration.AnAnswerWithinTheBoundIsTaken");
    EXPECT_EQ(fake.secret("svc", "a"), "secret");
    return;
  }
  Lines log;
  HVSecretKeychain k(HVSecretKeychain::kDefaultBound, log.sink());
  const auto start = Clock::now();
  EXPECT_TRUE(k.store("svc", "a", "secret", true));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1400));
  const HVKeychainRead read = k.read("svc", "a");
  EXPECT_EQ(read.status, HVKeychainRead::kFound);
  EXPECT_EQ(read.secret, "secret");
  EXPECT_EQ(k.read("svc", "nobody").status, HVKeychainRead::kMissing);
  EXPECT_TRUE(log.lines.empty());
}

// A locked keyring whose unlock prompt the user dismisses: libsecret's lookup then ends with no
// value and no error. An item that is there but locked is "could not say", never "missing"; one
// that is not there is missing, since the locked collection lists its items and so hides none;
// nothing is stored; once the user has unlocked the keyring elsewhere, the item is read, also by
// a read that may not prompt, and a missing one is missing.
TEST(KeychainLockedIntegration, ADismissedPromptIsNotAMissingItem) {
  if (!hvtest::OnFakeSecretService()) {
    hvtest::FakeSecretService::Options options;
    options.locked = true;
    options.items = {{"svc", "a", "secret"}};
    hvtest::FakeSecretService fake(options);
    ASSERT_TRUE(fake.ok()) << fake.error();
    hvtest::RunOnFakeSecretService(fake,
                                   "KeychainLockedIntegration.ADismissedPromptIsNotAMissingItem");
    EXPECT_EQ(fake.secret("svc", "a"), "secret") << "the locked item was written over";
    return;
  }
  Lines log;
  HVSecretKeychain k(HVSecretKeychain::kDefaultBound, log.sink());
  for (const bool prompt : {true, false}) {
    SCOPED_TRACE(prompt ? "a read that may prompt" : "a read without a prompt");
    EXPECT_EQ(k.read("svc", "a", prompt).status, HVKeychainRead::kFailed);
    EXPECT_EQ(k.read("svc", "nobody", prompt).status, HVKeychainRead::kMissing);
  }
  EXPECT_FALSE(k.store("svc", "a", "other", true));
  EXPECT_FALSE(k.remove("svc", "a"));
  {
    std::lock_guard<std::mutex> lock(log.mu);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines[0], "reading a keychain item: it is locked and was not unlocked");
  }
  ASSERT_TRUE(hvtest::FakeSecretService::UnlockByUser(getenv("DBUS_SESSION_BUS_ADDRESS")));
  for (const bool prompt : {false, true}) {
    const HVKeychainRead read = k.read("svc", "a", prompt);
    EXPECT_EQ(read.status, HVKeychainRead::kFound);
    EXPECT_EQ(read.secret, "secret");
    EXPECT_EQ(k.read("svc", "nobody", prompt).status, HVKeychainRead::kMissing);
  }
}

// A store that hides a locked collection's items (a search answers two empty lists, as a
// password manager does while its database is locked): whether the item is there or not, and
// whether the read may prompt or not, the read cannot say. A write or removal that may not
// prompt fails at once and shows no prompt; one that may prompt shows one (dismissed) and
// changes nothing. Once the user has unlocked the store, reads, the quiet write and the quiet
// removal go through, still without a prompt.
TEST(KeychainLockedIntegration, ACollectionThatHidesItsItemsCannotSay) {
  const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!hvtest::OnFakeSecretService()) {
    hvtest::FakeSecretService::Options options;
    options.locked = true;
    options.hide_locked = true;
    options.items = {{"svc", "a", "secret"}};
    hvtest::FakeSecretService fake(options);
    ASSERT_TRUE(fake.ok()) << fake.error();
    hvtest::RunOnFakeSecretService(
        fake, "KeychainLockedIntegration.ACollectionThatHidesItsItemsCannotSay");
    EXPECT_EQ(fake.secret("svc", "a"), std::nullopt) << "the quiet removal did not remove it";
    EXPECT_EQ(fake.secret("svc", "b"), "quiet");
    return;
  }
  Lines log;
  HVSecretKeychain k(HVSecretKeychain::kDefaultBound, log.sink());
  // Without a prompt nothing is asked; a read on the user's behalf asks once to unlock what
  // may hide the item (each prompt here is dismissed).
  for (const bool prompt : {false, true}) {
    for (const char* account : {"a", "nobody"}) {
      SCOPED_TRACE(std::string(prompt ? "may prompt, " : "no prompt, ") + account);
      EXPECT_EQ(k.read("svc", account, prompt).status, HVKeychainRead::kFailed);
    }
    EXPECT_EQ(hvtest::FakeSecretService::PromptsShown(bus), prompt ? 2 : 0);
  }
  EXPECT_FALSE(k.store("svc", "a", "other", true, false));
  EXPECT_FALSE(k.remove("svc", "a", false));
  EXPECT_EQ(hvtest::FakeSecretService::PromptsShown(bus), 2);
  EXPECT_FALSE(k.store("svc", "a", "other", true, true));
  EXPECT_EQ(hvtest::FakeSecretService::PromptsShown(bus), 3) << "the user's write asks once";
  {
    std::lock_guard<std::mutex> lock(log.mu);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines[0],
              "reading a keychain item: none found while a collection is locked or missing");
  }

  ASSERT_TRUE(hvtest::FakeSecretService::UnlockByUser(bus));
  for (const bool prompt : {false, true}) {
    EXPECT_EQ(k.read("svc", "a", prompt).secret, "secret");
    EXPECT_EQ(k.read("svc", "nobody", prompt).status, HVKeychainRead::kMissing);
  }
  EXPECT_TRUE(k.store("svc", "b", "quiet", true, false));
  EXPECT_TRUE(k.remove("svc", "a", false));
  EXPECT_EQ(k.accounts(std::string("svc")), std::vector<std::string>{"b"});
  EXPECT_EQ(hvtest::FakeSecretService::PromptsShown(bus), 3);

  // Locked again: a read on the user's behalf whose prompt the user answers finds the item.
  ASSERT_TRUE(hvtest::FakeSecretService::LockByUser(bus));
  EXPECT_EQ(k.read("svc", "b", false).status, HVKeychainRead::kFailed);
  ASSERT_TRUE(hvtest::FakeSecretService::AcceptPromptsByUser(bus));
  EXPECT_EQ(k.read("svc", "b", true).secret, "quiet");
  EXPECT_EQ(hvtest::FakeSecretService::PromptsShown(bus), 4);
}

// A store that hides a locked collection's items, unlocked by the user just after a read's
// search found nothing: the collection looks unlocked by the time the read asks, yet the search
// saw it locked. The read does not answer "missing" for the item it hid.
TEST(KeychainLockedIntegration, AnUnlockJustAfterTheSearchIsNoMissingItem) {
  const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!hvtest::OnFakeSecretService()) {
    hvtest::FakeSecretService::Options options;
    options.locked = true;
    options.hide_locked = true;
    options.items = {{"svc", "a", "secret"}};
    hvtest::FakeSecretService fake(options);
    ASSERT_TRUE(fake.ok()) << fake.error();
    hvtest::RunOnFakeSecretService(
        fake, "KeychainLockedIntegration.AnUnlockJustAfterTheSearchIsNoMissingItem");
    return;
  }
  HVSecretKeychain k;
  ASSERT_TRUE(hvtest::FakeSecretService::UnlockAfterNextSearchByUser(bus));
  const HVKeychainRead read = k.read("svc", "a", false);
  EXPECT_EQ(read.status, HVKeychainRead::kFound);
  EXPECT_EQ(read.secret, "secret");
  EXPECT_EQ(hvtest::FakeSecretService::PromptsShown(bus), 0);
}

namespace {

// Counts the calls this process sends that ask the keyring to unlock the collection "old" or to
// show a prompt (runs on GDBus's worker thread).
GDBusMessage* CountOldUnlocks(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer data) {
  if (incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    return message;
  }
  const char* member = g_dbus_message_get_member(message);
  GVariant* body = g_dbus_message_get_body(message);
  gchar* args = body != nullptr ? g_variant_print(body, FALSE) : g_strdup("");
  if (member != nullptr && (strcmp(member, "Prompt") == 0 ||
                            (strcmp(member, "Unlock") == 0 && strstr(args, "/old") != nullptr))) {
    ++*static_cast<std::atomic<int>*>(data);
  }
  g_free(args);
  return message;
}

// A property of the collection "old" as the real daemon answers it ("" when it could not).
std::string OldCollectionProperty(const char* name) {
  std::string out;
  hvtest::Run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
               "/org/freedesktop/secrets/collection/old", "--method",
               "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection", name},
              &out, hvtest::Stderr::kDiscard);
  return out;
}

}  // namespace

// The real keyring daemon with the login keyring unlocked and a second keyring, "old", locked
// (one whose password the user may no longer know). That daemon lists a locked keyring's items,
// so "old" hides nothing: an item never stored is missing, whether the read may prompt or not,
// and nothing asks to unlock "old"; the user's write goes to the login keyring and is read
// back; the item "old" holds is still "could not say" while locked.
TEST(KeychainLockedIntegration, ASecondLockedKeyringThatListsItsItemsHidesNothing) {
  if (!hvtest::InKeyringSession()) {
    hvtest::RunInKeyringSession(
        "KeychainLockedIntegration.ASecondLockedKeyringThatListsItsItemsHidesNothing",
        {"HV_KEYRING_SECOND_LOCKED=1"});
    return;
  }
  ASSERT_TRUE(hvtest::WaitFor(
      [] { return OldCollectionProperty("Locked").find("true") != std::string::npos; }, 10000, 20))
      << "no locked keyring \"old\"";
  ASSERT_NE(OldCollectionProperty("Items").find("/collection/old/"), std::string::npos)
      << "\"old\" lists no items";
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  std::atomic<int> unlocks{0};
  const guint filter = g_dbus_connection_add_filter(bus, &CountOldUnlocks, &unlocks, nullptr);
  Lines log;
  HVSecretKeychain k(HVSecretKeychain::kDefaultBound, log.sink());
  for (const bool prompt : {false, true}) {
    SCOPED_TRACE(prompt ? "a read that may prompt" : "a read without a prompt");
    EXPECT_EQ(k.read("svc", "nobody", prompt).status, HVKeychainRead::kMissing);
  }
  EXPECT_TRUE(k.store("svc", "a", "secret", true, true));
  EXPECT_EQ(k.read("svc", "a", false).secret, "secret");
  EXPECT_EQ(k.read("hv-old", "kept", false).status, HVKeychainRead::kFailed);
  EXPECT_EQ(unlocks.load(), 0) << "asked to unlock a keyring that hides nothing";
  EXPECT_NE(OldCollectionProperty("Locked").find("true"), std::string::npos);
  g_dbus_connection_remove_filter(bus, filter);
  g_object_unref(bus);
}
