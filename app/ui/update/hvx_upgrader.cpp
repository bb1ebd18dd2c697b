/*
 * Checks whether a newer build of the application is available and shows the result.
 * checkAndUpdate drives checkVersion, which reports a start and then a result from
 * checkInHouseVpn. checkInHouseVpn fetches the gateway's manifest at vpnHost:vpnPort and keeps it
 * only when it names this bundle and compareNumeric(appVersion, version) returns -1. It then
 * rewrites the manifest into the update information that the menu item, the toast and the alert
 * read. checkFromGatewayWithUpdateInfo and checkInHouseEnt are separate entries: the first shows
 * an alert built from information the gateway pushed, the second asks a lookup service and maps
 * its reply into the same keys. Each network callback captures shared_from_this, so a checker must
 * already be owned through create before these methods are called.
 */
#include "app/ui/update/hvx_upgrader.h"

#include <QMessageBox>
#include <QPushButton>

#include <syslog.h>

#include <utility>

#include "app/ui/kit/hv_x_dialogs.h"
#include "app/ui/kit/hv_x_embed_hud.h"
#include "app/ui/kit/hv_x_presenter.h"
#include "app/ui/kit/hv_x_text.h"
#include "app/ui/kit/hv_x_view_kit.h"
#include "client/kits/app/hv_misc_kit_app.h"
#include "client/kits/hv_app_log.h"
#include "client/kits/hv_bundle_info.h"
#include "client/kits/hv_misc_kit.h"
#include "client/kits/hv_string_kit.h"
#include "client/models/hv_model_text.h"
#include "core/runtime/hv_settings.h"
#include "platform/dispatch/hv_dispatch.h"

