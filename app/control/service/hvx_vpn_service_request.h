#pragma once
// Reading a request of the local VPN-service API: the login parameters with their fall-backs,
// and whether the page behind the request may log the user in or out. Pure functions of the
// request's texts, so that the fuzzer and the tables can drive them without a server.

#include <event2/keyvalq_struct.h>

#include <string>
#include <string_view>
#include <vector>

// Setting (HVSettings, a list): further page origins or host names that may log in and out.
inline constexpr const char* kHVXSettingVPNServiceAllowedOrigins = "vpnservice_allowed_origins";

// The five texts a login request hands to the application, by the notification's key names.
struct HVXVPNServiceLogin {
  std::string host;
  std::string port;
  std::string auth;
  std::string user;
  std::string pass;
};

// The value of the first name present in the query (names without regard to case, the first
// occurrence of a name), else fallback.
std::string hvx_vpnservice_param(const evkeyvalq* query, const std::vector<const char*>& names,
                                 const char* fallback);
// The login values ("vpn_host", else "host", and so on; port "443" when absent). False when a
// value is not UTF-8 after decoding: such a request is refused, not passed on.
bool hvx_vpnservice_login_params(const evkeyvalq* query, HVXVPNServiceLogin* out);

// The scheme, lower-cased host (IPv6 without brackets) and origin ("scheme://host[:port]", no
// user part) of an http or https URL. False for anything else.
bool hvx_vpnservice_url_origin(std::string_view url, std::string* host, std::string* origin);
// A host name or address of this machine: localhost, 127.0.0.0/8, ::1.
bool hvx_vpnservice_loopback_host(std::string_view host);
// A "host", "host:port" or origin entry of a trusted list as a lower-cased host; "" when none.
std::string hvx_vpnservice_entry_host(std::string_view entry);

// What a request says about the page that sent it.
struct HVXVPNServiceCaller {
  bool allowed = false;  // loopback, a trusted host, or no page at all
  std::string origin;    // the page's origin as the request gave it, fit for the log
};

// Decides from the request's Host, Origin, Referer and Sec-Fetch-Site headers (null: absent).
// The Host must name this machine as the server is bound (127.0.0.1 or localhost), so that a
// rebound name cannot reach it. The page is the Origin, else the Referer's origin; with neither,
// only a request no page made (Sec-Fetch-Site absent or "none") counts as local. "null" and
// origins that are neither loopback nor in trusted (hosts, compared without regard to case) are
// not allowed.
HVXVPNServiceCaller hvx_vpnservice_caller(const char* host_header, const char* origin,
                                          const char* referer, const char* fetch_site,
                                          const std::vector<std::string>& trusted);
