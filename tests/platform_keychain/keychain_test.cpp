#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/keychain/hv_keychain.h"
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
}

TEST(KeychainIntegration, RealSecretServiceInAPrivateSession) {
  hvtest::RunInKeyringSession("KeychainSessionIntegration.*");
}

}  // namespace
