// Opening services: by their own URL, through the gateway's web sign-on URL or its portal
// sign-on ticket, and the one automatic launch after a login steered by the jump policy.
#include <algorithm>
#include <cctype>
#include <optional>

#include "app/control/session/model/hvx_session_model.h"
#include "client/broker/gateway/hv_sac_broker.h"
#include "client/kits/hv_app_log.h"
#include "client/kits/hv_dictionary_kit.h"
#include "client/kits/hv_string_kit.h"

namespace {

// The first "%@" of format replaced by text.
std::string Fill(std::string format, const std::string& text) {
  const size_t at = format.find("%@");
  if (at != std::string::npos) format.replace(at, 2, text);
  return format;
}

std::string Fail1Text() {
  return HVXText("LAUNCH_S_FAIL1", "网络故障，请检查网络信息\n您也可尝试重新登录");
}

std::string Fail2Text(const std::string& what) {
  return Fill(HVXText("LAUNCH_S_FAIL2", "无法直接打开服务 %@"), what);
}

bool UrlCharacter(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  const std::string_view other(b);
  return a.size() == other.size() &&
         std::equal(a.begin(), a.end(), other.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == y;
         });
}

bool HexDigit(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// A URL the gateway hands us opens only when a browser would load it as a page: http, https or
// ftp with something after "://". file:, javascript: and the desktop's own schemes never reach
// the opener. What is not a URL character (a space, "|", braces, quotes, the UTF-8 bytes of a
// Chinese user name in a sign-on query) is percent-encoded, and so is a "%" that starts no
// escape, as a browser's address bar does; none when the URL is refused.
std::optional<std::string> GatewayUrlToOpen(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos || sep + 3 >= url.size()) return std::nullopt;
  const std::string scheme = url.substr(0, sep);
  if (!EqualsIgnoringCase(scheme, "http") && !EqualsIgnoringCase(scheme, "https") &&
      !EqualsIgnoringCase(scheme, "ftp")) {
    return std::nullopt;
  }
  return HVStringKit::percentEncode(url, [](const std::string& text, size_t i) {
    if (text[i] != '%') return UrlCharacter(static_cast<unsigned char>(text[i]));
    return i + 2 < text.size() && HexDigit(text[i + 1]) && HexDigit(text[i + 2]);
  });
}

void Open(const std::string& url) {
  HVXUIPort::shared()->openURLScheme(url, std::nullopt);
}

// Opens a gateway-supplied URL; a refused one is logged by its length only (sign-on URLs carry
// tickets) and reported under the service's name.
void OpenFromGateway(const std::string& url, const std::string& name) {
  if (const std::optional<std::string> open = GatewayUrlToOpen(url)) {
    Open(*open);
    return;
  }
  HVLog(2, "[info][vpncli][HVXSessionModel launch] refused a gateway URL of %zu bytes", url.size());
  HVXUIPort::shared()->kindlyAlertMessage(Fail2Text(name));
}

std::string UrlOfReply(const HVBrokerRsp& rsp) {
  const auto* text = rsp.dataAs<std::string>();
  return text != nullptr ? *text : std::string();
}

size_t Utf8Length(const std::string& text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

void HVXSessionModel::launchServiceAtWindow(const std::shared_ptr<HVServiceInfo>& service,
                                            Window window) {
  auto port = HVXUIPort::shared();
  if (service == nullptr || service->url().value_or("").empty()) {
    port->kindlyAlertMessage(Fail2Text(service != nullptr ? service->name.value_or("") : ""));
    return;
  }
  auto session = sharedSession();
  if (service->access == 1 && (session->state() & kHVXSessionTunnel) == 0) {
    port->kindlyAlertMessage(Fail1Text());
    return;
  }
  if (service->sso_type == 8) {
    port->showHUDInWindow(window, HVXText("LAUNCH_S_START", "正在启动服务"));
    const std::string host = session->vpn_host();
    const std::shared_ptr<HVUserData> data = session->userdata();
    HVSACBroker::getWebSSOURLHostPortSniTicketUsernamePasswordSvcidCompletion(
        host, session->vpn_port(), host, data->ticket, session->vpn_user(), session->vpn_pass(),
        service->svcid, [window, name = service->name.value_or("")](const HVBrokerRsp& rsp) {
          auto ui = HVXUIPort::shared();
          ui->hideHUDInWindow(window);
          if (rsp.errcode() != 0) {
            ui->kindlyAlertMessage(Fail2Text(rsp.errmsg().value_or("")));
            return;
          }
          OpenFromGateway(UrlOfReply(rsp), name);
        });
    return;
  }
  if (service->sso_type == 7) {
    launchSSOServiceAtWindow(service, window);
    return;
  }
  Open(*service->url());
}

void HVXSessionModel::launchSSOServiceAtWindow(const std::shared_ptr<HVServiceInfo>& service,
                                               Window window) {
  if (service == nullptr) return;
  auto port = HVXUIPort::shared();
  port->showHUDInWindow(window, HVXText("LAUNCH_S_START", "正在启动服务"));
  auto session = sharedSession();
  std::string username = service->extraForKey("sso_username").value_or("");
  std::string password = service->extraForKey("sso_password").value_or("");
  if (username.empty() || password.empty()) {
    username = session->vpn_user();
    password = session->vpn_pass();
  }
  const std::string host = session->vpn_host();
  HVSACBroker::getSSO4APortalWithHostPortSniTicketUsernamePasswordCompletion(
      host, session->vpn_port(), host, session->userdata()->ticket, username, password,
      [window, service](const HVBrokerRsp& rsp) {
        auto ui = HVXUIPort::shared();
        ui->hideHUDInWindow(window);
        if (rsp.errcode() != 0) {
          ui->kindlyAlertMessage(Fail2Text(rsp.errmsg().value_or("")));
          return;
        }
        const std::string url = UrlOfReply(rsp);
        // An answer without a URL leaves the service's own address.
        if (url.empty()) {
          Open(service->url().value_or(""));
          return;
        }
        OpenFromGateway(url, service->name.value_or(""));
      });
}

void HVXSessionModel::startLaunchFirstSSOServiceAtWindow(Window window) {
  const std::shared_ptr<HVUserData> data = sharedSession()->userdata();
  for (const auto& service : data->services) {
    if (service == nullptr) continue;
    if (service->sso_type == 7) {
      launchSSOServiceAtWindow(service, window);
      return;
    }
    if (tryOpenJumpPolicyWhenFirstLauchServiceJumpPolicy(service, data->jumppolicy)) return;
  }
}

bool HVXSessionModel::tryOpenJumpPolicyWhenFirstLauchServiceJumpPolicy(
    const std::shared_ptr<HVServiceInfo>& service, const HVJSON& policy) {
  if (!policy.is_object() || hv_json_find(policy, "type") == nullptr) return false;
  const int64_t type = HVDictionaryKit::dictionaryIntegerForKey(policy, "type");
  if (type == 2) {
    const std::string url = HVDictionaryKit::dictionaryStringForKey(policy, "url").value_or("");
    if (Utf8Length(url) <= 4) return false;
    const std::optional<std::string> open = GatewayUrlToOpen(url);
    if (!open) {
      HVLog(2, "[info][vpncli][HVXSessionModel jumpPolicy] refused a URL of %zu bytes", url.size());
      return false;
    }
    Open(*open);
    return true;
  }
  if (type == 1 && service != nullptr && hv_json_find(policy, "sid") != nullptr &&
      HVDictionaryKit::dictionaryIntegerForKey(policy, "sid") == service->svcid) {
    Open(service->url().value_or(""));
    return true;
  }
  return false;
}
