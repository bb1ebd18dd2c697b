// The core facade over the real in-process core.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/facade/hv_lib_halvar.h"
#include "client/kits/hv_app_log.h"
#include "client/kits/hv_base64_kit.h"
#include "client/kits/hv_data_kit.h"
#include "client/kits/hv_notification_center.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/hv_core_entry.h"
#include "core/engine/session/hv_session.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_settings.h"
#include "tests/support/hv_client_core.h"
#include "tests/support/hv_test_process.h"

// Installs the facade under a C-linkage name, so the symbol keeps its plain unmangled name and
// setup code can look it up by that name.
extern "C" void hv_test_main_setup() {
  HVLibHalvar::Install();
}

namespace fs = std::filesystem;

namespace {

// Collects the session notifications while alive.
class NotificationSpy {
 public:
  // Observes the session notification name on the default center. Deliveries may come from other
  // threads, so each push happens under mu_. The object and the thread id are appended together,
  // so both vectors keep the same length and matching indexes.
  NotificationSpy() {
    token_ = HVNotificationCenter::defaultCenter().addObserver(
        kHVSessionNotificationName, [this](const HVNotification& note) {
          std::lock_guard<std::mutex> lock(mu_);
          objects_.push_back(note.object);
          threads_.push_back(std::this_thread::get_id());
        });
  }
  // Removing by token here stops the lambda, which captures this, from running on a destroyed spy.
  ~NotificationSpy() { HVNotificationCenter::defaultCenter().removeObserver(token_); }
  // Returns a copy taken under the lock, so a caller can inspect it while more notifications keep
  // arriving.
  std::vector<HVJSON> Objects() {
    std::lock_guard<std::mutex> lock(mu_);
    return objects_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }

 private:
  // Token returned by addObserver; the destructor needs it to remove exactly this observer.
  uint64_t token_ = 0;
  std::mutex mu_;
  std::vector<HVJSON> objects_;
  std::vector<std::thread::id> threads_;
};

// Captures what is written to standard output while alive.
class StdoutCapture {
 public:
  // Flushes first so output already buffered still reaches the real console. It then saves a
  // duplicate of descriptor 1 and points descriptor 1 at an anonymous temporary file.
  StdoutCapture() {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    file_ = tmpfile();
    dup2(fileno(file_), STDOUT_FILENO);
  }
  // Restores stdout even when a test ends before calling Text itself.
  ~StdoutCapture() { Text(); }
  // The first call restores the saved descriptor, reads the temporary file from its start, and
  // closes it. Setting saved_ to -1 makes every later call return only the cached text.
  std::string Text() {
    if (saved_ >= 0) {
      // Flushing before dup2 sends any buffered bytes into the temporary file rather than the
      // console.
      fflush(stdout);
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
      saved_ = -1;
      rewind(file_);
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof(buf), file_)) > 0) text_.append(buf, n);
      fclose(file_);
    }
    return text_;
  }

 private:
  // -1 means stdout has already been restored and file_ closed.
  int saved_ = -1;
  FILE* file_ = nullptr;
  std::string text_;
};

// Every test runs with the real core started as the program starts it.
class FacadeTest : public hvtest::ClientCoreTest {};

