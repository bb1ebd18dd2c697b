/*
 * Tests the text lookup, theme, and view-kit helpers. Language comes from the locale variables,
 * set through `ScopedLanguage`. `HVXText` reads the shipped tables, which tests can replace with
 * `setMainTable` and `setVelmoraTable`. The theme tests cover colours, images, and the
 * error-message table. The view-kit tests cover host and byte formatting, service icons and their
 * cache, the nine-cell group icon, and synchronous notifications. The last test opens URLs through
 * the fake xdg-open of `FakeXdgOpenTest`.
 */
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QPixmap>

#include <string>

#include <gtest/gtest.h>

#include "app/ui/kit/hv_x_text.h"
#include "app/ui/kit/hv_x_theme.h"
#include "app/ui/kit/hv_x_view_kit.h"
#include "client/kits/hv_notification_center.h"
#include "tests/support/hv_fake_xdg_open_test.h"
#include "tests/support/hv_gui_kit.h"

namespace {

// Compares UTF-16 code units, so only characters in the Basic Multilingual Plane between U+2E80
// and U+9FFF count.
bool HasCjk(const QString& s) {
  for (QChar c : s) {
    if (c.unicode() >= 0x2E80 && c.unicode() <= 0x9FFF) return true;
  }
  return false;
}

TEST(TextLookup, LanguageFromTheFirstLocaleVariableSet) {
  struct Case {
    const char* language;
    const char* lang;
    bool english;
  } cases[] = {
      {"en_GB", nullptr, true},       {"en_GB.UTF-8", nullptr, true}, {"EN", nullptr, true},
      {"en-US:zh_CN", nullptr, true}, {"zh_CN", "en_US.UTF-8", false}, {"C", nullptr, false},
      {nullptr, "en_US.UTF-8", true}, {nullptr, nullptr, false},      {"eng", nullptr, false},
  };
  // The first column goes to `ScopedLanguage` and the second, when present, to LANG. The {nullptr,
  // nullptr} case follows one that set LANG. It can pass only if each scope starts without the
  // previous LANG.
  for (const Case& c : cases) {
    hvtest::ScopedLanguage scope(c.language);
    if (c.lang != nullptr) setenv("LANG", c.lang, 1);
    // In these cases, a colon list is decided by its first entry ("en-US:zh_CN" is English), and
    // case is ignored ("EN"). Yet "eng" and "C" are not English. When both variables are set, the
    // first one wins: zh_CN with an English LANG gives false.
    EXPECT_EQ(HVXText::englishLocale(), c.english)
        << (c.language ? c.language : "-") << " / " << (c.lang ? c.lang : "-");
  }
}

TEST(TextLookup, MainTableThenCustomerTableOverIt) {
  hvtest::ScopedLanguage zh("zh_CN");
  // The shipped Chinese table answers its keys; an unknown key keeps its default.
  EXPECT_EQ(HVXText::text("OK", "default"), QStringLiteral("确定"));
  EXPECT_EQ(HVXText::text("NO_SUCH_KEY", "默认"), QStringLiteral("默认"));
  // Without any table only the default is left.
  HVXText::setMainTable(HVJSON(HVJSONObject()));
  EXPECT_EQ(HVXText::text("OK", "默认"), QStringLiteral("默认"));
  // The customer table wins over both, and takes the first answer as its default.
  HVXText::setMainTable(HVJSON(HVJSONObject{{"A", "main A"}, {"B", "main B"}}));
  HVXText::setVelmoraTable(HVJSON(HVJSONObject{{"B", "custom B"}}));
  // "A" is not in the customer table, so it falls through to the main table.
  EXPECT_EQ(HVXText::text("A", "d"), QStringLiteral("main A"));
  EXPECT_EQ(HVXText::text("B", "d"), QStringLiteral("custom B"));
  // Both test tables are cleared before the checks and tests that follow.
  HVXText::setMainTable(std::nullopt);
  HVXText::setVelmoraTable(std::nullopt);
  EXPECT_EQ(HVXText::appNameOrv(), QStringLiteral("MarevoID"));
}

TEST(TextLookup, EnglishTableHasNoChineseAndMapsEachDefaultOfATwoDefaultKey) {
  {
    hvtest::ScopedLanguage en("en_GB");
    // Under English, none of these keys may come back as the Chinese default.
    for (const char* key : {"OK", "CANCEL", "CHOOSE_FILE", "SCRQR_CAP_FAIL", "SCRQR_SUCC"}) {
      const QString text = HVXText::text(key, QStringLiteral("中文"));
      EXPECT_FALSE(HasCjk(text)) << key << ": " << text.toStdString();
    }
    // A key with two defaults: each default has its own English.
    HVXText::setMainTable(HVJSON(
        HVJSONObject{{"MNU_LOGIN", HVJSONObject{{"登录", "Log in"}, {"登录...", "Log in..."}}}}));
    EXPECT_EQ(HVXText::text("MNU_LOGIN", "登录"), QStringLiteral("Log in"));
    EXPECT_EQ(HVXText::text("MNU_LOGIN", "登录..."), QStringLiteral("Log in..."));
    EXPECT_EQ(HVXText::text("MNU_LOGIN", "其他"), QStringLiteral("其他"));
    HVXText::setMainTable(std::nullopt);
  }
  // The shipped tables parse, and the Chinese one leaves the two-default keys out.
  for (const char* path : {":/hv/text/main_string.zh.json", ":/hv/text/main_string.en.json",
                           ":/hv/text/velmora_string.json"}) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path;
    HVJSON table;
    std::string error;
    const QByteArray bytes = f.readAll();
    ASSERT_TRUE(hv_json_parse_text(table, bytes.toStdString(), error)) << path << error;
    EXPECT_TRUE(table.is_object());
    if (std::string(path).find(".zh.") != std::string::npos) {
      for (const char* key : {"MNU_APP_NAV", "MNU_LOGIN", "MNU_NET_INFO", "TIP_UNAME",
                              "TIP_VCODE", "TIP_PASSW", "HINT_TOKEN"}) {
        EXPECT_FALSE(table.contains(key)) << key;
      }
    }
  }
}

