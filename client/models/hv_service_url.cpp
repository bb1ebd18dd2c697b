// Launch URLs of services: the plain URL from the service's own fields and the gateway's two
// single sign-on pages.
#include <algorithm>

#include "client/kits/hv_base64_kit.h"
#include "client/kits/hv_string_kit.h"
#include "client/models/hv_model_text.h"
#include "client/models/hv_service_info.h"

namespace {

// Characters a URL may hold once escaped (RFC 3986 unreserved and reserved, and '%').
bool UrlCharacter(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// A path taken as the whole URL must be one the client can load: http, https or ftp with
// something after "://". The path comes from the gateway, so file: and other schemes never
// pass.
bool LoadableUrl(const std::string& text) {
  const size_t sep = text.find("://");
  if (sep == std::string::npos || sep + 3 >= text.size()) return false;
  const std::string scheme = text.substr(0, sep);
  if (!hv_model_equals_ignoring_case(scheme, "http") &&
      !hv_model_equals_ignoring_case(scheme, "https") &&
      !hv_model_equals_ignoring_case(scheme, "ftp")) {
    return false;
  }
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return UrlCharacter(static_cast<unsigned char>(c)); });
}

std::string Base64(const std::optional<std::string>& text) {
  return HVBase64Kit::encodeString(text);
}

}  // namespace

void HVServiceInfo::buildURL() {
  const std::optional<std::string> escaped = HVStringKit::escapeUrlPath(path);
  if (escaped && LoadableUrl(*escaped)) {
    url_ = escaped;
    return;
  }
  std::string text;
  if (!hidden && (type == 1 || type == 2)) {
    text = type == 1 ? "http://" : "https://";
    text += hv_model_url_host(hostname.value_or(""));
    const int64_t default_port = type == 1 ? 80 : 443;
    if (port > 1 && port != default_port) {
      text += ':';
      text += std::to_string(port);
    }
    text += escaped.value_or("");
  }
  url_ = text;
}

void HVServiceInfo::buildURLWithVPNHostPortTicketVpnToken(const std::string& host, int64_t vpn_port,
                                                          const std::string& ticket,
                                                          const std::string& /*token*/) {
  if (hidden || (type != 1 && type != 2)) {
    url_.reset();
    return;
  }
  const std::string host_text = hv_model_url_host(host);
  const std::string port_text =
      vpn_port == 0 || vpn_port == 443 ? "" : ":" + std::to_string(vpn_port);
  const std::string sso_id = extraForKey("sso_id").value_or("0");
  // The gateway's pages take the values as they stand: nothing is escaped further, and the
  // Base64 texts keep their '+', '/' and '='.
  if (sso_type == 6) {
    url_ = "https://" + host_text + port_text + "/qrportal.php?t=" + ticket +
           "&ser=" + std::to_string(svcid) + "&sso=" + sso_id;
  } else if (sso_type == 4) {
    url_ = "https://" + host_text + port_text + "/safe_submit.php?id=" + sso_id +
           "&domain=" + Base64(extraForKey("sso_domain")) +
           "&user=" + Base64(extraForKey("sso_username")) +
           "&pass=" + Base64(extraForKey("sso_password")) + "&ticket=" + ticket;
  } else {
    buildURL();
  }
}
