// The update checker against manifests that openssl s_server -WWW serves over TLS (its
// self-signed certificate pinned unless a case says otherwise), with the application log
// captured and xdg-open replaced by a script that writes its arguments to a file.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/ui/kit/hv_x_embed_hud.h"
#include "app/ui/update/hvx_upgrader.h"
#include "client/kits/hv_app_log.h"
#include "client/kits/hv_bundle_info.h"
#include "core/runtime/hv_settings.h"
#include "platform/urlsession/hv_url_session.h"
#include "tests/engine/proxy_peers.h"
#include "tests/support/hv_fake_xdg_open_test.h"
#include "tests/support/hv_gui_kit.h"
#include "tests/support/hv_test_process.h"

namespace {

// The log sink may be called from other threads, so the captured lines are guarded.
std::mutex g_log_mu;
std::vector<std::string> g_log;

// Copies exactly length bytes, since the line it is given need not end with a NUL.
void Capture(const char* line, size_t length) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  g_log.emplace_back(line, length);
}

// Manifest("p", "1.0") gives {"package_name": "p", "version": "1.0"}; a null version leaves the
// key out, and extra must begin with ", " to remain valid JSON.
std::string Manifest(const std::string& package, const char* version, const char* extra = "") {
  std::string out = "{\"package_name\": \"" + package + "\"";
  if (version != nullptr) out += ", \"version\": \"" + std::string(version) + "\"";
  return out + extra + "}";
}

const std::vector<const char*> kKeys = {"UP_CHECKING",    "UP_DOWNLOAD", "UP_CHECKED_NO",
                                        "MNU_UPGRADE",    "UP_NOW",      "UP_LATER",
                                        "UP_CHECKED_YES", "UP_CHANGES"};

class UpgraderGui : public hvtest::FakeXdgOpenTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FakeXdgOpenTest::SetUp());
    // mkdtemp replaces the XXXXXX with a unique name and creates the directory.
    char templ[] = "/tmp/hv_upgrade_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    std::filesystem::create_directories(dir_ + "/site/download/mobile/software");
    const hvtest::SelfSigned& cert = hvtest::LoopbackCertificate();
    // s_server -WWW serves files relative to its working directory, hence the cd into site; port 0
    // lets the system pick a free port, which PortPeer reports, and a Port() of 0 means it failed
    // to start.
    server_ = std::make_unique<hvtest::PortPeer>(std::vector<std::string>{
        "sh", "-c",
        "cd '" + dir_ + "/site' && exec openssl s_server -accept 127.0.0.1:0 -WWW -cert '" +
            cert.cert + "' -key '" + cert.key + "'"});
    ASSERT_NE(server_->Port(), 0) << server_->Banner();
    // Each test starts with the server's certificate pinned.
    Pin(true);
    {
      std::lock_guard<std::mutex> lock(g_log_mu);
      g_log.clear();
    }
    HVLogSetSink(&Capture);
    // The shown window is where overlays, alerts and toasts attach.
    window_ = std::make_unique<QWidget>();
    window_->resize(480, 360);
    window_->show();
  }
  void TearDown() override {
    // The window goes first, while the log sink and the pin check still exist, and the directory
    // is removed only after the server has stopped.
    window_.reset();
    HVLogSetSink(nullptr);
    HVURLSession::setPinCheck(nullptr);
    server_.reset();
    std::filesystem::remove_all(dir_);
    FakeXdgOpenTest::TearDown();
  }
  // The pin the user gave this server: its certificate's SHA-1, or none.
  void Pin(bool pinned) {
    if (!pinned) {
      HVURLSession::setPinCheck(nullptr);
      return;
    }
    const std::string want = hvtest::LoopbackCertificate().fingerprint;
    // Renders the 20-byte digest as colon-separated uppercase hex, e.g. "AB:01:…", and compares it
    // case-insensitively with the certificate's fingerprint.
    HVURLSession::setPinCheck([want](const std::string& host, uint16_t, SSL*, const uint8_t* d) {
      char hex[3];
      std::string text;
      for (int i = 0; i < 20; ++i) {
        snprintf(hex, sizeof(hex), "%02X", d[i]);
        text += (i ? ":" : "") + std::string(hex);
      }
      // Only loopback hosts are pinned; any other host gets kNoPin.
      if (host != "127.0.0.1" && host != "::1") return HVPinVerdict::kNoPin;
      return strcasecmp(text.c_str(), want.c_str()) == 0 ? HVPinVerdict::kMatch
                                                         : HVPinVerdict::kMismatch;
    });
  }
  void Serve(const std::string& manifest) {
    // Writes the manifest to the default manifest path, replacing the previous one.
    std::ofstream(dir_ + "/site/download/mobile/software/macos-version.json") << manifest;
  }
  std::shared_ptr<HVXUpgrader> Checker(const char* app_version = "2.0.9") {
    auto c = HVXUpgrader::create();
    c->vpnHost = "127.0.0.1";
    c->vpnPort = server_->Port();
    // The default 2.0.9 sits just below the 2.0.10 that most tests offer.
    c->appVersion = app_version;
    return c;
  }
  // The answer of one manifest request.
  HVXUpgrader::Info Fetch(const std::shared_ptr<HVXUpgrader>& c) {
    bool done = false;
    HVXUpgrader::Info out;
    c->checkInHouseVpn([&](HVXUpgrader::Info info) {
      EXPECT_TRUE(HVDispatch::isMainThread());
      out = std::move(info);
      done = true;
    });
    // The event loop runs until the completion arrives or 15 s pass; on a time-out the empty Info
    // is returned.
    EXPECT_TRUE(RunUntil([&] { return done; }, 15000));
    return out;
  }
  bool Logged(const std::string& piece) {
    std::lock_guard<std::mutex> lock(g_log_mu);
    for (const std::string& line : g_log) {
      if (line.find(piece) != std::string::npos) return true;
    }
    return false;
  }
  // The alert is found by its object name among the window's children.
  QMessageBox* Alert() { return window_->findChild<QMessageBox*>("hv_update_alert"); }
  // The expected download URL is the gateway's host and port plus the default download path.
  std::string Download() const {
    return "https://127.0.0.1:" + std::to_string(server_->Port()) +
           "/download/mobile/software/macos_inhouse.dmg";
  }

  std::string dir_;
  std::unique_ptr<hvtest::PortPeer> server_;
  std::unique_ptr<QWidget> window_;
};

