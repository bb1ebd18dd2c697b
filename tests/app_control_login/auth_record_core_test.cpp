// Saved passwords sealed by the real core: on the in-memory keychain, and on a real Secret
// Service in a private session, where secret-tool reads the record.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/control/login/hvx_auth_record.h"
#include "app/control/session/hvx_halvar.h"
#include "client/facade/hv_lib_halvar.h"
#include "platform/keychain/hv_keychain.h"
#include "tests/support/hv_client_core.h"
#include "tests/support/hv_scratch_home.h"
#include "tests/support/hv_keyring_session.h"
#include "tests/support/hv_test_process.h"

// Tests use a scratch home, and HVLibHalvar is installed before any test runs, so storing and
// sealing never touch the user's own home.
extern "C" void hv_test_main_setup() {
  hvtest::UseScratchHome();
  HVLibHalvar::Install();
}

namespace {

// authSubID is read from the key with std::stoll, which stops at the dash. So "1-1" gives 1 and
// "2-12" gives 2. Every item is storable.
std::shared_ptr<HVXAuthTrackItem> Item(const char* key, const char* user, const char* password,
                                       bool manual) {
  auto item = std::make_shared<HVXAuthTrackItem>();
  item->key = key;
  item->authSubID = std::stoll(key);
  item->username = user;
  item->password = password;
  item->manualLogin = manual;
  item->storable = true;
  return item;
}

class AuthRecordCoreIntegration : public hvtest::ClientCoreTest {
 protected:
  void SetUp() override {
    ClientCoreTest::SetUp();
    // Outside a keyring session the passwords go to an in-memory keychain. Inside the session, the
    // session's own keychain stays in place.
    if (!hvtest::InKeyringSession()) {
      HVKeychain::setShared(std::make_shared<HVMemoryKeychain>());
    }
  }
  void TearDown() override {
    HVKeychain::setShared(nullptr);
    ClientCoreTest::TearDown();
  }
  // Stores a record with two saved factors, one of them a manual one.
  static void StoreTwoFactors() {
    HVXAuthRecord record;
    record.setVpn_host("gw.test");
    const HVXAuthRecord::TrackList tracks{Item("1-1", "alice", "hunter2-密码", false),
                                          Item("2-12", "alice", "654321", true)};
    // "2-12" is a manual login, and the stored record keeps an empty password for it.
    record.updateTrackItemsAutoLogin(&tracks, true);
    record.store(true);
  }
};

TEST_F(AuthRecordCoreIntegration, PasswordsSealedAndOpenedAgain) {
  StoreTwoFactors();
  const auto stored = HVXAuthRecord::getKCAuthInfo();
  ASSERT_TRUE(stored.has_value());
  const std::string text = hv_json_dump(*stored);
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << "no clear password";
  EXPECT_EQ(text.find("654321"), std::string::npos);
  const HVJSON& items = (*stored)["latest"]["auth_items"];
  // Only the automatic item's password is sealed, and its sealed text must not be empty.
  const std::string sealed = hv_json_get_str(items["1-1"], "password");
  EXPECT_FALSE(sealed.empty());
  EXPECT_EQ(hv_json_get_str(items["2-12"], "password"), "");

  auto loaded = HVXAuthRecord::recordFromStorage();
  auto item = loaded->authItems().at("1-1");
  EXPECT_EQ(item->password, "hunter2-密码");
  // Loading opens the password and leaves no sealed copy on the item.
  EXPECT_EQ(item->sealedPassword, std::nullopt);
  EXPECT_EQ(loaded->authItems().at("2-12")->password, "");

  // The portal answer stores the record right after loading: every item goes back.
  loaded->store(true);
  const HVJSON again = (*HVXAuthRecord::getKCAuthInfo())["latest"]["auth_items"];
  EXPECT_EQ(again.size(), 2u);
  // aesDecrypt opens the password that was sealed again, which gives back the original text.
  EXPECT_EQ(HVXHalvar::aesDecrypt(hv_json_get_str(again["1-1"], "password")), "hunter2-密码");
}

// Runs inside keyring_session.sh only (see AuthRecordKeyringIntegration below).
TEST_F(AuthRecordCoreIntegration, SecretToolReadsTheRecord) {
  if (!hvtest::InKeyringSession()) GTEST_SKIP() << "runs inside a keyring session";
  StoreTwoFactors();
  // secret-tool finds the record by its service and account attributes and prints the stored JSON.
  const std::string json = hvtest::RunOutput(
      {"secret-tool", "lookup", "service", "halvaron", "account", "hv_vpn_auth_record_velmora"});
  HVJSON parsed;
  std::string error;
  ASSERT_TRUE(hv_json_parse_text(parsed, json, error)) << json;
  EXPECT_EQ(hv_json_get_str(parsed["latest"], "vpn_host"), "gw.test");
  EXPECT_EQ(parsed["latest"]["auth_items"].size(), 2u);
  EXPECT_EQ(json.find("hunter2"), std::string::npos);
  EXPECT_EQ(HVXAuthRecord::recordFromStorage()->authItems().at("1-1")->password, "hunter2-密码");
}

TEST(AuthRecordKeyringIntegration, RealSecretServiceInAPrivateSession) {
  // Runs the test above, selected by its filter name, inside a private keyring session, where
  // InKeyringSession() is true.
  hvtest::RunInKeyringSession("AuthRecordCoreIntegration.SecretToolReadsTheRecord");
}

}  // namespace
