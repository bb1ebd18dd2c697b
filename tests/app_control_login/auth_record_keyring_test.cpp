// The shared record on a keyring that keeps it waiting (a stand-in Secret Service on a private
// bus): readers and the login go on from memory, a late keyring still gets the record, and the
// exit does not wait on it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/control/login/hvx_auth_record.h"
#include "client/kits/hv_app_log.h"
#include "platform/keychain/hv_keychain.h"
#include "tests/support/hv_fake_secret_service.h"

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
    if (!fake.ok()) GTEST_SKIP() << "dbus-daemon or python3-dbus is missing";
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
    if (!fake.ok()) GTEST_SKIP() << "dbus-daemon or python3-dbus is missing";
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

}  // namespace