TEST_F(UpgraderGui, OnlyANewerVersionOfThisPackageIsFound) {
  // dpkg's ordering is the oracle for the numeric comparison.
  struct {
    const char* app;
    const char* offered;
  } versions[] = {{"2.0.9", "2.0.10"},
                  {"2.0.10", "2.0.10"},
                  {"2.0.10", "2.0.9"},
                  {"1.9", "1.10"},
                  {"1.0.0", "1.0.0.1"}};
  for (const auto& v : versions) {
    SCOPED_TRACE(std::string(v.app) + " vs " + v.offered);
    // dpkg orders the versions numerically, so 2.0.9 counts as older than 2.0.10 although it sorts
    // after it as text, and 1.0.0 counts as older than 1.0.0.1.
    const bool newer =
        hvtest::RunProcess({"dpkg", "--compare-versions", v.app, "lt", v.offered}).status == 0;
    Serve(Manifest(HV_BUNDLE_IDENTIFIER, v.offered));
    EXPECT_EQ(Fetch(Checker(v.app)).has_value(), newer);
  }
  struct {
    const char* name;
    std::string manifest;
  } misses[] = {
      {"no version", Manifest(HV_BUNDLE_IDENTIFIER, nullptr)},
      {"other package", Manifest("org.other.client", "9.9.9")},
      {"not an object", "[\"" HV_BUNDLE_IDENTIFIER "\", \"9.9.9\"]"},
      {"not JSON", "<html>9.9.9</html>"},
  };
  // A missing version, another package, a JSON array or plain HTML each give no update.
  for (const auto& m : misses) {
    Serve(m.manifest);
    EXPECT_FALSE(Fetch(Checker()).has_value()) << m.name;
  }
  // A reply is logged by its shape: not JSON, its length alone.
  EXPECT_TRUE(Logged("[trace][vpncli][HVXUpgrader checkInHouseVpn:]error=(null), <18>"));
  EXPECT_FALSE(Logged("9.9.9</html>"));
}