TEST(TextLookup, QtsOwnTextsFollowTheTextLanguage) {
  {
    hvtest::ScopedLanguage zh("zh_CN");
    // `QPlatformTheme` is the context of Qt's own dialog button texts. Checking "OK" and "Cancel"
    // there shows which Qt translation is loaded.
    ASSERT_TRUE(HVXText::installQtTranslation()) << "Qt's Chinese translation is not installed";
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "OK"), QStringLiteral("确定"));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
  }
  hvtest::ScopedLanguage en("en_GB");
  // Switching back to English must also succeed, and Qt's texts must return to their source
  // strings.
  EXPECT_TRUE(HVXText::installQtTranslation());
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "OK"), QStringLiteral("OK"));
}

TEST(Theme, TitleColoursAndOemTable) {
  EXPECT_EQ(HVXTheme::appTitle(), QStringLiteral("MarevoVPN"));
  EXPECT_EQ(HVXTheme::tunnelTitle(), HVXTheme::appTitle());
  EXPECT_EQ(HVXTheme::colorForKey("color_link"), QColor(0x40, 0xC0, 0xF0));
  EXPECT_EQ(HVXTheme::colorForKey("color_label"), QColor(0xEE, 0xEE, 0xEE));
  EXPECT_EQ(HVXTheme::colorForKey("color_hint"), QColor(0xFF, 0x74, 0x00));
  // Both an unknown key and an empty key give a fully transparent colour.
  EXPECT_EQ(HVXTheme::colorForKey("color_other").alpha(), 0);
  EXPECT_EQ(HVXTheme::colorForKey(QString()).alpha(), 0);
  EXPECT_EQ(HVXTheme::clearImage().size(), QSize(1, 1));
  EXPECT_EQ(HVXTheme::clearImage().pixelColor(0, 0).alpha(), 0);
  EXPECT_TRUE(HVXTheme::imageNamed("ic_svc_group").has_value());
  EXPECT_FALSE(HVXTheme::imageNamed("ic_no_such_image").has_value());

  HVJSONArray first = HVXTheme::errorMessages();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(hv_json_get_str(first[0], "errcode"), "0x0CC00101");
  EXPECT_EQ(hv_json_get_str(first[1], "errcode"), "0x0CC00102");
  EXPECT_EQ(hv_json_get_str(first[1], "en"),
            "Your mobile number is invalid, please contact the administrator.");
  // Changing and shrinking the returned array must not reach the table itself. The second call
  // still has two entries and the original "cn" text.
  first[0]["cn"] = "changed";
  first.pop_back();
  const HVJSONArray second = HVXTheme::errorMessages();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(hv_json_get_str(second[0], "cn"), "changed");
}

TEST(ViewKit, FormatsAndIconNames) {
  // Port 443 is left off the host, and any other port is appended after a colon.
  EXPECT_EQ(HVXViewKit::formatVPNHost("gw", 443), QStringLiteral("gw"));
  EXPECT_EQ(HVXViewKit::formatVPNHost("gw", 8443), QStringLiteral("gw:8443"));
  // The C locale keeps "." as the decimal point. Units are steps of 1000: 1500 / 1000 = 1.50 kB
  // and 2000000 / 1000000 = 2.00 MB.
  QLocale::setDefault(QLocale::c());
  {
    hvtest::ScopedLanguage zh("zh_CN");
    EXPECT_EQ(HVXViewKit::formatBytes(999), QStringLiteral("999 字节"));
  }
  hvtest::ScopedLanguage en("en_GB");
  EXPECT_EQ(HVXViewKit::formatBytes(999), QStringLiteral("999 bytes"));
  EXPECT_EQ(HVXViewKit::formatBytes(1500), QStringLiteral("1.50 kB"));
  EXPECT_EQ(HVXViewKit::formatBytes(2000000), QStringLiteral("2.00 MB"));
  struct {
    long type;
    const char* name;
  } icons[] = {{1, "ic_svc_http"},     {2, "ic_svc_https"},     {3, "ic_svc_ftp"},
               {14, "ic_svc_ftp"},     {12, "ic_svc_sqlserver"}, {17, "ic_svc_exchange"},
               {4096, "ic_svc_folder"}, {0, "ic_svc_default"},   {18, "ic_svc_default"}};
  // Types 3 and 14 share the ftp icon, 4096 maps to the folder icon, and the unlisted 0 and 18
  // fall back to the default.
  for (const auto& c : icons) EXPECT_EQ(HVXViewKit::iconNameOfServiceType(c.type), c.name);
}

