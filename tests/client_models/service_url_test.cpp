// Launch URLs: every form parsed back with python3's urllib.parse, the path that is a URL of its
// own, and bookmarks.
#include <gtest/gtest.h>

#include <sstream>

#include "client/kits/hv_base64_kit.h"
#include "client/models/hv_service_info.h"
#include "tests/client_models/model_fixtures.h"

namespace {

// What urllib.parse reads in each URL, in order.
std::vector<HVJSON> ParseUrls(const std::vector<std::string>& urls) {
  // Each URL goes on its own line of the script's standard input, so one python3 run checks the
  // whole table and its output lines match the URLs by position.
  std::string input;
  for (const std::string& u : urls) input += u + "\n";
  std::string out;
  // A nonzero exit status is recorded as a failure, but the function goes on. Stderr is inherited,
  // so the script's own errors appear in the test log.
  EXPECT_EQ(
      hvtest::Run({"python3", std::string(HV_SOURCE_DIR) + "/tests/client_models/url_oracle.py"},
                  &out, hvtest::Stderr::kInherit, input),
      0);
  std::vector<HVJSON> parsed;
  std::istringstream lines(out);
  // Every output line is one JSON object, read back with hvmodels::Parse.
  for (std::string line; std::getline(lines, line);) parsed.push_back(hvmodels::Parse(line));
  EXPECT_EQ(parsed.size(), urls.size());
  // After any count mismatch is recorded, resize pads with default (null) values or drops extra
  // lines, so callers can index parsed[i] for every URL without leaving the vector.
  parsed.resize(urls.size());
  return parsed;
}

HVServiceInfo WebService(int64_t type, const std::string& host, int64_t port,
                         std::optional<std::string> path) {
  // The broker reply always carries id 42, which the QR form later shows as ser=42. The host is
  // spliced into the JSON text unescaped, so it must hold no quote.
  HVServiceInfo service;
  service.initWithBrokerRsp(hvmodels::Parse(R"({"id": 42, "type": )" + std::to_string(type) +
                                            R"(, "hostname": ")" + host + R"(", "port_start": )" +
                                            std::to_string(port) + "}"));
  // The path is set on the object after parsing rather than through the reply, so a null optional
  // means no path at all.
  service.path = std::move(path);
  return service;
}

TEST(ServiceUrlTest, PlainUrlsParseBackToTheirParts) {
  struct Want {
    std::string url, scheme, host, path;
    HVJSON port;
  };
  std::vector<Want> wants;
  // Two types × 5 ports × 3 hosts × 2 paths give 60 URLs, all checked in one oracle run.
  for (int64_t type : {1, 2}) {
    for (int64_t port : {0, 1, 80, 443, 8080}) {
      for (const std::string host : {"10.0.0.5", "fd00::5", "Intra.Corp"}) {
        for (const std::optional<std::string>& path :
             {std::optional<std::string>(), std::optional<std::string>("/a b/c?x=1")}) {
          HVServiceInfo service = WebService(type, host, port, path);
          service.buildURL();
          ASSERT_TRUE(service.url());
          // Type 1 is http with default 80 and type 2 is https with default 443. A port is
          // expected only above 1 and not the default, so type 1 with 443 shows ":443", while
          // ports 0 and 1 never appear.
          const bool shown = port > 1 && port != (type == 1 ? 80 : 443);
          // The oracle lowercases "Intra.Corp" and returns the IPv6 host without brackets. The
          // path "/a b/c?x=1" must come back as "/a%20b/c", with its space escaped and "?x=1"
          // split off as the query.
          wants.push_back({*service.url(), type == 1 ? "http" : "https",
                           host == "Intra.Corp" ? "intra.corp" : host, path ? "/a%20b/c" : "",
                           shown ? HVJSON(port) : HVJSON()});
        }
      }
    }
  }
  std::vector<std::string> urls;
  for (const Want& w : wants) urls.push_back(w.url);
  const std::vector<HVJSON> parsed = ParseUrls(urls);
  for (size_t i = 0; i < wants.size(); ++i) {
    EXPECT_EQ(hv_json_get_str(parsed[i], "scheme"), wants[i].scheme) << wants[i].url;
    EXPECT_EQ(hv_json_get_str(parsed[i], "host"), wants[i].host) << wants[i].url;
    // A port that is not shown parses back as null, matching the default HVJSON in the table.
    EXPECT_EQ(parsed[i]["port"], wants[i].port) << wants[i].url;
    EXPECT_EQ(hv_json_get_str(parsed[i], "path"), wants[i].path) << wants[i].url;
  }
}

TEST(ServiceUrlTest, SignOnFormsParseBackWithTheirValuesUnescaped) {
  // Credentials whose Base64 holds '+', '/' and '='.
  const std::string domain = "dom>?";
  const std::string user = "user>>";
  const std::string password = "pa?\?>";
  struct Want {
    std::string url, host, path;
    HVJSON port;
    std::vector<std::pair<std::string, std::string>> query;
  };
  std::vector<Want> wants;
  // Two sign-on types × 3 gateway ports × 3 gateway hosts give 18 URLs.
  for (int64_t sso : {4, 6}) {
    for (int64_t gateway_port : {0, 443, 8443}) {
      for (const std::string host : {"10.1.1.1", "fd00::1", "gw.corp"}) {
        // The service itself is http on intra.corp:80 under /app, yet none of that is expected in
        // the launch URL: it goes to the gateway host over https with a fixed script path.
        HVServiceInfo service = WebService(1, "intra.corp", 80, "/app");
        service.sso_type = sso;
        service.setExtraValueForKey("17", "sso_id");
        service.setExtraValueForKey(domain, "sso_domain");
        service.setExtraValueForKey(user, "sso_username");
        service.setExtraValueForKey(password, "sso_password");
        // The ticket holds '+', '/' and '=', which have meaning inside a query, so the expected
        // raw value only comes back if the builder escapes them.
        service.buildURLWithVPNHostPortTicketVpnToken(host, gateway_port, "tkt+/=", "token");
        ASSERT_TRUE(service.url());
        // Port 0 and the https default 443 both leave the port out; only 8443 is expected.
        Want w{*service.url(),
               host,
               sso == 4 ? "/safe_submit.php" : "/qrportal.php",
               gateway_port == 8443 ? HVJSON(8443) : HVJSON(),
               {}};
        if (sso == 4) {
          // Domain, user and password are expected as the raw Base64 of each value, since the
          // oracle unescapes the query before the comparison.
          w.query = {{"id", "17"},
                     {"domain", HVBase64Kit::encodeString(domain)},
                     {"user", HVBase64Kit::encodeString(user)},
                     {"pass", HVBase64Kit::encodeString(password)},
                     {"ticket", "tkt+/="}};
        } else {
          // ser is the service id 42 from WebService, and sso is the "sso_id" extra 17.
          w.query = {{"t", "tkt+/="}, {"ser", "42"}, {"sso", "17"}};
        }
        wants.push_back(std::move(w));
      }
    }
  }
  // Guards the table itself: if the password's Base64 held neither '+' nor '/', the escaping
  // checks would prove nothing.
  ASSERT_NE(HVBase64Kit::encodeString(password).find_first_of("+/"), std::string::npos);
  std::vector<std::string> urls;
  for (const Want& w : wants) urls.push_back(w.url);
  const std::vector<HVJSON> parsed = ParseUrls(urls);
  for (size_t i = 0; i < wants.size(); ++i) {
    const Want& w = wants[i];
    EXPECT_EQ(hv_json_get_str(parsed[i], "scheme"), "https") << w.url;
    EXPECT_EQ(hv_json_get_str(parsed[i], "host"), w.host) << w.url;
    EXPECT_EQ(parsed[i]["port"], w.port) << w.url;
    EXPECT_EQ(hv_json_get_str(parsed[i], "path"), w.path) << w.url;
    HVJSON query = HVJSON::array();
    // Pairs are compared as an ordered JSON array, so both the order of the query members and any
    // duplicates count.
    for (const auto& [k, v] : w.query) query.push_back({k, v});
    EXPECT_EQ(parsed[i]["query"], query) << w.url;
  }
}

TEST(ServiceUrlTest, SignOnIdDefaultsToZero) {
  // No "sso_id" extra is set, so both forms show 0, and the absent credentials give an empty
  // domain, user and pass. Port 443 is dropped and 8443 is kept.
  HVServiceInfo form = WebService(2, "intra.corp", 443, std::nullopt);
  form.sso_type = 4;
  form.buildURLWithVPNHostPortTicketVpnToken("gw.corp", 443, "T", "K");
  EXPECT_EQ(form.url(), "https://gw.corp/safe_submit.php?id=0&domain=&user=&pass=&ticket=T");
  HVServiceInfo qr = WebService(2, "intra.corp", 443, std::nullopt);
  qr.sso_type = 6;
  qr.buildURLWithVPNHostPortTicketVpnToken("gw.corp", 8443, "T", "K");
  EXPECT_EQ(qr.url(), "https://gw.corp:8443/qrportal.php?t=T&ser=42&sso=0");
}

TEST(ServiceUrlTest, WhoGetsALaunchUrl) {
  // In this table only type 1 or 2 with access 0 and not hidden keeps a URL, and sign-on types 0,
  // 7 and 8 get the same URL from both builders. The other rows get "" from buildURL and no URL at
  // all from the launch builder.
  struct Case {
    int64_t type, access, hidden, sso;
    std::optional<std::string> plain;     // buildURL
    std::optional<std::string> launched;  // buildURLWithVPNHost...
  } cases[] = {
      {1, 0, 0, 0, "http://intra.corp:8080/p", "http://intra.corp:8080/p"},
      {2, 0, 0, 7, "https://intra.corp:8080/p", "https://intra.corp:8080/p"},
      {2, 0, 0, 8, "https://intra.corp:8080/p", "https://intra.corp:8080/p"},
      {1, 0, 1, 6, "", std::nullopt},
      {1, 2, 0, 4, "", std::nullopt},
      {3, 0, 0, 0, "", std::nullopt},
      {0, 1, 0, 0, "", std::nullopt},
  };
  for (const Case& c : cases) {
    HVServiceInfo service;
    service.initWithBrokerRsp(
        hvmodels::Parse(R"({"hostname": "intra.corp", "port_start": 8080, "path": "/p", "type": )" +
                        std::to_string(c.type) + R"(, "access": )" + std::to_string(c.access) +
                        R"(, "hidden": )" + std::to_string(c.hidden) + "}"));
    service.sso_type = c.sso;
    service.buildURL();
    EXPECT_EQ(service.url(), c.plain) << c.type << "/" << c.access << "/" << c.hidden;
    // This is called on the same object right after buildURL, so the last four rows show the
    // launch builder replacing the "" with no URL rather than keeping it.
    service.buildURLWithVPNHostPortTicketVpnToken("gw.corp", 443, "T", "K");
    EXPECT_EQ(service.url(), c.launched) << c.type << "/" << c.access << "/" << c.hidden;
  }
}

TEST(ServiceUrlTest, APathThatIsAUrlIsTakenOnlyForWebSchemes) {
  struct Case {
    const char* path;
    const char* url;
  } cases[] = {
      {"https://other.corp/x y", "https://other.corp/x%20y"},
      {"HTTP://other.corp:81/", "HTTP://other.corp:81/"},
      {"ftp://files.corp/a", "ftp://files.corp/a"},
      {"http://already%20escaped/", "http://already%20escaped/"},
      // The path comes from the gateway: other schemes are never the URL.
      {"file:///etc/passwd", "http://intra.corp:8080file:///etc/passwd"},
      {"javascript://x", "http://intra.corp:8080javascript://x"},
      {"http://", "http://intra.corp:8080http://"},
      {"://x", "http://intra.corp:8080://x"},
      {"/plain", "http://intra.corp:8080/plain"},
  };
  for (const Case& c : cases) {
    HVServiceInfo service = WebService(1, "intra.corp", 8080, std::string(c.path));
    service.buildURL();
    EXPECT_EQ(service.url(), c.url) << c.path;
  }
}

TEST(ServiceUrlTest, Bookmarks) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> want;
    int64_t type;
  } cases[] = {
      {"wiki.corp/start", "http://wiki.corp/start", 1},
      {"ftp://files.corp", "ftp://files.corp", 3},
      {"https://portal.corp", "https://portal.corp", 2},
      {"ftpserver.corp", "http://ftpserver.corp", 1},
      {"FTP://files.corp", "FTP://files.corp", 1},  // prefixes are case-sensitive
      {"ssh://host", "ssh://host", 1},
      {"", "", 0},
      {std::nullopt, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const auto mark = HVServiceInfo::bookmarkWithIdTitleUrl(9, "Mark", c.url);
    EXPECT_EQ(mark->url(), c.want) << c.url.value_or("(none)");
    EXPECT_EQ(mark->type, c.type) << c.url.value_or("(none)");
    EXPECT_EQ(mark->svcid, 9);
    EXPECT_EQ(mark->name, "Mark");
    // A bookmark carries no extras, whatever its URL.
    EXPECT_TRUE(mark->extraData().empty());
  }
  // The id arrives as the string "4" and is still read as 4. With no name or url, the bookmark
  // holds empty strings rather than absent values, and type 0.
  const auto read = HVServiceInfo::bookmarkFromBrokerRsp(hvmodels::Parse(R"({"id": "4"})"));
  EXPECT_EQ(read->svcid, 4);
  EXPECT_EQ(read->name, "");
  EXPECT_EQ(read->url(), "");
  EXPECT_EQ(read->type, 0);
}

}  // namespace