TEST_F(UpgraderGui, FoundUpdateKeepsTheManifestsKeysAndNamesTheGatewaysDownload) {
  Serve(Manifest(HV_BUNDLE_IDENTIFIER, "2.0.10",
                 ", \"changes\": \"Faster <b>tunnel</b>\", \"date\": \"2026-12-01\", "
                 "\"sha256\": \"abc\", \"size\": 12, \"token\": \"tk-Qx81-secret\""));
  const HVXUpgrader::Info info = Fetch(Checker());
  ASSERT_TRUE(info.has_value());
  // A found update is mapped to the keys the caller reads: trackViewUrl is the gateway's download,
  // changes and date become releaseNotes and releaseDate, inHouse is YES, and the manifest's other
  // keys are kept.
  EXPECT_EQ(hv_json_get_str(*info, "trackViewUrl"), Download());
  EXPECT_EQ(hv_json_get_str(*info, "releaseNotes"), "Faster <b>tunnel</b>");
  EXPECT_EQ(hv_json_get_str(*info, "releaseDate"), "2026-12-01");
  EXPECT_EQ(hv_json_get_str(*info, "inHouse"), "YES");
  EXPECT_EQ(hv_json_get_str(*info, "sha256"), "abc");
  EXPECT_EQ(hv_json_get_int64(*info, "size"), 12);
  EXPECT_EQ(hv_json_get_str(*info, "changes"), "Faster <b>tunnel</b>");
  // The reply and the find are logged by their shape and the texts that decide, never a value
  // of the gateway's other members.
  EXPECT_TRUE(Logged("fund new version: {\"changes\": <20>, "));
  EXPECT_TRUE(Logged("\"package_name\": \"" HV_BUNDLE_IDENTIFIER "\""));
  EXPECT_TRUE(Logged("\"version\": \"2.0.10\""));
  // The token's value is 14 characters long and is logged only as <14>.
  EXPECT_TRUE(Logged("\"token\": <14>"));
  for (const char* value : {"tk-Qx81-secret", "Faster", "2026-12-01", "abc"}) {
    EXPECT_FALSE(Logged(value)) << value;
  }
  // Without notes or date both read as empty text; a deployment's own paths are used.
  HVSettings::SetString(kHVXSettingUpdateManifestPath, "/linux/version.json");
  HVSettings::SetString(kHVXSettingUpdateDownloadPath, "/linux/ostrelle.deb");
  std::filesystem::create_directories(dir_ + "/site/linux");
  std::ofstream(dir_ + "/site/linux/version.json") << Manifest(HV_BUNDLE_IDENTIFIER, "3.0");
  const HVXUpgrader::Info own = Fetch(Checker());
  // The paths are removed before the assertions, so a failed assertion cannot leave them set for
  // later tests.
  HVSettings::Remove(kHVXSettingUpdateManifestPath);
  HVSettings::Remove(kHVXSettingUpdateDownloadPath);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(hv_json_get_str(*own, "trackViewUrl"),
            "https://127.0.0.1:" + std::to_string(server_->Port()) + "/linux/ostrelle.deb");
  // A manifest without changes or date still yields both keys, as empty text.
  EXPECT_EQ(hv_json_get_str(*own, "releaseNotes"), "");
  EXPECT_EQ(hv_json_get_str(*own, "releaseDate"), "");
}

TEST_F(UpgraderGui, AnIPv6GatewayIsAskedAndNamedInBrackets) {
  Serve(Manifest(HV_BUNDLE_IDENTIFIER, "2.0.10"));
  const hvtest::SelfSigned& cert = hvtest::LoopbackCertificate();
  // A second s_server listens on [::1] and serves the same site directory.
  hvtest::PortPeer six({"sh", "-c",
                        "cd '" + dir_ + "/site' && exec openssl s_server -accept '[::1]:0' -WWW " +
                            "-cert '" + cert.cert + "' -key '" + cert.key + "'"});
  ASSERT_NE(six.Port(), 0) << six.Banner();
  auto c = Checker();
  c->vpnHost = "::1";
  c->vpnPort = six.Port();
  const HVXUpgrader::Info info = Fetch(c);
  ASSERT_TRUE(info.has_value());
  // The IPv6 host is put in brackets before the port in the download URL.
  EXPECT_EQ(hv_json_get_str(*info, "trackViewUrl"),
            "https://[::1]:" + std::to_string(six.Port()) +
                "/download/mobile/software/macos_inhouse.dmg");
}

TEST_F(UpgraderGui, AnUntrustedServerGivesNothingAndIsLogged) {
  Serve(Manifest(HV_BUNDLE_IDENTIFIER, "9.0"));
  // With no pin check, the self-signed certificate is refused and the fetch finds nothing.
  Pin(false);
  EXPECT_FALSE(Fetch(Checker()).has_value());
  EXPECT_TRUE(Logged("[trace][vpncli][vpnclient] Get upgrade info failed: "));
  // The refused certificate's fingerprint is in the error, so the user can pin it.
  EXPECT_TRUE(Logged(hvtest::LoopbackCertificate().fingerprint.substr(0, 11)) ||
              Logged(QString::fromStdString(hvtest::LoopbackCertificate().fingerprint)
                         .toLower()
                         .toStdString()
                         .substr(0, 11)));
  Pin(true);
  // Pinning again makes the same fetch succeed.
  EXPECT_TRUE(Fetch(Checker()).has_value());
}