TEST(ViewKit, ServiceIconsFallBackToTheDefaultAndAreCached) {
  const QImage def = *HVXTheme::imageNamed("ic_svc_default");
  // Unlisted type, and a listed type whose image is missing: the default picture.
  EXPECT_EQ(HVXViewKit::iconOfServiceType(999), def);
  EXPECT_EQ(HVXViewKit::iconOfServiceType(5), def);
  const QImage https = HVXViewKit::iconOfServiceType(2);
  EXPECT_EQ(https, *HVXTheme::imageNamed("ic_svc_https"));
  // An equal `cacheKey` shows that the second call returned the same image data, not a freshly
  // loaded image.
  EXPECT_EQ(HVXViewKit::iconOfServiceType(2).cacheKey(), https.cacheKey());
  EXPECT_EQ(HVXViewKit::iconOfServiceAccess(1), *HVXTheme::imageNamed("ic_menu_nc"));
  EXPECT_EQ(HVXViewKit::iconOfServiceAccess(0), *HVXTheme::imageNamed("ic_menu_proxy"));
}

TEST(GroupIconGui, DrawsAtMostNineServices) {
  // Centres of the nine cells, left to right, top to bottom.
  auto cell = [](int i) { return QPoint(24 + 60 * (i % 3) + 24, 24 + 60 * (i / 3) + 24); };
  const QImage alone = HVXViewKit::iconOfGroup(std::nullopt);
  const QImage group = *HVXTheme::imageNamed("ic_svc_group");
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(alone.pixelColor(cell(i)), group.pixelColor(cell(i)));
  }
  std::vector<long> twelve(12, 3);  // ftp everywhere
  twelve[0] = 2;
  // Twelve services are passed, with https first and ftp for the rest. Only the first nine cells
  // should be drawn.
  const QImage drawn = HVXViewKit::iconOfGroup(twelve);
  const QImage ftp = *HVXTheme::imageNamed("ic_svc_ftp");
  const QImage https = *HVXTheme::imageNamed("ic_svc_https");
  // The cell's centre shows the icon's centre (scaled 96 -> 48).
  EXPECT_EQ(drawn.pixelColor(cell(0)), https.pixelColor(48, 48));
  for (int i = 1; i < 9; ++i) EXPECT_EQ(drawn.pixelColor(cell(i)), ftp.pixelColor(48, 48)) << i;
  // Below the grid nothing more was drawn.
  EXPECT_EQ(drawn.pixelColor(108, 206), group.pixelColor(108, 206));
  QLabel shown;
  shown.setPixmap(QPixmap::fromImage(drawn));
  hvtest::SaveShot(&shown, "group_icon");
}

TEST(ViewKit, NotifyNamePostsOnThisThreadWithNullForNoObject) {
  std::vector<HVNotification> seen;
  const uint64_t token = HVNotificationCenter::defaultCenter().addObserver(
      "HVXNotifyTopicBookmark", [&](const HVNotification& n) { seen.push_back(n); });
  HVXViewKit::notifyName("HVXNotifyTopicBookmark");
  HVXViewKit::notifyName("HVXNotifyTopicBookmark", "HVXNotifySessionObjectOnline");
  HVNotificationCenter::defaultCenter().removeObserver(token);
  // The list is checked right after `removeObserver` without running any event loop. Both posts
  // must therefore have reached the observer during the `notifyName` calls.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].object.is_null());
  EXPECT_EQ(seen[1].object, "HVXNotifySessionObjectOnline");
}

using OpenUrlGui = hvtest::FakeXdgOpenTest;

TEST_F(OpenUrlGui, SchemeReplacedOnlyWhenItDiffers) {
  struct {
    const char* url;
    const char* scheme;
    const char* opened;
  } cases[] = {
      {"https://gw.example/a?b=c", "http", "http://gw.example/a?b=c\n"},
      {"https://gw.example/a", "https", "https://gw.example/a\n"},
      {"https://gw.example/a", "", "https://gw.example/a\n"},
      {"ftp://files.example/x;y", nullptr, "ftp://files.example/x;y\n"},
  };
  // `Opened()` returns what the fake xdg-open received, newline included. The scheme is swapped
  // only when it is non-empty and differs from the URL's own; an empty or null scheme leaves the
  // URL unchanged.
  for (const auto& c : cases) {
    HVXViewKit::openURL(c.url, c.scheme ? QString(c.scheme) : QString());
    EXPECT_EQ(Opened(), c.opened) << c.url;
  }
}

}  // namespace
