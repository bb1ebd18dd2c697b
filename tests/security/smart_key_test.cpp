// The token search, the result codes and the handling of what the vendor library hands back,
// driven through the two test vendor libraries.

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime/hv_log.h"
#include "tests/security/smart_key_fixture.h"

namespace hv_smart_key_test {
namespace {

TEST(SmartKeyTextTest, EveryCodeHasItsTexts) {
  struct Case {
    int code;
    const char* log;
    const char* message;
  };
  // Codes 0 and -1 to -9 each have a log text and a message. Other codes, here -10, 1 and INT_MIN
  // (written as -2147483647 - 1 so that the expression stays an int), get empty strings.
  const Case cases[] = {
      {0, "", ""},
      {-1, "load driver file error", " 加载驱动失败 "},
      {-2, "not supports", " 系统不支持 "},
      {-3, "cann't detect correct device", " 获取加密卡设备失败 "},
      {-4, "cann't detect correct application", " 获取应用失败 "},
      {-5, "cann't detect correct container", " 获取容器失败 "},
      {-6, "error PIN code", " PIN 码错误 "},
      {-7, "cann't detect correct certificate", " 获取证书失败 "},
      {-8, "cann't detect correct signature key", " 获取签名密钥失败 "},
      {-9, "signture error", " 签名失败 "},
      {-10, "", ""},
      {1, "", ""},
      {-2147483647 - 1, "", ""},
  };
  for (const auto& c : cases) {
    // EXPECT_STREQ treats null and "" as different, so both functions must return a non-null
    // string for every code.
    EXPECT_STREQ(hv_smart_key_error_text(c.code), c.log) << c.code;
    EXPECT_STREQ(hv_smart_key_error_message(c.code), c.message) << c.code;
  }
}

TEST(SmartKeyTextTest, NameListsStayWithinTheirBounds) {
  struct Case {
    const char* what;
    std::string bytes;  // the buffer's room
    size_t length;      // what the library reported
    std::vector<std::string> names;
  };
  // Names end at a zero byte, an empty name ends the list, and nothing past the smaller of the
  // room and the reported length is read. With length 3, "abcdef" yields "abc".
  const Case cases[] = {
      {"two names", std::string("dev1\0dev2\0\0", 11), 11, {"dev1", "dev2"}},
      {"empty list", std::string("\0\0", 2), 2, {}},
      {"length 0", std::string("dev1\0\0", 6), 0, {}},
      {"no final empty name", std::string("a\0b\0", 4), 4, {"a", "b"}},
      {"last name unterminated", std::string("a\0bcd", 5), 5, {"a", "bcd"}},
      {"length beyond the room", std::string("a\0bc", 4), 4096, {"a", "bc"}},
      {"length cuts a name", std::string("abcdef\0", 7), 3, {"abc"}},
  };
  for (const auto& c : cases) {
    // A heap copy of exactly the room, so that a read past it is caught.
    std::vector<char> room(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(hv_smart_key_name_list(room.data(), room.size(), c.length), c.names) << c.what;
  }
  // A null buffer yields an empty list whatever the lengths.
  EXPECT_TRUE(hv_smart_key_name_list(nullptr, 10, 10).empty());
}

using SmartKeySearchTest = SmartKeyFixture;

// The fresh directory has no smartkeys.json, so finding no token is expected and reports code 0,
// not an error.
TEST_F(SmartKeySearchTest, NoLibraryListGivesNoTokenAndNoError) {
  EXPECT_EQ(HVSmartKey::Instance(kPin, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(HVSmartKey::LastError(), 0);
}

TEST_F(SmartKeySearchTest, UnusableLibraryListsAddNothing) {
  // The inputs are not JSON at all, a bare array, smartkeys as an object and not an array, entries
  // with no usable file, and an empty object.
  const char* texts[] = {"not json", "[1, 2]", "{\"smartkeys\": {\"file\": \"x\"}}",
                         "{\"smartkeys\": [{\"type\": 0}, {\"file\": \"\"}]}", "{}"};
  for (const char* text : texts) {
    hvtest::WriteFile("smartkeys.json", text);
    EXPECT_EQ(HVSmartKey::Instance(kPin, nullptr, nullptr, nullptr), nullptr) << text;
    EXPECT_EQ(HVSmartKey::LastError(), 0) << text;
  }
}

// A listed path longer than the library field is skipped: cut short, it would name another file
// (here a link to a working library).
TEST_F(SmartKeySearchTest, LibraryPathIsNeverCut) {
  Token();
  ASSERT_TRUE(MakeKey("sm2"));
  const std::string cwd = std::filesystem::current_path().string();
  ASSERT_LT(cwd.size(), 100u);
  // With cwd shorter than 100 characters, the cut path has exactly 127 characters: a 24-character
  // cwd plus "/" plus 102 'l's. The listed path adds "x" to reach 128.
  const std::string cut = cwd + "/" + std::string(127 - cwd.size() - 1, 'l');
  ASSERT_EQ(cut.size(), 127u);
  std::filesystem::create_symlink(kSkfLib, cut);
  Libraries({{cut + "x", "0"}});
  EXPECT_EQ(HVSmartKey::Instance(kPin, nullptr, nullptr, nullptr), nullptr);
  // An empty call log shows that the linked library was never loaded.
  EXPECT_TRUE(Calls().empty());
  // The link itself, listed whole, still works.
  Libraries({{cut, "0"}});
  EXPECT_NE(HVSmartKey::Instance(kPin, nullptr, nullptr, nullptr), nullptr);
}

TEST_F(SmartKeySearchTest, EmptyPinIsRefusedBeforeAnyLibraryIsTouched) {
  Token();
  MakeKey("sm2");
  Libraries({{kSkfLib, "0"}});
  // An empty PIN and a null PIN both give -6, the PIN code; the empty call log shows that no
  // library was loaded.
  EXPECT_EQ(HVSmartKey::Instance("", "app", "con", nullptr), nullptr);
  EXPECT_EQ(HVSmartKey::LastError(), -6);
  EXPECT_EQ(HVSmartKey::Instance(nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(HVSmartKey::LastError(), -6);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(SmartKeySearchTest, OpensTheSkfTokenAndKeepsIt) {
  // NoSuchDev fails to connect, so the search moves on to MockDev0.
  Token("devices=NoSuchDev,MockDev0\nbad_devices=NoSuchDev\n");
  ASSERT_TRUE(MakeKey("sm2"));
  Libraries({{kSkfLib, "0"}});
  HVSmartKey* key = HVSmartKey::Instance(kPin, "asked-app", "asked-con", "oem-word");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(HVSmartKey::LastError(), 0);
  // The asked application and container names do not show in the result; the driver reports the
  // token's own names, while the OEM word is kept as given.
  EXPECT_STREQ(key->DeviceName(), "MockDev0");
  EXPECT_STREQ(key->AppName(), "MockApp");
  EXPECT_STREQ(key->ContainerName(), "MockCon");
  EXPECT_STREQ(key->SerialNumber(), "SN0123456789ABCDEF0123456789ABCD");
  EXPECT_STREQ(key->Oem(), "oem-word");
  EXPECT_EQ(static_cast<HVSmartKeySKF*>(key)->ContainerType(), 2u);

  // Later calls get the same driver without checking their PIN.
  EXPECT_EQ(HVSmartKey::Instance("wrong", nullptr, nullptr, nullptr), key);
  EXPECT_EQ(HVSmartKey::Instance("", nullptr, nullptr, nullptr), key);
  // One SKF_VerifyPIN call and no failures show that later calls skipped verification.
  EXPECT_EQ(CountCalls("SKF_VerifyPIN"), 1);
  EXPECT_EQ(State("pin_failures"), 0);
}

TEST_F(SmartKeySearchTest, ALibraryListedTwiceIsTriedOnce) {
  Token("pin=other\n");
  // The same file is listed under type 0, type 1 and the JSON string "0"; it is enumerated only
  // once.
  Libraries({{kSkfLib, "0"}, {kSkfLib, "1"}, {kSkfLib, "\"0\""}});
  EXPECT_EQ(HVSmartKey::Instance(kPin, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(HVSmartKey::LastError(), -6);
  EXPECT_EQ(CountCalls("SKF_EnumDev"), 1);
}

TEST_F(SmartKeySearchTest, AFailingFirstApplicationFallsThroughToTheSecond) {
  // BrokenApp fails to open, so GoodApp is chosen; each is opened exactly once.
  Token("apps=BrokenApp,GoodApp\nbad_apps=BrokenApp\n");
  ASSERT_TRUE(MakeKey("sm2"));
  Libraries({{kSkfLib, "0"}});
  HVSmartKey* key = HVSmartKey::Instance(kPin, nullptr, nullptr, nullptr);
  ASSERT_NE(key, nullptr);
  EXPECT_STREQ(key->AppName(), "GoodApp");
  EXPECT_EQ(CountCalls("SKF_OpenApplication BrokenApp"), 1);
  EXPECT_EQ(CountCalls("SKF_OpenApplication GoodApp"), 1);
}

// Each wrong try costs one retry and adds one failure: after attempt 2, retries is 3 and
// pin_failures is 2. The later correct PIN leaves the failure count at 3.
TEST_F(SmartKeySearchTest, EachWrongPinIsOneTryOnTheToken) {
  Token("retries=5\n");
  ASSERT_TRUE(MakeKey("sm2"));
  Libraries({{kSkfLib, "0"}});
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_EQ(HVSmartKey::Instance("000000", nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(HVSmartKey::LastError(), -6);
    EXPECT_EQ(State("pin_failures"), attempt);
    EXPECT_EQ(State("retries"), 5 - attempt);
  }
  EXPECT_NE(HVSmartKey::Instance(kPin, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(State("pin_failures"), 3);
}

TEST_F(SmartKeySearchTest, WrongPinIsTriedOncePerApplication) {
  Token("apps=App1,App2\n");
  Libraries({{kSkfLib, "0"}});
  EXPECT_EQ(HVSmartKey::Instance("000000", nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(HVSmartKey::LastError(), -6);
  // The wrong PIN was verified once against each of the two applications.
  EXPECT_EQ(State("pin_failures"), 2);
}

struct StepCase {
  const char* what;
  const char* lib;  // "skf", "x", or a path
  const char* type;
  const char* token;
  int code;
};

TEST_F(SmartKeySearchTest, EachFailingStepGivesItsCode) {
  // The codes are: -1 when the library is missing or is driven through the wrong interface, -3 for
  // device, -4 for application, -5 for container, -6 for PIN and -7 for certificate. The -7 code
  // appears only on the X interface.
  const StepCase cases[] = {
      {"no such library", "/nonexistent/libnothing.so", "0", "", -1},
      {"X library driven as SKF", "x", "0", "", -1},
      {"SKF library driven as X", "skf", "1", "", -1},
      {"SKF device list", "skf", "0", "fail=device\n", -3},
      {"SKF empty device list", "skf", "0", "devices=\n", -3},
      {"SKF connect", "skf", "0", "fail=connect\n", -3},
      {"SKF application list", "skf", "0", "fail=application\n", -4},
      {"SKF only application broken", "skf", "0", "bad_apps=MockApp\n", -4},
      {"SKF wrong PIN", "skf", "0", "pin=other\n", -6},
      {"SKF container list", "skf", "0", "fail=container\n", -5},
      {"SKF every container broken", "skf", "0", "containers=A,B\nbad_containers=A,B\n", -5},
      // An SKF container without a usable certificate is not a valid container.
      {"SKF certificate", "skf", "0", "fail=certificate\n", -5},
      {"SKF certificate not DER", "skf", "0", "garbage_cert=1\n", -5},
      {"SKF no certificate file", "skf", "0", "key=none\n", -5},
      {"X device list", "x", "1", "fail=device\n", -3},
      {"X no device", "x", "1", "devices=\n", -3},
      {"X connect", "x", "1", "fail=connect\n", -3},
      {"X wrong PIN", "x", "1", "pin=other\n", -6},
      {"X container list", "x", "1", "fail=container\n", -5},
      {"X container broken", "x", "1", "bad_containers=MockCon\n", -5},
      {"X certificate", "x", "1", "fail=certificate\n", -7},
      {"X certificate not DER", "x", "1", "garbage_cert=1\n", -7},
  };
  ASSERT_TRUE(MakeKey("sm2"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string lib = std::strcmp(c.lib, "skf") == 0 ? kSkfLib
                      : std::strcmp(c.lib, "x") == 0 ? kXLib
                                                     : c.lib;
    // Empty call log and state for each case, so counts and state belong to that case.
    hvtest::WriteFile("mock_token.calls", "");
    hvtest::WriteFile("mock_token.state", "");
    // A case that sets its own "pin=" line keeps it, so "pin=other" fails verification; every
    // other case gets the test PIN line in front.
    hvtest::WriteFile("mock_token.cfg", std::string(c.token).find("pin=") == 0
                                            ? c.token
                                            : std::string("pin=") + kPin + "\n" + c.token);
    Libraries({{lib, c.type}});
    EXPECT_EQ(HVSmartKey::Instance(kPin, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(HVSmartKey::LastError(), c.code);
    // What the failed candidate opened, it closed.
    EXPECT_EQ(CountCalls("+"), CountCalls("-"));
  }
}

TEST_F(SmartKeySearchTest, AFailingLibraryFallsThroughToTheNext) {
  Token();
  ASSERT_TRUE(MakeKey("sm2"));
  // The first path does not exist and the SKF library listed as type 1 is driven through the wrong
  // interface. The X library, with its type given as the JSON string "1", is the one that opens.
  Libraries({{"/nonexistent/libfirst.so", "0"}, {kSkfLib, "1"}, {kXLib, "\"1\""}});
  HVSmartKey* key = HVSmartKey::Instance(kPin, nullptr, nullptr, nullptr);
  ASSERT_NE(key, nullptr);
  EXPECT_STREQ(key->LibraryFile(), kXLib);
  EXPECT_STREQ(key->DeviceName(), "MockLabel");
  EXPECT_STREQ(key->SerialNumber(), "SN0123456789ABCDEF0123456789ABCD");
  EXPECT_STREQ(key->ContainerName(), "MockCon");
}

TEST_F(SmartKeySearchTest, UnterminatedNamesAndFieldsAreCutAtTheirBounds) {
  ASSERT_TRUE(MakeKey("sm2"));
  // The last name of each list runs on to the end of the 1024-byte buffer without a zero byte
  // (this token opens such a name), and the serial number fills its 32-byte field.
  Token("unterminated=1\napps=Broken,MockApp\nbad_apps=Broken\n");
  Libraries({{kSkfLib, "0"}});
  HVSmartKey* key = HVSmartKey::Instance(kPin, nullptr, nullptr, nullptr);
  ASSERT_NE(key, nullptr);
  struct Field {
    const char* value;
    const char* start;
  };
  const Field fields[] = {{key->DeviceName(), "MockDev0NNN"},
                          {key->AppName(), "MockAppNNN"},
                          {key->ContainerName(), "MockConNNN"}};
  for (const auto& f : fields) {
    // Each name is kept to 63 characters, a token name followed by its filler.
    EXPECT_EQ(std::strlen(f.value), 63u) << f.value;
    EXPECT_EQ(std::string(f.value).rfind(f.start, 0), 0u) << f.value;
  }
  // The 32-character serial fills its field and is kept whole.
  EXPECT_STREQ(key->SerialNumber(), "SN0123456789ABCDEF0123456789ABCD");

  HVSmartKey::ReleaseForTesting();
  Token("unterminated=1\n");
  Libraries({{kXLib, "1"}});
  key = HVSmartKey::Instance(kPin, nullptr, nullptr, nullptr);
  ASSERT_NE(key, nullptr);
  // The label and serial fill the vendor's 1024-byte room; ours keep 63 characters.
  EXPECT_EQ(std::strlen(key->DeviceName()), 63u);
  EXPECT_EQ(std::string(key->DeviceName()).rfind("MockLabelTTT", 0), 0u);
  EXPECT_EQ(std::strlen(key->SerialNumber()), 63u);
  EXPECT_EQ(std::string(key->ContainerName()).rfind("MockConNNN", 0), 0u);
}

TEST_F(SmartKeySearchTest, ReleasingTheDriverClosesContainerApplicationDevice) {
  Token();
  ASSERT_TRUE(MakeKey("sm2"));
  Libraries({{kSkfLib, "0"}});
  ASSERT_NE(HVSmartKey::Instance(kPin, nullptr, nullptr, nullptr), nullptr);
  HVSmartKey::ReleaseForTesting();
  // Steps drops the "+"/"-" handle lines. Closing runs in reverse of opening: container, then
  // application, then device.
  std::vector<std::string> calls = Steps();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[calls.size() - 3], "SKF_CloseContainer");
  EXPECT_EQ(calls[calls.size() - 2], "SKF_CloseApplication");
  EXPECT_EQ(calls[calls.size() - 1], "SKF_DisConnectDev");

  Libraries({{kXLib, "1"}});
  HVSmartKey* key = HVSmartKey::Instance(kPin, nullptr, nullptr, nullptr);
  ASSERT_NE(key, nullptr);
  HVByteBuffer signature;
  ASSERT_EQ(key->Sign(signature, "abc", 3), 0);
  HVSmartKey::ReleaseForTesting();
  calls = Steps();
  ASSERT_GE(calls.size(), 3u);
  // On the X interface the signing key handle fetched by Sign is released before the container and
  // device are closed.
  EXPECT_EQ(calls[calls.size() - 3], "X_ReleaseAsymmetricKeyHandle");
  EXPECT_EQ(calls[calls.size() - 2], "X_CloseContainer");
  EXPECT_EQ(calls[calls.size() - 1], "X_DisConnectDEV");
}

TEST_F(SmartKeySearchTest, SmxResetSelectsTheTokenAgain) {
  Token();
  ASSERT_TRUE(MakeKey("sm2"));
  Libraries({{kSkfLib, "0"}});
  // The arguments run cipher, container, application, PIN, an order that differs from Instance's
  // application-then-container. With no driver yet, a null PIN gives -6, and so does a wrong PIN.
  EXPECT_EQ(hv_ssl_smx_reset("RSA-SM4-SHA1", nullptr, nullptr, nullptr), -6);
  EXPECT_EQ(hv_ssl_smx_reset("RSA-SM4-SHA1", "MockCon", "MockApp", "000000"), -6);
  EXPECT_EQ(hv_ssl_smx_reset("RSA-SM4-SHA1", "MockCon", "MockApp", kPin), 0);
  // The driver stays: a reset without a PIN keeps it.
  EXPECT_EQ(hv_ssl_smx_reset("RSA-SM4-SHA1", nullptr, nullptr, nullptr), 0);
}

// Collects every log line, whatever its level, while a test runs.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
// Appends each line under the mutex; the test reads the vector under the same lock once logging is
// switched back.
int CollectLine(const char* line) {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  g_lines.emplace_back(line);
  return 0;
}

TEST_F(SmartKeySearchTest, ThePinReachesNoLogLine) {
  ASSERT_TRUE(MakeKey("sm2"));
  ASSERT_TRUE(MakeKey("rsa"));
  // exchange keeps the old level and callback so that both can be restored after the run.
  int old_level = g_hv_log_level.exchange(HV_LOG_TRACE);
  HVLogCallback old_callback = g_hv_log_callback.exchange(&CollectLine);
  {
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    g_lines.clear();
  }
  // A wrong try, then the right PIN, on both interfaces, with signing and a smx reset.
  Token("key=rsa\n");
  Libraries({{kSkfLib, "0"}});
  EXPECT_EQ(HVSmartKey::Instance("97531000", "app", "con", nullptr), nullptr);
  // The reset with the right PIN selects the token, and the null-argument Instance below returns
  // that kept driver to sign with its RSA key.
  EXPECT_EQ(hv_ssl_smx_reset("RSA-SM4-SHA1", "con", "app", kPin), 0);
  HVByteBuffer signature;
  EXPECT_EQ(HVSmartKey::Instance(nullptr, nullptr, nullptr, nullptr)->Sign(signature, "x", 1), 0);
  HVSmartKey::ReleaseForTesting();
  Token();
  Libraries({{kXLib, "1"}});
  EXPECT_EQ(HVSmartKey::Instance("97531000", nullptr, nullptr, nullptr), nullptr);
  ASSERT_NE(HVSmartKey::Instance(kPin, nullptr, nullptr, nullptr), nullptr);

  g_hv_log_callback.store(old_callback);
  g_hv_log_level.store(old_level);
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  bool masked = false;
  for (const auto& line : g_lines) {
    EXPECT_EQ(line.find(kPin), std::string::npos) << line;
    EXPECT_EQ(line.find("97531000"), std::string::npos) << line;
    // At least one line must show the PIN as "pin=******", so logging reaches the PIN but masks
    // it.
    masked = masked || line.find("pin=******") != std::string::npos;
  }
  EXPECT_TRUE(masked);
  // More than 20 lines show that trace logging really ran, so the checks above are not passing on
  // an empty log.
  EXPECT_GT(g_lines.size(), 20u);
}

}  // namespace
}  // namespace hv_smart_key_test