TEST_F(UpgraderGui, NonInteractiveFindRetitlesTheItemWithoutOverlayOrAlert) {
  hvtest::ScopedRecordingPresenter rec;
  auto markers = std::make_unique<hvtest::ScopedMarkerTable>(kKeys);
  Serve(Manifest(HV_BUNDLE_IDENTIFIER, "2.0.10"));
  QMenu menu;
  QAction* item = menu.addAction("check");
  // A non-interactive check disables the item and retitles it at once, and shows no busy overlay.
  Checker()->checkAndUpdate(false, window_.get(), item);
  EXPECT_FALSE(item->isEnabled());
  EXPECT_EQ(item->text(), hvtest::Marker("UP_CHECKING"));
  EXPECT_EQ(HVXEmbedHUD::queryByWindow(window_.get(), HVXEmbedHUD::kBusy), nullptr);
  ASSERT_TRUE(RunUntil([&] { return item->isEnabled(); }, 15000));
  // When the check is done the tooltip holds the download URL and the item offers the download.
  EXPECT_EQ(item->toolTip(), QString::fromStdString(Download()));
  EXPECT_EQ(item->text(), hvtest::Marker("UP_DOWNLOAD"));
  // A short run gives any alert or toast the chance to appear before their absence is checked.
  RunFor(50);
  EXPECT_EQ(Alert(), nullptr);
  EXPECT_EQ(rec.presenter->toastCount(), 0u);
  // Dropping the markers brings back the real texts for the zh_CN case.
  markers.reset();
  {
    hvtest::ScopedLanguage zh("zh_CN");
    Checker()->checkAndUpdate(false, window_.get(), item);
    // The menu is popped up only so that the checking state can be captured.
    menu.popup(QPoint(10, 10));
    hvtest::SaveShot(&menu, "update_menu_checking");
    ASSERT_TRUE(RunUntil([&] { return item->isEnabled(); }, 15000));
    EXPECT_EQ(item->text(), QString::fromUtf8("下载新版本 2.0.10"));
  }
  menu.adjustSize();
  hvtest::SaveShot(&menu, "update_menu_download");
}

TEST_F(UpgraderGui, InteractiveMissShowsTheOverlayThenToastsAndRestoresTheItem) {
  hvtest::ScopedRecordingPresenter rec;
  hvtest::ScopedLanguage zh("zh_CN");
  // The served version equals the app's, so nothing newer is found.
  Serve(Manifest(HV_BUNDLE_IDENTIFIER, "2.0.9"));
  QAction item("检查更新");
  Checker()->checkAndUpdate(true, window_.get(), &item);
  // An interactive check shows the busy overlay on the window right away.
  HVXEmbedHUD* hud = HVXEmbedHUD::queryByWindow(window_.get(), HVXEmbedHUD::kBusy);
  ASSERT_NE(hud, nullptr);
  EXPECT_EQ(hud->messageLabel()->text(), QString::fromUtf8("正在检查更新..."));
  ASSERT_TRUE(RunUntil([&] { return item.isEnabled(); }, 15000));
  EXPECT_EQ(HVXEmbedHUD::queryByWindow(window_.get(), HVXEmbedHUD::kBusy), nullptr);
  EXPECT_EQ(item.text(), QString::fromUtf8("检查更新"));
  // The item's text comes back, and its tooltip is either cleared or the same as the text.
  EXPECT_TRUE(item.toolTip().isEmpty() || item.toolTip() == item.text());
  // A miss ends in exactly one toast, shown on the caller's window.
  ASSERT_EQ(rec.presenter->toastCount(), 1u);
  EXPECT_EQ(rec.presenter->toasts[0].text, QString::fromUtf8("没有发现新版本"));
  EXPECT_EQ(rec.presenter->toasts[0].window, window_.get());
  EXPECT_EQ(Alert(), nullptr);
}

