// Reading the local VPN-service API's requests: which pages may log the user in and out, and
// the login parameters with their fall-backs.
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/control/service/hvx_vpn_service_request.h"

namespace {

// A decoded query as the HTTP stack hands it to the service.
class Query {
 public:
  // The tail-queue head is set up by hand as an empty list, with tqh_first null and tqh_last
  // pointing back at tqh_first, so evhttp_parse_query_str has a valid list to append its decoded
  // pairs to. ok_ is true only when the parse returns 0.
  explicit Query(const char* text) {
    list_.tqh_first = nullptr;
    list_.tqh_last = &list_.tqh_first;
    ok_ = evhttp_parse_query_str(text, &list_) == 0;
  }
  // Frees every key/value pair the parse appended. A pointer returned by get() is valid only while
  // this Query lives.
  ~Query() { evhttp_clear_headers(&list_); }
  const evkeyvalq* get() const { return &list_; }
  bool ok() const { return ok_; }

 private:
  evkeyvalq list_;
  bool ok_ = false;
};

// The trusted list uses three forms on purpose: a bare host in mixed case, a full URL with a port
// and a path, and host:port. Each case gives the Host, Origin, Referer and Sec-Fetch-Site headers,
// where null means the header is absent.
TEST(VPNServiceCaller, OnlyLoopbackTrustedAndPagelessRequestsMayActForTheUser) {
  const std::vector<std::string> trusted = {"Portal.Example.com", "https://sso.example.org:8443/x",
                                            "gw.example.net:443"};
  struct Case {
    const char* what;
    const char* host;
    const char* origin;
    const char* referer;
    const char* fetch_site;
    bool allowed;
  } cases[] = {
      {"curl: no page at all", "127.0.0.1:36000", nullptr, nullptr, nullptr, true},
      {"typed into the address bar", "localhost:36001", nullptr, nullptr, "none", true},
      {"page that hid its referrer", "127.0.0.1:36000", nullptr, nullptr, "cross-site", false},
      {"same-site without origin", "127.0.0.1:36000", nullptr, nullptr, "same-site", false},
      {"loopback page", "127.0.0.1:36000", "http://127.0.0.1:8080", nullptr, "same-site", true},
      {"other loopback address", "127.0.0.1:36000", "http://127.9.9.9", nullptr, nullptr, true},
      {"localhost page", "127.0.0.1:36000", "http://LOCALHOST:3000", nullptr, nullptr, true},
      {"IPv6 loopback page", "127.0.0.1:36000", "http://[::1]:8000", nullptr, nullptr, true},
      {"history gateway, any case and port", "127.0.0.1:36000", "https://portal.example.COM:4443",
       nullptr, "cross-site", true},
      {"setting given as an origin", "127.0.0.1:36000", "https://sso.example.org", nullptr, nullptr,
       true},
      {"setting given as host:port", "127.0.0.1:36000", "http://gw.example.net", nullptr, nullptr,
       true},
      {"foreign origin", "127.0.0.1:36000", "https://evil.example", nullptr, "cross-site", false},
      {"suffix of a trusted host", "127.0.0.1:36000", "https://xportal.example.com", nullptr,
       nullptr, false},
      {"trusted host as a subdomain of another", "127.0.0.1:36000",
       "https://portal.example.com.evil.example", nullptr, nullptr, false},
      {"opaque origin", "127.0.0.1:36000", "null", nullptr, nullptr, false},
      {"opaque origin with a trusted referer", "127.0.0.1:36000", "null",
       "https://portal.example.com/", nullptr, false},
      {"origin wins over referer", "127.0.0.1:36000", "https://evil.example", "http://127.0.0.1/",
       nullptr, false},
      {"referer of a trusted page", "127.0.0.1:36000", nullptr,
       "https://portal.example.com/login?next=1", "cross-site", true},
      {"referer with a user part", "127.0.0.1:36000", nullptr,
       "https://portal.example.com@evil.example/", nullptr, false},
      {"referer of a foreign page", "127.0.0.1:36000", nullptr, "https://evil.example/a", nullptr,
       false},
      {"file page", "127.0.0.1:36000", nullptr, "file:///tmp/a.html", nullptr, false},
      {"extension origin", "127.0.0.1:36000", "chrome-extension://portal.example.com", nullptr,
       nullptr, false},
      {"rebound name in Host", "evil.example:36000", nullptr, nullptr, nullptr, false},
      {"rebound name with a loopback page", "evil.example", "http://127.0.0.1", nullptr, nullptr,
       false},
      {"no Host", nullptr, nullptr, nullptr, nullptr, false},
      {"Host with a bad port", "127.0.0.1:x", nullptr, nullptr, nullptr, false},
      {"Host of another loopback address", "127.0.0.2:36000", nullptr, nullptr, nullptr, false},
  };
  // Every case also checks that the caller's origin is non-empty, so a log line names some caller
  // even when neither Origin nor Referer was sent.
  for (const Case& c : cases) {
    const HVXVPNServiceCaller caller =
        hvx_vpnservice_caller(c.host, c.origin, c.referer, c.fetch_site, trusted);
    EXPECT_EQ(caller.allowed, c.allowed) << c.what;
    EXPECT_FALSE(caller.origin.empty()) << c.what;
  }
}

TEST(VPNServiceCaller, TheLoggedOriginKeepsNeitherPathNorControlBytes) {
  const HVXVPNServiceCaller by_referer = hvx_vpnservice_caller(
      "127.0.0.1", nullptr, "https://evil.example/steal?vpn_pass=secret", nullptr, {});
  EXPECT_EQ(by_referer.origin, "https://evil.example");
  const HVXVPNServiceCaller odd =
      hvx_vpnservice_caller("127.0.0.1", "x\r\n\x01y", nullptr, nullptr, {});
  EXPECT_EQ(odd.origin, "x???y");
  // A referer with a non-HTTP scheme must not pass its path into the origin either.
  const HVXVPNServiceCaller odd_referer =
      hvx_vpnservice_caller("127.0.0.1", nullptr, "ftp://host/vpn_pass=secret", nullptr, {});
  EXPECT_EQ(odd_referer.origin.find("secret"), std::string::npos) << odd_referer.origin;
}

// The scheme and host are lowercased, the user part is dropped, and the port is kept, while path,
// query and fragment are not. An IPv6 host comes back without brackets, but its origin keeps them.
// A backslash ends the host, so "host\\@evil" gives "host". An unsupported scheme, a missing
// scheme, an empty host, a port out of range, an unclosed bracket or a space all fail. The outputs
// are checked only on success.
TEST(VPNServiceCaller, UrlOriginsAndTrustedEntries) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    const char* origin;
  } cases[] = {
      {"HTTPS://User:pw@Portal.Example:8443/a?b#c", true, "portal.example",
       "https://portal.example:8443"},
      {"http://[::1]:80/", true, "::1", "http://[::1]:80"},
      {"http://host\\@evil/", true, "host", "http://host"},
      {"ftp://portal.example/", false, "", ""},
      {"portal.example", false, "", ""},
      {"http:///path", false, "", ""},
      {"http://host:99999999/", false, "", ""},
      {"http://[::1/", false, "", ""},
      {"http://ho st/", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string host;
    std::string origin;
    EXPECT_EQ(hvx_vpnservice_url_origin(c.url, &host, &origin), c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.url;
      EXPECT_EQ(origin, c.origin) << c.url;
    }
  }
  // A trusted entry may be host:port, a URL or a bracketed IPv6 address, and it is reduced to the
  // lowercase host. A non-HTTP scheme or an empty entry gives "".
  EXPECT_EQ(hvx_vpnservice_entry_host("GW.example:443"), "gw.example");
  EXPECT_EQ(hvx_vpnservice_entry_host("https://SSO.example/x"), "sso.example");
  EXPECT_EQ(hvx_vpnservice_entry_host("[::1]"), "::1");
  EXPECT_EQ(hvx_vpnservice_entry_host("ftp://x"), "");
  EXPECT_EQ(hvx_vpnservice_entry_host(""), "");
}

