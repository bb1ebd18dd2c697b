#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "client/kits/app/hv_keychain_kit.h"
#include "client/kits/app/hv_misc_kit_app.h"
#include "core/runtime/hv_settings.h"
#include "platform/dispatch/hv_event_main_queue.h"
#include "platform/keychain/hv_keychain.h"
#include "tests/security/tls_test_pki.h"
#include "tests/support/hv_accept_peer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

TEST(KeychainKitTest, ItemsByServiceAndAccountOnTheInstalledStore) {
  // Installing the store redirects the keychain kit calls to it; it is cleared at the end so later
  // tests don't see it.
  auto store = std::make_shared<HVMemoryKeychain>();
  HVKeychain::setShared(store);
  EXPECT_TRUE(HVKeychainKit::setPasswordAccountService("pw", "alice", std::nullopt));
  EXPECT_EQ(store->find("ostrelle", "alice"), "pw");  // no service: the bundle's name
  EXPECT_EQ(HVKeychainKit::passwordForAccountService("alice", std::nullopt), "pw");

  // The record holds a zero byte and 0xFF to check that the data calls keep raw bytes intact.
  const HVData record = {'{', 0x00, 0xFF, '}'};
  EXPECT_TRUE(HVKeychainKit::setPasswordDataAccountService(record, "hv_vpn_auth_record_x",
                                                           std::string("halvaron")));
  EXPECT_EQ(
      HVKeychainKit::passwordDataForAccountService("hv_vpn_auth_record_x", std::string("halvaron")),
      record);
  // Bytes that are not UTF-8 have no text form.
  EXPECT_EQ(
      HVKeychainKit::passwordForAccountService("hv_vpn_auth_record_x", std::string("halvaron")),
      std::nullopt);
  // Accounts are listed per service, and allAccounts spans both services.
  EXPECT_EQ(HVKeychainKit::accountsForService(std::string("halvaron")),
            std::vector<std::string>{"hv_vpn_auth_record_x"});
  EXPECT_EQ(HVKeychainKit::allAccounts(),
            (std::vector<std::string>{"alice", "hv_vpn_auth_record_x"}));
  // Deleting succeeds once; a second delete of the now-missing item returns false.
  EXPECT_TRUE(HVKeychainKit::deletePasswordForAccountService("alice", std::nullopt));
  EXPECT_FALSE(HVKeychainKit::deletePasswordForAccountService("alice", std::nullopt));
  EXPECT_EQ(HVKeychainKit::passwordDataForAccountService("alice", std::nullopt), std::nullopt);
  HVKeychain::setShared(nullptr);
}

TEST(MiscKitAppTest, PinyinRemovesDiacriticsAndNothingElse) {
  struct Case {
    std::optional<std::string> in;
    std::string out;
  } cases[] = {
      {"\xE4\xB8\xAD\xE6\x96\x87", "zhong wen"},                       // 中文
      {"\xE7\xBB\xBF", "lu"},                                          // 绿: lǜ without marks
      {"VPN \xE7\xBD\x91\xE5\x85\xB3", "VPN wang guan"},               // 网关
      {"\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C", "ni hao\xEF\xBC\x8C"},  // the full-width comma stays
      {"abc 123", "abc 123"},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HVMiscKitApp::pinyinFromChinese(c.in), c.out) << c.in.value_or("<absent>");
  }
}

// A stand-in for pkexec in a private folder: prints its arguments one per line, or acts out a
// dismissed dialog (126), a refusal (127) or a failing command (1), by its name.
class FakePkexec {
 public:
  // The scripts are named after the behavior they act out, so Use can switch runners by name.
  FakePkexec() : dir_(fs::temp_directory_path() / ("hv_pkexec_" + std::to_string(getpid()))) {
    fs::create_directories(dir_);
    // The ok script prints each argument on its own line, which exposes the exact argv the runner
    // received.
    Write("ok", "printf '%s\\n' \"$@\"\n");
    Write("dismissed", "exit 126\n");
    Write("refused",
          "echo 'Error executing command as another user: Not authorized' >&2\nexit 127\n");
    Write("failing", "echo oops >&2\nexit 1\n");
  }
  ~FakePkexec() {
    // The runner path is put back to the system pkexec so later code is not left pointing at a
    // removed script.
    HVMiscKitApp::setAdministratorRunnerPath("/usr/bin/pkexec");
    fs::remove_all(dir_);
  }
  void Use(const std::string& name) {
    HVMiscKitApp::setAdministratorRunnerPath((dir_ / name).string());
  }