TEST_F(UpgraderGui, WithoutAGatewayTheCheckEndsAtOnceFindingNothing) {
  hvtest::ScopedRecordingPresenter rec;
  hvtest::ScopedMarkerTable markers(kKeys);
  // An empty host or a port of 0 counts as no gateway.
  for (const auto& [host, port] : {std::pair<const char*, int64_t>{"", 443}, {"gw.test", 0}}) {
    auto c = HVXUpgrader::create();
    c->vpnHost = host;
    c->vpnPort = port;
    QAction item("check");
    c->checkAndUpdate(true, window_.get(), &item);
    ASSERT_TRUE(RunUntil([&] { return item.isEnabled(); }));
    EXPECT_EQ(item.text(), hvtest::Marker("MNU_UPGRADE"));
    EXPECT_EQ(HVXEmbedHUD::queryByWindow(window_.get(), HVXEmbedHUD::kBusy), nullptr);
    EXPECT_FALSE(c->busy());
  }
  // One toast per interactive check, so two in all.
  EXPECT_EQ(rec.presenter->toastCount(), 2u);
  // The checking call comes first, the final one after it; a nested check while busy is
  // refused without a call.
  auto c = HVXUpgrader::create();
  std::vector<std::string> calls;
  // checkVersion first calls back with done false, then with done true; both calls arrive before
  // it returns, and a check asked while it is busy is refused without a call.
  c->checkVersion([&](bool done, HVXUpgrader::Info info) {
    calls.push_back(done ? (info ? "found" : "none") : "checking");
    if (!done) c->checkVersion([&](bool, HVXUpgrader::Info) { calls.push_back("nested"); });
  });
  // "none" because this checker has no gateway.
  EXPECT_EQ(calls, (std::vector<std::string>{"checking", "none"}));
}

TEST_F(UpgraderGui, InteractiveFindOffersTheDownloadInA360WideAlert) {
  hvtest::ScopedLanguage en("en_US");
  Serve(Manifest(HV_BUNDLE_IDENTIFIER, "2.0.10", ", \"changes\": \"<b>Faster</b> tunnel\""));
  QAction item("check");
  Checker()->checkAndUpdate(true, window_.get(), &item);
  QMessageBox* box = nullptr;
  ASSERT_TRUE(RunUntil([&] { return (box = Alert()) != nullptr && box->isVisible(); }, 15000));
  // On a real X server the window's first sizes come back from the server after it is shown.
  RunUntil([&] { return box->width() == 360; }, 5000);
  EXPECT_EQ(box->width(), 360);
  // Centred on its window at that width.
  auto off = [&] { return box->frameGeometry().center().x() - window_->frameGeometry().center().x(); };
  RunUntil([&] { return std::abs(off()) <= 1; }, 3000);
  EXPECT_LE(std::abs(off()), 1);
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  EXPECT_EQ(box->icon(), QMessageBox::Information);
  // Plain text means the notes' <b> is shown as it is written.
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->text(), "New version 2.0.10 found");
  EXPECT_EQ(box->informativeText(), "What's new:\n<b>Faster</b> tunnel");
  ASSERT_EQ(box->buttons().size(), 2);
  EXPECT_EQ(box->buttons()[0]->text(), "Update now");
  EXPECT_EQ(box->buttons()[1]->text(), "Later");
  EXPECT_EQ(item.text(), "Download version 2.0.10");
  hvtest::SaveShot(box, "update_alert");
  // Return presses the default button, "Update now", which opens the download through the replaced
  // xdg-open.
  QTest::keyClick(box, Qt::Key_Return);
  EXPECT_EQ(Opened(), Download() + "\n");
}

TEST_F(UpgraderGui, GatewayPushedUpdateHasNoLaterWhenMandatory) {
  hvtest::ScopedMarkerTable markers(kKeys);
  for (const int64_t upgrade : {1, 2}) {
    SCOPED_TRACE(upgrade);
    const HVJSON info(HVJSONObject{{"client_upgrade", upgrade},
                                   {"client_version", "3.1"},
                                   {"upgrade_message", "<i>required</i>"},
                                   {"client_download", "https://gw.test/pkg"}});
    // The application's main window has it, whatever window the call names.
    HVXUpgrader::create()->checkFromGatewayWithUpdateInfo(info, nullptr);
    QMessageBox* box = Alert();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->parentWidget(), window_.get());
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->width(), 360);
    EXPECT_EQ(box->text(), hvtest::Marker("UP_CHECKED_YES"));
    EXPECT_EQ(box->informativeText(), "<i>required</i>");
    // client_upgrade 2 leaves only the update button; with 1, Later is offered too.
    EXPECT_EQ(box->buttons().size(), upgrade == 2 ? 1 : 2);
    EXPECT_EQ(box->buttons()[0]->text(), hvtest::Marker("UP_NOW"));
    QTest::mouseClick(box->buttons()[0], Qt::LeftButton);
    EXPECT_EQ(Opened(), "https://gw.test/pkg\n");
    // Deleting the box lets the next pass find its own alert.
    delete box;
  }
  // With no window on screen the alert is the application's, modal all the same.
  window_->hide();
  HVXUpgrader::create()->checkFromGatewayWithUpdateInfo(
      HVJSON(HVJSONObject{{"client_upgrade", 2}, {"client_version", "3.2"}}), nullptr);
  QMessageBox* lone = hvtest::OpenBox();
  ASSERT_NE(lone, nullptr);
  EXPECT_EQ(lone->parentWidget(), nullptr);
  EXPECT_EQ(lone->windowModality(), Qt::ApplicationModal);
  delete lone;
}