// The Init(nullptr), reset, Init(file) sequence starts the core log afresh on a temporary file.
// The process id in the directory name keeps concurrent runs apart.
TEST_F(FacadeTest, InstallSilencesTheConsoleAndHVLogWritesTheCoreLog) {
  const fs::path dir = fs::temp_directory_path() / ("hv_facade_log_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "vpncore.log";
  HVLogging::Init(nullptr);
  HVLogging::Instance()->ResetForTesting();
  HVLogging::Init(file.c_str());

  StdoutCapture out;
  // exchange returns the previous level, which is restored right after the two writes, so raising
  // it to trace affects only these lines.
  const int old_level = g_hv_log_level.exchange(HV_LOG_TRACE);
  HVLogPrint(HV_LOG_ERROR, HV_LOG_TAG_OPS, "core line %d", 7);
  // The application-side call passes its level and tag as a preformatted prefix. With the facade
  // installed, it is expected in the core log file and not on the console.
  HVLog(4, "[info ][vpncli]application line %s", "here");
  g_hv_log_level.store(old_level);
  // Flushes before reading, so both buffered lines are in the file.
  HVLogging::Flush(0);
  EXPECT_EQ(out.Text(), "") << "nothing reaches the console";

  const std::string text = hvtest::ReadFile(file);
  EXPECT_NE(text.find("[error][vpnops]core line 7"), std::string::npos) << text;
  // The application's own lines carry the twelve-hour time.
  std::smatch m;
  // The newlines on both sides anchor the match, so the bracketed time must be the whole prefix of
  // that line.
  ASSERT_TRUE(std::regex_search(
      text, m,
      std::regex(R"(\n\[(\d\d):(\d\d):(\d\d)\]\[info \]\[vpncli\]application line here\n)")))
      << text;
  // A twelve-hour stamp keeps the hour in 1..12; a clock at 13:05 would show 01 here.
  const int hour = std::stoi(m[1]);
  EXPECT_GE(hour, 1);
  EXPECT_LE(hour, 12);
  // Resets again so later tests do not write into the directory removed next.
  HVLogging::Instance()->ResetForTesting();
  fs::remove_all(dir);
}

TEST_F(FacadeTest, SessionNotificationsArriveOnTheNotifierThread) {
  ASSERT_NE(g_hv_session, nullptr);
  NotificationSpy spy;
  // A login and the logout through the real session each report once.
  g_hv_session->SetOnlineUserInfo(42, 0, "velmora", "alice", "0123456789abcdef", 1, "");
  ASSERT_TRUE(hvtest::WaitFor([&] { return spy.Objects().size() == 1; }));
  g_hv_session->SetOnlineUserInfo(0, 0, "", "", "", 0, "");
  ASSERT_TRUE(hvtest::WaitFor([&] { return spy.Objects().size() == 2; }));
  const auto objects = spy.Objects();
  // The reports run on their own threads, in either order.
  int online = 0, offline = 0;
  for (const HVJSON& object : objects) {
    EXPECT_EQ(hv_json_get_str(object, "topic"), "session_status");
    const HVJSON& content = hv_json_get_obj(object, "content");
    const std::string state = hv_json_get_str(content, "session_state");
    online += state == "online" ? 1 : 0;
    offline += state == "offline" ? 1 : 0;
  }
  EXPECT_EQ(online, 1);
  EXPECT_EQ(offline, 1);
  // Every delivery must have come from a thread other than the test's own.
  for (const auto& id : spy.Threads()) EXPECT_NE(id, std::this_thread::get_id());

  // Text that does not parse (or is no object) is posted as an empty content.
  for (const char* bad : {"{\"session_state\": ", "[1, 2]", ""}) {
    // The callback is called directly, and back() is read at once, so this path is expected to
    // post before it returns.
    HVLibHalvar::HVSessionCallback("session_status", bad);
    const HVJSON last = spy.Objects().back();
    EXPECT_EQ(hv_json_get_str(last, "topic"), "session_status");
    EXPECT_EQ(hv_json_dump(hv_json_get_obj(last, "content")), "{}") << bad;
    EXPECT_TRUE(hv_json_get_obj(last, "content").is_object());
  }
}

TEST_F(FacadeTest, PortIsTheHubsWhileOpenAndZeroAfterAboutATenthOfASecondWhenStopped) {
  const int64_t port = HVLibHalvar::getPort();
  EXPECT_NE(port, 0);
  EXPECT_EQ(port, HVGetPort(nullptr, 0));
  EXPECT_EQ(HVLibHalvar::getPort(), port);
  // core_suspend stops the hub; the wait lasts until the core itself reports port 0.
  HVLibHalvar::executeCmdParam("core_suspend", "");
  ASSERT_TRUE(hvtest::WaitFor([] { return HVGetPort(nullptr, 0) == 0; }));
  // Once the core already says 0, one facade read must take at least about 95 ms and under a
  // second. This checks a wait of roughly a tenth of a second before the facade answers zero.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HVLibHalvar::getPort(), 0);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(95));
  EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
  // Without a hub there is no mapping either.
  EXPECT_EQ(HVLibHalvar::openProxyMappingForIPPort("10.0.0.1", 443), 0);
}

TEST_F(FacadeTest, EnhancedCommandsParseTheWholeReply) {
  // The core's control commands write no reply.
  EXPECT_FALSE(HVLibHalvar::executeEnhancedCmdParam("core_resume", std::nullopt).has_value());
  // Any other command answers a JSON object with its code.
  const auto reply = HVLibHalvar::executeEnhancedCmdParam("no_such_command", std::nullopt);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(hv_json_get_str(*reply, "errcode"), "-32601");
  EXPECT_EQ(hv_json_get_str(*reply, "_errcode"), "-32601");
  // The reply entry gives the same text HVExeCmd copies, uncut.
  std::string whole;
  char small[8];
  // HVExeCmdReply hands back the whole reply and the same return code. HVExeCmd copies into an
  // 8-byte buffer, which holds at most 7 characters plus the terminator, hence substr(0, 7).
  EXPECT_EQ(HVExeCmdReply("no_such_command", "{}", &whole), -32601);
  EXPECT_EQ(HVExeCmd("no_such_command", "{}", small, sizeof(small)), -32601);
  EXPECT_EQ(std::string(small), whole.substr(0, sizeof(small) - 1));
  // The parsed reply dumps back to exactly the raw text, so parsing dropped nothing.
  EXPECT_EQ(hv_json_dump(*reply), whole);

  // A reply far longer than any fixed buffer comes back whole.
  HVJSONObject params{{"encrypt", "1"},
                      {"password", "p"},
                      {"algorithm", "aes"},
                      {"base64", HVBase64Kit::encodeString(std::string(60000, 'z'))}};
  const auto big = HVLibHalvar::executeEnhancedCmdParam("vspace_crypt_buffer", HVJSON(params));
  ASSERT_TRUE(big.has_value());
  EXPECT_GT(hv_json_get_str(*big, "base64").size(), 80000u);
}

TEST_F(FacadeTest, CryptBufferRoundTripsWithTheDefaultPasswordAndNeverEchoesItsInput) {
  const std::string plain = "s3cret \xE5\xAF\x86\xE7\xA0\x81";
  // Both the password and the algorithm are absent, so the defaults apply. The result must not
  // just be the input re-encoded as Base64.
  const auto cipher =
      HVLibHalvar::encryptBufferPasswordAlgo(true, plain, std::nullopt, std::nullopt);
  ASSERT_TRUE(cipher.has_value());
  EXPECT_NE(*cipher, HVBase64Kit::encodeString(plain));
  // The default password is the former built-in one, so stored records still decrypt.
  for (const std::optional<std::string>& password :
       {std::optional<std::string>(), std::optional<std::string>("QuandelRibox")}) {
    EXPECT_EQ(HVLibHalvar::encryptBufferPasswordAlgo(false, *cipher, password, "aes"), plain);
  }
  // A deployment's own default.
  HVSettings::SetString(kHVSettingCryptBufferPassword, "another one");
  const auto other =
      HVLibHalvar::encryptBufferPasswordAlgo(true, plain, std::nullopt, std::nullopt);
  // The setting is removed before the ASSERT, so a failed assertion cannot leave it in place for
  // later tests.
  HVSettings::Remove(kHVSettingCryptBufferPassword);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *cipher);
  EXPECT_EQ(HVLibHalvar::encryptBufferPasswordAlgo(false, *other, "another one", std::nullopt),
            plain);

  // No input, or no usable reply: none, never the input handed back as if processed.
  EXPECT_FALSE(
      HVLibHalvar::encryptBufferPasswordAlgo(true, std::nullopt, std::nullopt, std::nullopt));
  // Each case must give an empty optional, never the input text handed back.
  struct Case {
    bool encrypt;
    const char* text;
    const char* password;
    const char* algo;
  } cases[] = {
      {false, "c2VjcmV0", nullptr, nullptr},  // no cipher blocks: the core refuses
      {true, "plain", "", "sm4"},             // SM4 without a key: the core refuses
      {true, "", nullptr, nullptr},           // nothing to encrypt: no ciphertext comes back
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(HVLibHalvar::encryptBufferPasswordAlgo(
        c.encrypt, std::string(c.text),
        c.password != nullptr ? std::optional<std::string>(c.password) : std::nullopt,
        c.algo != nullptr ? std::optional<std::string>(c.algo) : std::nullopt));
  }
}

