// fuzz-link: hv_app_control_service
// A request to the local VPN-service API as its routes read it: the Host, Origin, Referer and
// Sec-Fetch-Site headers (each present or not) and the query. Nothing may crash; a caller is
// allowed only with a Host of this machine; accepted login values are UTF-8; the origin kept for
// the log is printable ASCII.
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/control/service/hvx_vpn_service_request.h"
#include "client/kits/hv_utf.h"

namespace {

// Splits the input at newlines into at most five fields.
std::vector<std::string> Fields(const uint8_t* data, size_t size) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n' && out.size() < 5) {
      out.emplace_back();
    } else {
      out.back().push_back(static_cast<char>(data[i]));
    }
  }
  out.resize(5);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned present = data[0];
  const std::vector<std::string> f = Fields(data + 1, size - 1);
  auto header = [&](int i) { return (present >> i) & 1 ? f[i].c_str() : nullptr; };
  const std::vector<std::string> trusted = {"portal.example", "https://sso.example:8443", f[2]};
  const HVXVPNServiceCaller caller =
      hvx_vpnservice_caller(header(0), header(1), header(2), header(3), trusted);
  for (unsigned char c : caller.origin) {
    if (c < 0x20 || c >= 0x7f) abort();
  }
  if (caller.allowed) {
    std::string_view host = header(0) != nullptr ? header(0) : "";
    host = host.substr(0, host.find(':'));
    if (host != "127.0.0.1" && host != "localhost" && host != "LOCALHOST" &&
        hvx_vpnservice_entry_host(host) != "localhost") {
      abort();
    }
  }
  std::string url_host;
  std::string url_origin;
  if (hvx_vpnservice_url_origin(f[1], &url_host, &url_origin) && url_host.empty()) abort();
  (void)hvx_vpnservice_entry_host(f[2]);
  (void)hvx_vpnservice_loopback_host(f[3]);

  evkeyvalq query;
  query.tqh_first = nullptr;
  query.tqh_last = &query.tqh_first;
  if (evhttp_parse_query_str(f[4].c_str(), &query) == 0) {
    (void)hvx_vpnservice_param(&query, {"method"}, "");
    HVXVPNServiceLogin login;
    if (hvx_vpnservice_login_params(&query, &login)) {
      for (const std::string* v :
           {&login.host, &login.port, &login.auth, &login.user, &login.pass}) {
        if (!hv_utf8_valid(*v)) abort();
      }
    }
  }
  evhttp_clear_headers(&query);
  return 0;
}