TEST_F(UpgraderGui, StoreLookupPostsTheBundlesIdentityAndReadsItsResults) {
  // No host: no request, no update.
  HVSettings::Remove("app_store_lookup_host");
  bool answered = false;
  HVXUpgrader::create()->checkInHouseEnt([&](HVXUpgrader::Info info) {
    EXPECT_FALSE(info.has_value());
    answered = true;
  });
  ASSERT_TRUE(RunUntil([&] { return answered; }));

  std::filesystem::create_directories(dir_ + "/store/api/app");
  // The store's reply is served from a file at the lookup path; force_update 1 is expected to
  // become proposal "must" and file_size_bytes 99 the text "99".
  std::ofstream(dir_ + "/store/api/app/lookup")
      << R"({"error_code": 0, "results": {"url": "https://store.test/get", "version": "4.0",
            "release_notes": "n", "force_update": 1, "file_size_bytes": 99}})";
  const hvtest::SelfSigned& cert = hvtest::LoopbackCertificate();
  hvtest::HttpPeer store(cert.cert, cert.key, dir_ + "/store");
  ASSERT_NE(store.Port(), 0);
  HVSettings::SetString("app_store_lookup_host", "127.0.0.1:" + std::to_string(store.Port()));
  HVXUpgrader::Info got;
  answered = false;
  auto checker = Checker("2.0.9");
  checker->checkInHouseEnt([&](HVXUpgrader::Info info) {
    got = std::move(info);
    answered = true;
  });
  ASSERT_TRUE(RunUntil([&] { return answered; }, 15000));
  // The host is removed before the assertions so that a failure cannot leave it set.
  HVSettings::Remove("app_store_lookup_host");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(hv_json_get_str(*got, "trackViewUrl"), "https://store.test/get");
  EXPECT_EQ(hv_json_get_str(*got, "version"), "4.0");
  EXPECT_EQ(hv_json_get_str(*got, "releaseNotes"), "n");
  // releaseDate and checksum are empty text because the reply has no matching fields.
  EXPECT_EQ(hv_json_get_str(*got, "releaseDate"), "");
  EXPECT_EQ(hv_json_get_str(*got, "checksum"), "");
  EXPECT_EQ(hv_json_get_str(*got, "fileSize"), "99");
  EXPECT_EQ(hv_json_get_str(*got, "proposal"), "must");
  const std::vector<HVJSON> records = store.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(hv_json_get_str(records[0], "method"), "POST");
  EXPECT_EQ(hv_json_get_str(records[0], "path"), "/api/app/lookup");
  // The exact JSON body expected in the POST, built from the bundle's identifier, build and the
  // checker's 2.0.9.
  const std::string body = std::string("{\"app_identifier\": \"") + HV_BUNDLE_IDENTIFIER +
                           "\", \"oem\": \"velmora\", \"platform\": 7, \"version\": \"2.0.9\", "
                           "\"version_no\": \"" +
                           HV_BUNDLE_BUILD + "\"}";
  EXPECT_TRUE(Logged("]request " + body));
  // The service's reply is logged by its shape only.
  EXPECT_TRUE(Logged("]result {\"file_size_bytes\": <2>, \"force_update\": <1>, "));
  EXPECT_FALSE(Logged("store.test"));
  // Matching sha256sum of the expected body against the recorded hash proves the request body was
  // exactly this text.
  const std::string sha = hvtest::RunProcess({"sha256sum"}, body).out.substr(0, 64);
  EXPECT_EQ(hv_json_get_str(records[0], "body_sha256"), sha);
}

}  // namespace