namespace {

constexpr int kAlertWidth = 360;

// Translates key, then puts arg in place of every "%@" in the result; a text "New %@" with arg
// "2.4.0" becomes "New 2.4.0".
QString Filled(const char* key, const char* zh, const std::string& arg) {
  return HVXTr(key, zh).replace(QStringLiteral("%@"), QString::fromStdString(arg));
}

// A reply from outside, for a log line: its JSON's shape and the texts that decide a find,
// or only its length when it is no JSON.
std::string LogText(const std::optional<HVJSON>& reply, const std::string& raw) {
  // The keys listed are the ones whose values decide whether a manifest is accepted, so a log
  // reader sees why a find was made or refused.
  return reply ? hv_json_log_text(*reply, {"package_name", "version", "trackViewUrl", "inHouse"})
               : hv_json_log_text(HVJSON(raw));
}

// Gateway texts become plain text; the first button opens url.
void UpdateAlert(QWidget* window, const QString& message, const QString& informative, bool later,
                 const QString& url) {
  // Parented to window, which may be null; WA_DeleteOnClose frees the box once it closes, so
  // nothing else holds or deletes it.
  auto* box = new QMessageBox(window);
  box->setObjectName(QStringLiteral("hv_update_alert"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setIcon(QMessageBox::Information);
  box->setTextFormat(Qt::PlainText);
  box->setText(message);
  box->setInformativeText(informative);
  QPushButton* now = box->addButton(HVXTr("UP_NOW", "立即更新"), QMessageBox::AcceptRole);
  if (later) box->addButton(HVXTr("UP_LATER", "以后再说"), QMessageBox::RejectRole);
  box->setDefaultButton(now);
  // The box is the connection's context, so the handler goes away with the box; url is captured by
  // value. Closing by any other button or by Escape opens nothing.
  QObject::connect(box, &QMessageBox::finished, box, [box, now, url] {
    if (box->clickedButton() == now) HVXUpgrader::openTrackViewURL(url);
  });
  // A sheet of its window; with none (it went meanwhile) it blocks the application.
  box->setWindowModality(window != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
  box->show();
  box->setFixedWidth(kAlertWidth);
  // The box was centred on its window at its own width.
  hvx_place_window(box, window);
}

}  // namespace

// appVersion starts as the bundle's version; the rest starts empty: no host, port 0, not busy.
HVXUpgrader::HVXUpgrader() : appVersion(HV_BUNDLE_VERSION) {}

// The constructor is private, so create is the only way to get a checker, and it comes already
// owned by a shared_ptr as shared_from_this requires.
std::shared_ptr<HVXUpgrader> HVXUpgrader::create() {
  return std::shared_ptr<HVXUpgrader>(new HVXUpgrader());
}

void HVXUpgrader::checkVersion(std::function<void(bool, Info)> block) {
  // A call while busy_, or one without a callback, returns without calling anything.
  if (busy_ || !block) return;
  busy_ = true;
  // The start notice comes first so the caller can show its progress overlay before any reply.
  block(false, std::nullopt);
  // Both a host and a positive port are needed; a fresh checker with port 0 skips the request.
  if (!vpnHost.empty() && vpnPort > 0) {
    checkInHouseVpn([block](Info info) { block(true, std::move(info)); });
  } else {
    // Without a gateway there is nothing to ask: the check ends at once, found nothing.
    block(true, std::nullopt);
  }
  busy_ = false;
}

void HVXUpgrader::checkInHouseVpn(std::function<void(Info)> block) {
  const std::string base = "https://" + hv_model_url_host(vpnHost) + ":" + std::to_string(vpnPort);
  const std::string manifest =
      base + HVSettings::GetString(kHVXSettingUpdateManifestPath, kHVXUpdateManifestPathDefault);
  const std::string download =
      base + HVSettings::GetString(kHVXSettingUpdateDownloadPath, kHVXUpdateDownloadPathDefault);
  // The reply callback holds this pointer, so the checker stays alive until the request completes
  // even if the caller drops it.
  auto self = shared_from_this();
  // The server is verified: system CAs, or the pin the user gave that gateway.
  HVMiscKitApp::requestPagePostDataCompletion(
      manifest, std::nullopt,
      [self, download, block](std::optional<std::string> data, std::optional<HVURLResponse>,
                              std::optional<HVURLError> error) {
        // Used only in the log lines, where "(null)" means there was no error.
        const std::string error_text = error ? error->message : std::string("(null)");
        std::optional<HVJSON> object = HVStringKit::jsonDecode(data);
        HVLog(2, "[trace][vpncli][HVXUpgrader checkInHouseVpn:]error=%s, %s", error_text.c_str(),
              LogText(object, data.value_or("")).c_str());
        // A transport error ends with none before the body is looked at.
        if (error) {
          HVLog(2, "[trace][vpncli][vpnclient] Get upgrade info failed: %s", error_text.c_str());
          if (block) block(std::nullopt);
          return;
        }
        // Any one of these ends with none: no decodable JSON object, a package_name other than
        // this bundle's, no version key, or a compareNumeric result other than -1.
        if (!object || !object->is_object() ||
            hv_json_get_string(*object, "package_name") != HV_BUNDLE_IDENTIFIER ||
            hv_json_find(*object, "version") == nullptr ||
            HVMiscKit::compareNumeric(self->appVersion, hv_json_get_string(*object, "version")) !=
                -1) {
          if (block) block(std::nullopt);
          return;
        }
        HVJSON& info = *object;
        // The manifest's own download address is replaced by the gateway's configured download
        // path, so the tooltip and the alert button point at this gateway.
        info["trackViewUrl"] = download;
        // Copied from the manifest's "changes" and "date" into the key names that showVersion
        // reads.
        info["releaseNotes"] = hv_json_get_string(info, "changes");
        info["releaseDate"] = hv_json_get_string(info, "date");
        info["inHouse"] = "YES";
        HVLog(2, "[trace][vpncli][HVXUpgrader checkInHouseVpn:]fund new version: %s",
              LogText(info, "").c_str());
        if (block) block(std::move(info));
      });
}

void HVXUpgrader::checkAndUpdate(bool interactive, QWidget* mainWin, QAction* menuItem) {
  // A QPointer goes null if its window or action is destroyed before the reply, so each later use
  // checks it.
  QPointer<QWidget> window(mainWin);
  QPointer<QAction> item(menuItem);
  if (item) {
    // The item is disabled while the check runs, which blocks a second start; it is re-enabled
    // after either outcome below.
    item->setEnabled(false);
    item->setText(HVXTr("UP_CHECKING", "正在检查更新..."));
  }
  auto self = shared_from_this();
  // The callback runs twice: first with done false, which shows the overlay, then with the result.
  checkVersion([self, interactive, window, item](bool done, Info info) {
    if (!done) {
      // Only an interactive check with a live window shows the overlay; a background check shows
      // nothing unless it finds an update.
      if (interactive && window) {
        if (HVXEmbedHUD* hud = HVXEmbedHUD::showHUDInWindow(window.data(), nullptr)) {
          hud->setMessageText(HVXTr("UP_CHECKING", "正在检查更新..."));
        }
      }
      return;
    }
    // The checker stays alive until its result has been shown.
    HVDispatch::asyncMain([self, interactive, window, item, info] {
      // The overlay is hidden on every outcome before anything else is shown.
      if (window) HVXEmbedHUD::hideHUDInWindow(window.data());
      if (info) {
        if (item) {
          // On a find, the tooltip shows the download address and the title shows the new version
          // filled into UP_DOWNLOAD's "%@".
          item->setToolTip(QString::fromStdString(hv_json_get_string(*info, "trackViewUrl")));
          item->setText(
              Filled("UP_DOWNLOAD", "下载新版本 %@", hv_json_get_string(*info, "version")));
        }
        // window may be null by now; UpdateAlert then makes the alert application-modal.
        if (interactive) self->showVersion(*info, window.data(), false);
      } else {
        if (interactive) {
          // A failed request and a rejected manifest both arrive here as none and give the same
          // toast.
          HVXPresenter::shared()->toast(window, HVXTr("UP_CHECKED_NO", "没有发现新版本"), false);
        }
        if (item) item->setText(HVXTr("MNU_UPGRADE", "检查更新"));
      }
      if (item) item->setEnabled(true);
    });
  });
}

// The third parameter is unused; this alert always offers the later button.
void HVXUpgrader::showVersion(const HVJSON& info, QWidget* window, bool) {
  UpdateAlert(window,
              Filled("UP_CHECKED_YES", "发现新版本 %@", hv_json_get_string(info, "version")),
              Filled("UP_CHANGES", "更新说明:\n%@", hv_json_get_string(info, "releaseNotes")), true,
              QString::fromStdString(hv_json_get_string(info, "trackViewUrl")));
}

void HVXUpgrader::openTrackViewURL(const QString& url) {
  HVXViewKit::openURL(url);
}

void HVXUpgrader::checkFromGatewayWithUpdateInfo(const HVJSON& info, QWidget*) {
  // Only a client_upgrade of 2 removes the later button; any other value gives an optional update.
  const bool mandatory = hv_json_get_int64(info, "client_upgrade") == 2;
  // The window argument is ignored; the alert always uses the main window, or becomes
  // application-modal when that is null.
  UpdateAlert(HVXViewKit::mainWindow(),
              Filled("UP_CHECKED_YES", "发现新版本 %@", hv_json_get_string(info, "client_version")),
              QString::fromStdString(hv_json_get_string(info, "upgrade_message")), !mandatory,
              QString::fromStdString(hv_json_get_string(info, "client_download")));
}

void HVXUpgrader::checkInHouseEnt(std::function<void(Info)> block) {
  // Without a configured host no request is made, and the empty result is posted to the main
  // thread so block never runs inside this call.
  const std::string host = HVSettings::GetString("app_store_lookup_host", "");
  if (host.empty()) {
    if (block) HVDispatch::asyncMain([block] { block(std::nullopt); });
    return;
  }
  const HVJSON request(HVJSONObject{{"platform", 7},
                                    {"oem", "velmora"},
                                    {"app_identifier", HV_BUNDLE_IDENTIFIER},
                                    {"version", appVersion},
                                    {"version_no", HV_BUNDLE_BUILD}});
  const std::string body = hv_json_dump(request);
  HVLog(2, "[trace][vpncli][HVXUpgrader checkInHouseEnt:]request %s", body.c_str());
  auto self = shared_from_this();
  HVMiscKitApp::requestPagePostDataCompletion(
      "https://" + host + "/api/app/lookup", body,
      [self, block](std::optional<std::string> data, std::optional<HVURLResponse>,
                    std::optional<HVURLError> error) {
        const std::string error_text = error ? error->message : std::string("(null)");
        const std::optional<HVJSON> reply = HVStringKit::jsonDecode(data);
        HVLog(2, "[trace][vpncli][HVXUpgrader checkInHouseEnt:]response %s, %s",
              LogText(reply, data.value_or("")).c_str(), error_text.c_str());
        if (error) {
          syslog(LOG_INFO, "[info ][HVXUpgrader checkInHouseEnt:]Failed: %s", error_text.c_str());
          HVLog(2, "[info ][vpncli][HVXUpgrader checkInHouseEnt:]Failed: %s", error_text.c_str());
          if (block) block(std::nullopt);
          return;
        }
        // results is looked up only inside a JSON object; when it is a non-empty array its first
        // element is used, so {"results":[a,b]} yields a.
        const HVJSON* results =
            reply && reply->is_object() ? hv_json_find(*reply, "results") : nullptr;
        if (results != nullptr && results->is_array() && !results->empty()) {
          results = &(*results)[0];
        }
        // A missing error_code reads as -1, so only an explicit 0 together with an object result
        // is accepted.
        if (results == nullptr || !results->is_object() ||
            hv_json_get_int64(*reply, "error_code", -1) != 0) {
          if (block) block(std::nullopt);
          return;
        }
        HVLog(2, "[trace][vpncli][HVXUpgrader checkInHouseEnt:]result %s",
              LogText(*results, "").c_str());
        HVJSON info = HVJSON::object();
        // Maps the service's field names (from) to the keys the update information uses elsewhere
        // (to).
        const struct {
          const char* to;
          const char* from;
        } keys[] = {{"trackViewUrl", "url"},         {"version", "version"},
                    {"releaseDate", "release_date"}, {"releaseNotes", "release_notes"},
                    {"checksum", "checksum"},        {"fileSize", "file_size_bytes"}};
        for (const auto& k : keys) {
          const HVJSON* v = hv_json_find(*results, k.from);
          // A missing key becomes "", a string is copied, and any other value is dumped as JSON
          // text, so file_size_bytes 1048576 becomes "1048576".
          info[k.to] = v == nullptr     ? std::string()
                       : v->is_string() ? v->get<std::string>()
                                        : hv_json_dump(*v);
        }
        // A force_update of 1 gives "must"; any other value, including a missing one, gives
        // "optional".
        info["proposal"] = hv_json_get_int64(*results, "force_update") == 1 ? "must" : "optional";
        if (block) block(std::move(info));
      });
}