 private:
  void Write(const std::string& name, const std::string& body) {
    // ASSERT_TRUE in a void helper returns only from Write, not from the constructor.
    ASSERT_TRUE(hvtest::WriteFile(dir_ / name, "#!/bin/sh\n" + body));
    // Owner-only execute permission is enough for this process to run the script.
    chmod((dir_ / name).c_str(), 0700);
  }
  fs::path dir_;
};

TEST(MiscKitAppTest, AdministratorRunnerPassesAnArgvAndMapsPkexecExits) {
  FakePkexec fake;
  fake.Use("ok");
  std::string output;
  std::optional<std::string> error;
  // The arguments hold spaces, a semicolon, command substitution and quotes, and any shell between
  // runner and command would change at least one output line.
  EXPECT_TRUE(HVMiscKitApp::runProcessAsAdministratorWithArgumentsWithPromptsOutputErrorDescription(
      "/bin/cp", {"a b", "c; rm -rf /tmp/x", "$(id)", "'q'"}, std::string("prompt"), &output,
      &error));
  // Every argument arrives as it was given: no command text, no shell.
  EXPECT_EQ(output, "/bin/cp\na b\nc; rm -rf /tmp/x\n$(id)\n'q'");
  EXPECT_EQ(error, std::nullopt);
  // Once the call has returned, no administrator process is counted as running.
  EXPECT_EQ(HVMiscKitApp::runningAdministratorCount(), 0u);

  struct Case {
    const char* runner;
    std::optional<std::string> description;
  } cases[] = {
      {"dismissed", "The administrator password is required to do this."},
      {"refused", "Error executing command as another user: Not authorized"},
      {"failing", std::nullopt},
      {"missing", "Failed to start "},
  };
  for (const Case& c : cases) {
    fake.Use(c.runner);
    error.reset();
    EXPECT_FALSE(
        HVMiscKitApp::runProcessAsAdministratorWithArgumentsWithPromptsOutputErrorDescription(
            "/bin/true", {}, std::nullopt, nullptr, &error))
        << c.runner;
    // For the missing runner only the start of the message is fixed, and rfind with position 0 is
    // a starts-with test.
    if (c.description && std::string(c.runner) == "missing") {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->rfind(*c.description, 0), 0u);
    } else {
      EXPECT_EQ(error, c.description) << c.runner;
    }
  }
}

std::string Echo() {
  // HV_SOURCE_DIR locates the echo script in the source tree, so the test does not depend on the
  // working directory.
  return std::string(HV_SOURCE_DIR) + "/tests/platform_urlsession/https_echo.py";
}

using EchoServer = hvtest::AcceptPeer;

class MiscKitAppIntegration : public testing::Test {
 protected:
  void SetUp() override {
    // The main queue is installed before any request because answers are delivered through it. The
    // CA setting lets the URL session accept the test server's certificate.
    queue_ = std::make_shared<HVEventMainQueue>();
    HVDispatch::setMain(queue_);
    ASSERT_TRUE(pki_.ok);
    HVSettings::SetString("url_session_ca_file", pki_.ca());
  }
  void TearDown() override {
    // Both settings are removed and the dispatch main is cleared, so the next test starts without
    // them.
    HVSettings::Remove("url_session_ca_file");
    HVSettings::Remove("app_store_lookup_host");
    HVDispatch::setMain(nullptr);
  }
  std::shared_ptr<HVEventMainQueue> queue_;
  hvtest::TestPki pki_;
};