TEST_F(FacadeTest, ReverseProxyURLCarriesTheHeadersAndTheURLInHex) {
  // The caller's "url" entry is overwritten by the target URL.
  HVJSONObject headers{{"X-Token", "abc"}, {"url", "replaced"}};
  const std::string url = HVLibHalvar::reverseProxyServiceURLHeaders(
      "https://10.0.0.5:8443/app?a=1&b=2", HVJSON(headers));
  std::smatch m;
  // Expected form: loopback, the hub port, "/_proxy/", then lowercase hex of a JSON text.
  ASSERT_TRUE(
      std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/_proxy/([0-9a-f]+))")))
      << url;
  EXPECT_EQ(std::stoi(m[1]), HVGetPort(nullptr, 0));
  // Hex to bytes to text recovers the JSON. It must match exactly, in the dump form with sorted
  // keys and ", " / ": " separators.
  const auto text = HVDataKit::stringFromData(HVDataKit::dataWithHexString(m[2].str()));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\"X-Token\": \"abc\", \"url\": \"https://10.0.0.5:8443/app?a=1&b=2\"}");
  // With no headers, the encoded JSON holds only the url. Hex without a gap is the form used in
  // the path.
  const std::string bare = HVLibHalvar::reverseProxyServiceURLHeaders("http://a/", std::nullopt);
  EXPECT_NE(bare.find(HVDataKit::hexStringByDataGap(
                HVDataKit::dataFromString("{\"url\": \"http://a/\"}"), false)),
            std::string::npos);
}

}  // namespace
