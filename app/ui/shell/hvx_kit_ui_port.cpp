/*
 * Answers the control layer's UI requests by forwarding each one to the text, theme, view-kit,
 * overlay or updater classes, turning standard strings into Qt strings on the way. Informative
 * alerts are posted to the main queue, while the other calls run on the caller's thread. The
 * menu-tracking counter is shared between menuTracking and isMenuTracked, and each version check
 * keeps its own checker alive until it reports done.
 */
#include "app/ui/shell/hvx_kit_ui_port.h"

#include <QWidget>

#include <memory>

#include "app/ui/kit/hv_x_embed_hud.h"
#include "app/ui/kit/hv_x_text.h"
#include "app/ui/kit/hv_x_theme.h"
#include "app/ui/kit/hv_x_view_kit.h"
#include "app/ui/update/hvx_upgrader.h"
#include "platform/dispatch/hv_dispatch.h"

std::string HVXKitUIPort::textForKey(const std::string& key, const std::string& chinese_default) {
  return HVXText::textUtf8(key.c_str(), chinese_default);
}

HVJSON HVXKitUIPort::errorMessages() {
  return HVXTheme::errorMessages();
}

std::string HVXKitUIPort::appTitle() {
  return HVXTheme::appTitle().toStdString();
}

std::string HVXKitUIPort::tunnelTitle() {
  return HVXTheme::tunnelTitle().toStdString();
}

void HVXKitUIPort::alertMessageInformative(const std::string& message,
                                           const std::string& informative) {
  // Control calls from its pools; widgets live on the GUI thread only.
  HVDispatch::asyncMain([message, informative] {
    HVXViewKit::alertMessage(QString::fromStdString(message), QString::fromStdString(informative));
  });
}

void HVXKitUIPort::kindlyAlertMessage(const std::string& text) {
  HVXViewKit::kindlyAlertMessage(QString::fromStdString(text));
}

void HVXKitUIPort::showHUDInWindow(Window window, const std::string& text) {
  // The overlay call may give no overlay, and then the text is dropped.
  HVXEmbedHUD* hud = HVXEmbedHUD::showHUDInWindow(static_cast<QWidget*>(window), nullptr);
  if (hud != nullptr) hud->setMessageText(QString::fromStdString(text));
}

void HVXKitUIPort::hideHUDInWindow(Window window) {
  HVXEmbedHUD::hideHUDInWindow(static_cast<QWidget*>(window));
}

void HVXKitUIPort::openURLScheme(const std::string& url, const std::optional<std::string>& scheme) {
  // An absent scheme is passed on as an empty string.
  HVXViewKit::openURL(QString::fromStdString(url),
                      scheme ? QString::fromStdString(*scheme) : QString());
}

// Counts open menus, so isMenuTracked stays true until every open has been matched by a close. A
// close at zero is ignored, so the count never goes negative.
void HVXKitUIPort::menuTracking(bool open) {
  if (open) {
    tracked_.fetch_add(1);
  } else if (tracked_.load() > 0) {
    tracked_.fetch_sub(1);
  }
}

void HVXKitUIPort::checkFromGatewayWithUpdateInfo(const HVJSON& info) {
  HVXUpgrader::create()->checkFromGatewayWithUpdateInfo(info, nullptr);
}

void HVXKitUIPort::checkVersion(const std::string& host, int64_t port, CheckVersionBlock block) {
  auto upgrader = HVXUpgrader::create();
  upgrader->vpnHost = host;
  upgrader->vpnPort = port;
  // The checker lives until its block has run the last time, then lets go of itself.
  auto keep = std::make_shared<std::shared_ptr<HVXUpgrader>>(upgrader);
  upgrader->checkVersion([keep, block](bool done, HVXUpgrader::Info info) {
    // A check without info hands the block an empty JSON value, and the block may run several
    // times before done.
    if (block) block(done, info ? *info : HVJSON());
    if (done) keep->reset();
  });
}
