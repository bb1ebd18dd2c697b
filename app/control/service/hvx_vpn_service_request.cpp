/*
 * Parses the request texts of the local VPN-service API into login values and an allow-or-refuse
 * decision about the calling page. hvx_vpnservice_caller checks the Host header with
 * SplitHostPort, takes the page's URL from Origin or Referer, reduces it with
 * hvx_vpnservice_url_origin, and matches the host against loopback addresses or against entries
 * reduced by hvx_vpnservice_entry_host. Every text that may end up in the log passes through
 * ForLog. The functions keep no state between calls.
 */
#include "app/control/service/hvx_vpn_service_request.h"

#include <arpa/inet.h>
#include <event2/http.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "client/kits/hv_utf.h"

namespace {

// ASCII-only lower-casing that ignores the locale, so host comparisons give the same result
// everywhere; bytes of 0x80 and above pass unchanged.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// One to five decimal digits, so "host:" (empty port) and "host:123456" are both rejected, while
// "99999" passes without a range check.
bool AllDigits(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// Splits "host", "host:port", "[v6]" or "[v6]:port" into the host (without brackets); false
// when the port part is not a number or the host is empty.
bool SplitHostPort(std::string_view authority, std::string_view* host) {
  // A bracketed form needs a non-empty inside ("[]" gives close == 1 and fails), and after "]"
  // only nothing or ":digits" is allowed; "[::1]:8080" yields "::1".
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !AllDigits(rest.substr(1)))) return false;
    *host = authority.substr(1, close - 1);
    return true;
  }
  // An unbracketed IPv6 address such as "::1" fails here, because the text after the first colon
  // is ":1", which is not all digits.
  const size_t colon = authority.find(':');
  if (colon != std::string_view::npos && !AllDigits(authority.substr(colon + 1))) return false;
  *host = authority.substr(0, colon);
  return !host->empty();
}

// Printable ASCII only and a bounded length: the text comes from any page.
std::string ForLog(std::string_view text) {
  std::string out;
  // Only the first 128 bytes are kept; each byte of a multi-byte UTF-8 character becomes its own
  // '?'.
  for (unsigned char c : text.substr(0, 128))
    out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  return out;
}

bool Trusted(const std::string& host, const std::vector<std::string>& trusted) {
  return std::any_of(trusted.begin(), trusted.end(), [&](const std::string& entry) {
    const std::string wanted = hvx_vpnservice_entry_host(entry);
    return !wanted.empty() && wanted == host;
  });
}

}  // namespace

// Names are tried in the given order, so "vpn_host" wins over "host" when both are present; a null
// fallback yields "".
std::string hvx_vpnservice_param(const evkeyvalq* query, const std::vector<const char*>& names,
                                 const char* fallback) {
  for (const char* name : names) {
    // evhttp_find_header takes a non-const queue, hence the cast; the queue is only read.
    const char* v = evhttp_find_header(const_cast<evkeyvalq*>(query), name);
    if (v != nullptr) return v;
  }
  return fallback != nullptr ? fallback : "";
}

bool hvx_vpnservice_login_params(const evkeyvalq* query, HVXVPNServiceLogin* out) {
  out->host = hvx_vpnservice_param(query, {"vpn_host", "host"}, "");
  out->port = hvx_vpnservice_param(query, {"vpn_port", "port"}, "443");
  out->auth = hvx_vpnservice_param(query, {"vpn_auth", "auth"}, "");
  out->user = hvx_vpnservice_param(query, {"vpn_user", "user"}, "");
  out->pass = hvx_vpnservice_param(query, {"vpn_pass", "pass"}, "");
  // All five fields are filled before the check, so on a false return out still holds the values
  // read.
  for (const std::string* value : {&out->host, &out->port, &out->auth, &out->user, &out->pass}) {
    if (!hv_utf8_valid(*value)) return false;
  }
  return true;
}

bool hvx_vpnservice_url_origin(std::string_view url, std::string* host, std::string* origin) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = Lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view name;
  if (!SplitHostPort(authority, &name)) return false;
  // Control bytes, space, DEL and non-ASCII bytes in the host make the URL count as no web origin.
  if (std::any_of(name.begin(), name.end(),
                  [](unsigned char c) { return c <= 0x20 || c >= 0x7f; })) {
    return false;
  }
  *host = Lower(name);
  *origin = scheme + "://" + Lower(authority);
  return true;
}

bool hvx_vpnservice_loopback_host(std::string_view host) {
  const std::string name = Lower(host);
  if (name == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, name.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string hvx_vpnservice_entry_host(std::string_view entry) {
  std::string host;
  std::string origin;
  // Entries containing "://" must be http or https URLs; any other entry is read as "host" or
  // "host:port".
  if (entry.find("://") != std::string_view::npos) {
    return hvx_vpnservice_url_origin(entry, &host, &origin) ? host : "";
  }
  std::string_view name;
  return SplitHostPort(entry, &name) ? Lower(name) : "";
}

HVXVPNServiceCaller hvx_vpnservice_caller(const char* host_header, const char* origin,
                                          const char* referer, const char* fetch_site,
                                          const std::vector<std::string>& trusted) {
  HVXVPNServiceCaller caller;
  std::string_view server;
  if (host_header == nullptr || !SplitHostPort(host_header, &server) ||
      (Lower(server) != "127.0.0.1" && Lower(server) != "localhost")) {
    caller.origin = "host " + ForLog(host_header != nullptr ? host_header : "(none)");
    return caller;
  }
  const char* page = origin != nullptr ? origin : referer;
  if (page == nullptr) {
    // With neither Origin nor Referer, a missing Sec-Fetch-Site or "none" in any case allows the
    // request; any other value, such as "cross-site", refuses it.
    caller.allowed = fetch_site == nullptr || strcasecmp(fetch_site, "none") == 0;
    caller.origin = "(none), fetch site " + ForLog(fetch_site != nullptr ? fetch_site : "(none)");
    return caller;
  }
  std::string page_host;
  std::string page_origin;
  if (!hvx_vpnservice_url_origin(page, &page_host, &page_origin)) {
    // "null" and anything that is no web origin; a referer is cut to its scheme.
    caller.origin = ForLog(origin != nullptr ? origin : std::string_view(page).substr(0, 8));
    return caller;
  }
  caller.origin = ForLog(page_origin);
  // A page origin is allowed when its host is loopback or equals a host from the last argument.
  caller.allowed = hvx_vpnservice_loopback_host(page_host) || Trusted(page_host, trusted);
  return caller;
}
