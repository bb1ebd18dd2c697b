// The login model's two update checks. Nothing in the application starts them; both reach the
// update checker of the user interface through its port.

#include "app/control/hvx_ui_port.h"
#include "app/control/login/hvx_auth_model.h"
#include "app/control/session/hvx_halvar.h"
#include "client/kits/hv_bundle_info.h"
#include "client/models/hv_model_text.h"

void HVXAuthModel::doUpgradeWithPortalRspComplection(const HVBrokerRsp& rsp,
                                                     std::function<void()> completion) {
  const auto* data = rsp.dataAs<std::shared_ptr<HVPortalInfo>>();
  HVJSON info = data != nullptr && *data != nullptr && (*data)->upgradeInfo.is_object()
                    ? (*data)->upgradeInfo
                    : HVJSON::object();
  const int64_t upgrade = hv_json_get_int64(info, "client_upgrade");
  if (upgrade > 0) {
    // A download of type 0 is a path on the gateway that gave the answer.
    if (hv_json_get_int64(info, "download_type") == 0) {
      const std::string path = hv_json_get_str(info, "client_download");
      std::string url = "https://";
      url += hv_model_url_host(rsp.host.value_or(""));
      url += ':';
      url += std::to_string(rsp.port);
      if (path.empty() || path[0] != '/') url += '/';
      url += path;
      info["client_download"] = url;
    }
    info["client_upgrade"] = upgrade == 1 || upgrade == 2 ? upgrade : 0;
    HVXUIPort::shared()->checkFromGatewayWithUpdateInfo(info);
  }
  if (completion) completion();
}

void HVXAuthModel::doUpgradeCheckWithComplection(std::function<void()> completion) {
  std::string host;
  int64_t port;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    host = vpn_host_;
    port = vpn_port_;
  }
  HVXUIPort::shared()->checkVersion(
      hv_model_url_host(host), port, [completion](bool done, const HVJSON& info) {
        // The checker's first call only says that it started.
        if (!done) return;
        // The manifest comes from outside: its member names and lengths only, but the two
        // texts that decide.
        HVXHalvar::consoleLine("[update] info = " +
                               (info.is_null()
                                    ? std::string("(null)")
                                    : hv_json_log_text(info, {"version", "package_name"})));
        const HVJSON* version = hv_json_find(info, "version");
        const std::string offered = hv_json_get_str(info, "version");
        const std::string url = hv_json_get_str(info, "trackViewUrl");
        if (version != nullptr && !version->is_null() &&
            std::string(HV_BUNDLE_VERSION).compare(offered) <= 0 &&
            hv_json_get_str(info, "package_name") == HV_BUNDLE_IDENTIFIER && !url.empty()) {
          HVJSON update = HVJSONObject{{"client_upgrade", 1},
                                       {"client_version", offered},
                                       {"package_name", HV_BUNDLE_IDENTIFIER},
                                       {"download_type", 0},
                                       {"client_download", url}};
          std::string notes = hv_json_get_str(info, "releaseNotes");
          if (notes.empty()) notes = hv_json_get_str(info, "changes");
          if (!notes.empty()) update["upgrade_message"] = notes;
          HVXUIPort::shared()->checkFromGatewayWithUpdateInfo(update);
        }
        if (completion) completion();
      });
}