// Parameter names match in any case. If a vpn_ name is absent, the short name is used
// (vpn_host=a.example beats host=b.example, and port=8443 stands in for vpn_port). The port
// defaults to "443" only when neither name is present; an empty vpn_port stays "". Of duplicates,
// the first wins. Values arrive percent-decoded: a%26b%3Dc becomes a&b=c.
TEST(VPNServiceLoginParams, LongNamesWinThenShortOnesThenDefaults) {
  struct Case {
    const char* query;
    HVXVPNServiceLogin want;
  } cases[] = {
      {"method=login", {"", "443", "", "", ""}},
      {"vpn_host=a.example&host=b.example&port=8443&auth=Local&user=u&pass=p",
       {"a.example", "8443", "Local", "u", "p"}},
      {"HOST=b.example&VPN_PORT=10443&Vpn_User=%E5%BC%A0&vpn_pass=a%26b%3Dc",
       {"b.example", "10443", "", "张", "a&b=c"}},
      {"vpn_user=first&vpn_user=second&vpn_port=", {"", "", "", "first", ""}},
  };
  for (const Case& c : cases) {
    Query q(c.query);
    ASSERT_TRUE(q.ok()) << c.query;
    HVXVPNServiceLogin got;
    ASSERT_TRUE(hvx_vpnservice_login_params(q.get(), &got)) << c.query;
    EXPECT_EQ(got.host, c.want.host) << c.query;
    EXPECT_EQ(got.port, c.want.port) << c.query;
    EXPECT_EQ(got.auth, c.want.auth) << c.query;
    EXPECT_EQ(got.user, c.want.user) << c.query;
    EXPECT_EQ(got.pass, c.want.pass) << c.query;
  }
}

// Each value breaks UTF-8 in its own way: a 0xFF byte, an overlong two-byte form, an encoded
// surrogate, a sequence cut short at the end, and a 0xF8 lead byte. A single such value makes the
// whole parse fail.
TEST(VPNServiceLoginParams, AValueThatIsNotUtf8IsRefused) {
  for (const char* query :
       {"vpn_user=%FF", "vpn_pass=%C0%AF", "host=%ED%A0%80", "auth=a%E5%BC", "vpn_port=4%F8"}) {
    Query q(query);
    ASSERT_TRUE(q.ok()) << query;
    HVXVPNServiceLogin got;
    EXPECT_FALSE(hvx_vpnservice_login_params(q.get(), &got)) << query;
  }
}

}  // namespace