TEST_F(MiscKitAppIntegration, RequestPageSendsPostWithABodyAndGetWithout) {
  EchoServer server({"python3", Echo(), "tls", pki_.P("server.pem"), pki_.P("server.key")});
  ASSERT_GT(server.port(), 0);
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/page";
  std::vector<std::string> methods;
  // One request goes with a body and one without, and the echo server reports the method it saw.
  for (const std::optional<std::string>& body :
       {std::optional<std::string>("k=v"), std::optional<std::string>()}) {
    HVMiscKitApp::requestPagePostDataCompletion(
        url, body,
        [&](std::optional<std::string> data, std::optional<HVURLResponse>,
            std::optional<HVURLError> error) {
          // The streamed message is read only when the assertion fails, that is, only when error
          // is set.
          ASSERT_FALSE(error) << error->message;
          methods.push_back(HVJSON::parse(*data)["method"].get<std::string>());
        });
    // Each round pumps the queue for up to 20 seconds until its answer arrives, so the second
    // round waits for two answers in total.
    ASSERT_TRUE(queue_->runUntil([&] { return methods.size() == (body ? 1u : 2u); }, 20s));
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"POST", "GET"}));

  HVURLRequest request;
  request.url = url;
  // requestData returns the body directly to the caller, and a request to port 1 on the loopback
  // address fails, giving nullopt.
  const std::optional<std::string> data = HVMiscKitApp::requestData(request);
  ASSERT_TRUE(data);
  EXPECT_NE(data->find("\"GET\""), std::string::npos);
  request.url = "https://127.0.0.1:1/";
  EXPECT_EQ(HVMiscKitApp::requestData(request), std::nullopt);
}

TEST_F(MiscKitAppIntegration, AppStoreCheckNeedsAHostAndANewerVersionOfThisBundle) {
  std::vector<std::optional<HVJSON>> answers;
  auto record = [&](std::optional<HVJSON> v) { answers.push_back(std::move(v)); };
  // Without a lookup host the answer is nullopt, and it is still delivered through the main queue.
  HVMiscKitApp::checkAppStoreVersion(record);  // no host set: none
  ASSERT_TRUE(queue_->runUntil([&] { return answers.size() == 1; }, 5s));
  EXPECT_EQ(answers[0], std::nullopt);

  struct Case {
    std::string reply;
    // Only a result with this bundle's id and a newer version offers an update. An older version,
    // another bundle, a string resultCount or unparsable text all give nullopt.
    bool offered;
  } cases[] = {
      {R"({"resultCount": 1, "results": [{"bundleId": "org.ostrelle.client", "version": "9.0",
          "trackViewUrl": "https://example.invalid/x", "releaseNotes": "notes"}]})",
       true},
      {R"({"resultCount": 1, "results": [{"bundleId": "org.ostrelle.client", "version": "0.9"}]})",
       false},
      {R"({"resultCount": 1, "results": [{"bundleId": "other", "version": "9.0"}]})", false},
      {R"({"resultCount": "0", "results": []})", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    // Each case writes its reply to a file that a fresh echo server then serves.
    const fs::path body = pki_.dir.path / "lookup.json";
    ASSERT_TRUE(hvtest::WriteFile(body, c.reply));
    EchoServer server(
        {"python3", Echo(), "tls", pki_.P("server.pem"), pki_.P("server.key"), body.string()});
    ASSERT_GT(server.port(), 0);
    // The lookup host setting sends the check to this local server instead of a public one.
    HVSettings::SetString("app_store_lookup_host", "localhost:" + std::to_string(server.port()));
    answers.clear();
    HVMiscKitApp::checkAppStoreVersion(record);
    ASSERT_TRUE(queue_->runUntil([&] { return answers.size() == 1; }, 20s));
    EXPECT_EQ(answers[0].has_value(), c.offered) << c.reply;
    if (c.offered) {
      // The offered answer keeps the link, version and release notes from the reply, and adds an
      // empty releaseDate because the reply has none.
      EXPECT_EQ(*answers[0], HVJSON::parse(R"({"trackViewUrl": "https://example.invalid/x",
          "version": "9.0", "releaseDate": "", "releaseNotes": "notes"})"));
    }
  }
}

}  // namespace
