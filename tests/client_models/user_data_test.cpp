// User data: the gateway library's "sac_get_userdata" data read into HVUserData (services with
// single sign-on merged, sorted and given launch URLs, exceptions, the policy tree, the token),
// then hand tables for the rules the producer does not reach.
#include <gtest/gtest.h>
#include <unicode/udat.h>

#include <ctime>

#include "client/kits/hv_base64_kit.h"
#include "client/models/hv_user_data.h"
#include "tests/client_models/model_fixtures.h"

namespace {

using hvmodels::Parse;

// A broken-down UTC time with its week day and year day filled in.
std::tm Utc(int year, int month, int day, int hour, int minute, int second) {
  // The fields are set by hand. timegm then turns them into seconds as UTC, and gmtime_r refills
  // the struct, which sets tm_wday and tm_yday and normalizes any out-of-range field.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  const std::time_t secs = timegm(&t);
  gmtime_r(&secs, &t);
  return t;
}

HVLocalTimeSource At(const std::tm& t) {
  // The source returns the same captured time on every call, so the token's vpn_datetime is fixed
  // within each test.
  return [t] { return t; };
}

std::shared_ptr<HVUserData> Build(const HVJSON& dict,
                                  const std::optional<std::string>& password = "Secret-1",
                                  const std::tm& now = Utc(2024, 3, 5, 15, 5, 9)) {
  return HVUserData::userdataWithBrokerRspVpnHostVpnPortPasswordTicket(dict, "gw.corp", 8443,
                                                                       password, "TICKET", At(now));
}

// The token's "vpn_datetime".
std::string TokenTime(const HVUserData& data) {
  // A token that does not decode becomes "", and so gives an empty result.
  const std::string text = HVBase64Kit::decodeString(data.vpn_token).value_or("");
  const size_t at = text.find("&vpn_datetime=");
  // "&vpn_datetime=" is 14 characters, so at + 14 is the first character of the value, which is
  // read to the end of the text.
  return at == std::string::npos ? "" : text.substr(at + 14);
}

// Returns the first service with the id, or nullptr. The tests dereference the result directly, so
// a wrong id crashes rather than failing.
std::shared_ptr<HVServiceInfo> ById(const HVUserData& data, int64_t id) {
  for (const auto& s : data.services) {
    if (s->svcid == id) return s;
  }
  return nullptr;
}

TEST(UserDataTest, UserDataFromTheGatewayLibrary) {
  const HVJSON reply = hvmodels::LoadFixture("userdata.json");
  ASSERT_TRUE(reply.is_object());
  const auto data = Build(reply);

  EXPECT_EQ(data->uid, 1001);
  EXPECT_EQ(data->eid, 7);
  EXPECT_EQ(data->domain, "corp");
  EXPECT_EQ(data->username, "alice");
  EXPECT_TRUE(data->flag_compress);
  EXPECT_FALSE(data->flag_rdpoptimize);
  EXPECT_TRUE(data->flag_block_tlv);
  EXPECT_EQ(data->flag_sslsmx, 4);
  EXPECT_EQ(data->sslsmx_alg_cipher, "RSA-SM4-SHA1");
  EXPECT_EQ(data->expire_days, 30);
  EXPECT_TRUE(data->expire_warning);
  EXPECT_EQ(data->expire_in_days, 12);
  EXPECT_EQ(data->vpn_version, "");
  // Host, port and ticket only build launch URLs; the request facade sets them afterwards.
  EXPECT_EQ(data->vpn_host, "");
  EXPECT_EQ(data->vpn_port, 443);
  EXPECT_EQ(data->ticket, std::nullopt);
  EXPECT_EQ(data->auth_id, 0);

  // Both lists come back through typed extras: extraValueForKey<T> gives a pointer, which is null
  // when the key is absent or holds another type.
  const auto* rules = data->extraValueForKey<HVUserData::SSORuleList>("sso_rules");
  const auto* subs = data->extraValueForKey<HVUserData::SSOSubList>("sso_subs");
  ASSERT_TRUE(rules && subs);
  EXPECT_EQ(rules->size(), 5u);
  ASSERT_EQ(subs->size(), 1u);
  EXPECT_EQ((*rules)[2]->url, "http://intra.corp/login");
  EXPECT_EQ((*subs)[0]->subid, 9);

  // Keys are host names and values are addresses; the name "team wiki" keeps its space.
  EXPECT_EQ(data->iphosts, (std::map<std::string, std::string>{{"intra.corp", "10.2.0.6"},
                                                               {"team wiki", "10.2.0.7"}}));
  ASSERT_EQ(data->sites.size(), 1u);
  EXPECT_EQ(data->sites[0]->svcid, 5);
  EXPECT_EQ(data->sites[0]->name, "HQ");
  ASSERT_EQ(data->groups.size(), 2u);
  EXPECT_EQ(data->groups[0]->siteid, 5);
  EXPECT_EQ(data->groups[1]->name, "Web");

  // Access 1 first, the rest by ascending access, the reply's order among equals.
  std::vector<int64_t> order;
  for (const auto& s : data->services) order.push_back(s->svcid);
  EXPECT_EQ(order, (std::vector<int64_t>{101, 106, 100, 102, 104, 105, 103}));

  // Rule types 3 then 6 for one service: the 6 applies, with the login's own credentials.
  const auto webmail = ById(*data, 100);
  EXPECT_EQ(webmail->sso_type, 6);
  // The password is the one passed to Build, not a value from the reply.
  EXPECT_EQ(webmail->extraData(),
            (std::map<std::string, std::string>{{"sso_id", "2"},
                                                {"sso_domain", "corp"},
                                                {"sso_username", "alice"},
                                                {"sso_password", "Secret-1"}}));
  // ser is the service id 100 and sso is the rule's sso_id 2. The gateway port 8443 is kept
  // because it is not 443.
  EXPECT_EQ(webmail->url(), "https://gw.corp:8443/qrportal.php?t=TICKET&ser=100&sso=2");

  // Source 4 with a sub-account: its credentials, the rule's domain.
  const auto intranet = ById(*data, 102);
  EXPECT_EQ(intranet->sso_type, 4);
  // Each credential is Base64 in this form, so the expected text encodes the same three strings.
  EXPECT_EQ(intranet->url(), "https://gw.corp:8443/safe_submit.php?id=3&domain=" +
                                 HVBase64Kit::encodeString("rule-domain") +
                                 "&user=" + HVBase64Kit::encodeString("sub-user") + "&pass=" +
                                 HVBase64Kit::encodeString("sub-secret") + "&ticket=TICKET");
  // Source 5 without one: the rule's own.
  const auto v6 = ById(*data, 105);
  EXPECT_EQ(v6->extraForKey("sso_username"), "r5");
  EXPECT_EQ(v6->extraForKey("sso_password"), "p5");
  EXPECT_EQ(v6->extraForKey("sso_domain"), "d5");

  // A type-7 rule does not touch a service that signs on by itself.
  const auto gateway_sso = ById(*data, 104);
  EXPECT_EQ(gateway_sso->sso_type, 8);
  EXPECT_TRUE(gateway_sso->extraData().empty());
  // Type 8 keeps the plain URL that buildURL gives instead of a gateway form.
  EXPECT_EQ(gateway_sso->url(), "https://sso.corp/");
  EXPECT_EQ(ById(*data, 103)->url(), std::nullopt);  // hidden
  EXPECT_EQ(ById(*data, 101)->url(), std::nullopt);  // not a web service
  EXPECT_TRUE(ById(*data, 106)->hidden);
  EXPECT_EQ(ById(*data, 101)->siteid, 5);

  ASSERT_EQ(data->bookmarks.size(), 3u);
  EXPECT_EQ(data->bookmarks[0]->type, 2);
  EXPECT_EQ(data->bookmarks[1]->url(), "http://wiki.corp/start");
  EXPECT_EQ(data->bookmarks[2]->type, 3);
  // loads holds the reply member of that name as raw JSON.
  EXPECT_EQ(data->loads, reply["load_banances"]);

  EXPECT_TRUE(data->inet_blocking);
  std::string ranges;
  for (const auto& r : data->inet_exceptions) ranges += r->stringRange() + " ";
  EXPECT_EQ(ranges, "10.0.0.0-10.255.255.255 172.16.0.1-172.16.0.1 192.168.1.0-192.168.2.255 ");

  ASSERT_TRUE(data->endpoint_policy);
  // description() prints the whole tree in one string: the group, then its policies, their file
  // policies and their rules, nested in that order.
  EXPECT_EQ(data->endpoint_policy->description(),
            "PolicyGroup{logic=All, policies=[Policy{title=antivirus, logic=NotAll, "
            "files=[FilePolicy{title=daemon logic=All, rules=[EDRRule{detection=Running, "
            "compare=Equal, condition=clamd}, EDRRule{detection=MD5, compare=NotEqual, "
            "condition=d41d8cd98f00b204e9800998ecf8427e}]}]}]}");
  EXPECT_EQ(data->dns_split_policy, reply["policy"]["dns_split"]);
  EXPECT_EQ(data->jumppolicy, Parse(R"({"enable": 1})"));

  // The password inside the token is itself Base64. The hour 15 prints as 03 because the token
  // uses a 12-hour clock with no AM/PM mark.
  EXPECT_EQ(HVBase64Kit::decodeString(data->vpn_token),
            "vpn_username=alice&vpn_password=" + HVBase64Kit::encodeString("Secret-1") +
                "&vpn_datetime=2024-03-05 03:05:09");
}

TEST(UserDataTest, FreshObject) {
  // A null reply and a non-object reply both give the defaults. The token stays empty even though
  // Build passes a password.
  for (const HVJSON& nothing : {HVJSON(), Parse("[1]")}) {
    const auto data = Build(nothing);
    EXPECT_EQ(data->vpn_port, 443);
    EXPECT_EQ(data->vpn_host, "");
    EXPECT_EQ(data->vpn_token, "");
    EXPECT_TRUE(data->services.empty() && data->bookmarks.empty() && data->groups.empty());
    EXPECT_TRUE(data->iphosts.empty() && data->inet_exceptions.empty());
    EXPECT_EQ(data->domain, std::nullopt);
    EXPECT_EQ(data->endpoint_policy, nullptr);
    EXPECT_TRUE(data->extraData.empty());
  }
  // empty() leaves what it does not name.
  HVUserData data;
  data.sites.push_back(std::make_shared<HVServiceInfo>());
  data.vpn_ip = "10.0.0.1";
  data.vpn_port = 8443;
  data.services.push_back(std::make_shared<HVServiceInfo>());
  // Here empty() clears services and puts vpn_port back to 443, while sites and vpn_ip keep their
  // values.
  data.empty();
  EXPECT_EQ(data.sites.size(), 1u);
  EXPECT_EQ(data.vpn_ip, "10.0.0.1");
  EXPECT_EQ(data.vpn_port, 443);
  EXPECT_TRUE(data.services.empty());
}

TEST(UserDataTest, PolicyAndExceptionRules) {
  // Without a "policy" member the DNS split policy is null. An empty object gives an endpoint
  // policy with logic Any and no policies, plus a DNS split policy of {}. A string gives no
  // endpoint policy.
  EXPECT_EQ(Build(Parse("{}"))->dns_split_policy, HVJSON());
  const auto empty_policy = Build(Parse(R"({"policy": {}})"));
  ASSERT_TRUE(empty_policy->endpoint_policy);
  EXPECT_EQ(empty_policy->endpoint_policy->logic, kHVEDRLogicAny);
  EXPECT_TRUE(empty_policy->endpoint_policy->policies.empty());
  EXPECT_EQ(empty_policy->dns_split_policy, HVJSON::object());
  EXPECT_EQ(Build(Parse(R"({"policy": "x"})"))->endpoint_policy, nullptr);

  struct Case {
    const char* members;
    size_t ranges;
  } cases[] = {
      {R"("inet_blocking": 0, "inet_blocking_exceptions": "10.0.0.1")", 0},
      {R"("inet_blocking": 1)", 0},
      {R"("inet_blocking": "1", "inet_blocking_exceptions": ["10.0.0.1"])", 0},
      {R"("inet_blocking": "1", "inet_blocking_exceptions": "10.0.0.1|10.0.0.3")", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Build(Parse(std::string("{") + c.members + "}"))->inet_exceptions.size(), c.ranges)
        << c.members;
  }
}

TEST(UserDataTest, HostMappings) {
  const auto data = Build(Parse(
      R"({"iphosts": ["10.0.0.1 one", "10.0.0.2 two", "10.0.0.3 one", "10.0.0.4 a name  with spaces",
                      "nospace", 5, "10.0.0.5 "]})"));
  EXPECT_EQ(data->iphosts, (std::map<std::string, std::string>{{"one", "10.0.0.3"},
                                                               {"two", "10.0.0.2"},
                                                               {"a name  with spaces", "10.0.0.4"},
                                                               {"", "10.0.0.5"}}));
}

TEST(UserDataTest, SignOnCredentials) {
  const char* reply = R"({"domain": "corp", "username": "bob",
      "services": [{"id": 1, "type": 1, "hostname": "a"}, {"id": 2, "type": 1, "hostname": "b"},
                   {"id": 3, "type": 1, "hostname": "c"}, "not a service"],
      "sso_rules": [{"ssoid": 10, "svcid": 1, "type": 7, "source": 1},
                    {"ssoid": 11, "svcid": 2, "type": 4, "source": 4, "domain": "rd",
                     "username": "ru", "password": "rp"},
                    {"ssoid": 12, "svcid": 3, "type": 5, "source": 4}],
      "sso_subs": [{"subid": 1, "ssoid": 99, "username": "other"}]})";
  // No password is passed, so the type-7 service's stored password is "".
  const auto data = Build(Parse(reply), std::nullopt);
  // The string entry "not a service" is dropped, leaving three services.
  ASSERT_EQ(data->services.size(), 3u);
  // Rule type 7 with source 1 takes the domain and user of the login from the reply.
  const auto own = ById(*data, 1);
  EXPECT_EQ(own->sso_type, 7);
  EXPECT_EQ(own->extraForKey("sso_domain"), "corp");
  EXPECT_EQ(own->extraForKey("sso_username"), "bob");
  EXPECT_EQ(own->extraForKey("sso_password"), "");  // no password given
  EXPECT_EQ(own->url(), "http://a");                // type 7 launches through the gateway later
  // The only sub has ssoid 99, not this rule's 11, so source 4 falls back to the rule's own
  // credentials.
  const auto rule = ById(*data, 2);
  EXPECT_EQ(rule->extraForKey("sso_username"), "ru");
  EXPECT_EQ(rule->extraForKey("sso_password"), "rp");
  EXPECT_EQ(rule->extraForKey("sso_domain"), "rd");
  EXPECT_EQ(ById(*data, 3)->sso_type, 0);  // type 5 does not attach
  EXPECT_TRUE(ById(*data, 3)->extraData().empty());

  const HVUserData::SSORuleList rules =
      *data->extraValueForKey<HVUserData::SSORuleList>("sso_rules");
  // Rules are looked up by service id and subs by ssoid. Service 3, whose only rule is type 5,
  // finds none.
  EXPECT_EQ(HVUserData::querySSORuleBySvcIDInRules(3, rules), nullptr);
  EXPECT_EQ(HVUserData::querySSORuleBySvcIDInRules(2, rules), rules[1]);
  const auto subs = *data->extraValueForKey<HVUserData::SSOSubList>("sso_subs");
  EXPECT_EQ(HVUserData::querySSOSubBySSOIDInSubs(99, subs), subs[0]);
  EXPECT_EQ(HVUserData::querySSOSubBySSOIDInSubs(11, subs), nullptr);
}

TEST(UserDataTest, ServicesOfTheWrongKindAndOrder) {
  // Services given as an object rather than an array give no services.
  EXPECT_TRUE(Build(Parse(R"({"services": {"id": 1}})"))->services.empty());
  const auto data = Build(Parse(R"({"services": [{"id": 1, "access": 0}, {"id": 2, "access": 1},
      {"id": 3, "access": 2}, {"id": 4, "access": "1"}], "auth_id": 9, "uid": "-1"})"));
  std::vector<int64_t> order;
  for (const auto& s : data->services) order.push_back(s->svcid);
  // The string access "1" counts as 1, so ids 2 and 4 lead in reply order, then 1 (access 0), then
  // 3 (access 2).
  EXPECT_EQ(order, (std::vector<int64_t>{2, 4, 1, 3}));
  EXPECT_EQ(data->auth_id, 0);  // never read from the reply
  EXPECT_EQ(data->uid, -1);     // signed here
}

TEST(UserDataTest, Extras) {
  HVUserData data;
  data.setExtraValueForKey(std::string("json"), "auth_json");
  data.setExtraValueForKey(std::any(), "auth_json");  // no value: the key stays
  // A null key stores nothing, so only "auth_json" remains, still holding "json".
  data.setExtraValueForKey(7, std::nullopt);
  ASSERT_NE(data.extraValueForKey<std::string>("auth_json"), nullptr);
  EXPECT_EQ(*data.extraValueForKey<std::string>("auth_json"), "json");
  EXPECT_EQ(data.extraValueForKey<int>("auth_json"), nullptr);  // another kind: no throw
  // An absent key gives nullptr rather than an empty value.
  EXPECT_EQ(data.extraForKey("last_errcode"), nullptr);
  EXPECT_EQ(data.extraData.size(), 1u);
}

TEST(UserDataTest, TokenHourIsTwelveHour) {
  struct Case {
    int hour;
    const char* want;
  } cases[] = {{15, "03"}, {0, "12"}, {12, "12"}, {11, "11"}, {23, "11"}};
  // Hours go through a 12-hour clock: 0 and 12 both print 12, 15 prints 03, and 23 prints 11.
  for (const Case& c : cases) {
    const auto data = Build(Parse(R"({"username": "u"})"), "p", Utc(2024, 6, 1, c.hour, 5, 0));
    EXPECT_EQ(TokenTime(*data), std::string("2024-06-01 ") + c.want + ":05:00") << c.hour;
  }
  // With no password, the token's vpn_password is empty rather than the Base64 of anything.
  const auto data = Build(Parse(R"({"username": "u"})"), std::nullopt);
  EXPECT_EQ(HVBase64Kit::decodeString(data->vpn_token),
            "vpn_username=u&vpn_password=&vpn_datetime=2024-03-05 03:05:09");
}

// ICU's formatter with the en_US locale, in UTC.
std::string IcuFormat(const std::tm& t) {
  // In ICU patterns, capital Y is the week-based year and hh is the hour from 1 to 12, so this
  // pattern mirrors the token's year and clock.
  static const char16_t kPattern[] = u"YYYY-MM-dd hh:mm:ss";
  static const char16_t kZone[] = u"UTC";
  UErrorCode status = U_ZERO_ERROR;
  // A length of -1 tells ICU that the zone and pattern strings end with NUL.
  UDateFormat* fmt =
      udat_open(UDAT_PATTERN, UDAT_PATTERN, "en_US", reinterpret_cast<const UChar*>(kZone), -1,
                reinterpret_cast<const UChar*>(kPattern), -1, &status);
  // On failure the ICU error name is returned as the text, so it shows up in the EXPECT_EQ
  // mismatch.
  if (U_FAILURE(status)) return "ICU: " + std::string(u_errorName(status));
  std::tm copy = t;
  // timegm needs a mutable struct, hence the copy. UDate counts milliseconds since the epoch as a
  // double.
  const UDate millis = static_cast<UDate>(timegm(&copy)) * 1000.0;
  UChar buf[64];
  const int32_t len = udat_format(fmt, millis, buf, 64, nullptr, &status);
  udat_close(fmt);
  if (U_FAILURE(status)) return "ICU: " + std::string(u_errorName(status));
  std::string out;
  // Each UTF-16 unit is narrowed to a char, which holds for this pattern's output of digits,
  // dashes, colons and a space.
  for (int32_t i = 0; i < len; ++i) out.push_back(static_cast<char>(buf[i]));
  return out;
}

TEST(UserDataTest, TokenYearIsTheWeekYearAsIcuFormatsIt) {
  int differing = 0;
  for (int year = 2014; year <= 2034; ++year) {
    // Days 24 to 31 are late December at 15:05:09, and 32 to 38 map to January 1 to 7 of the next
    // year at 00:30:00, which prints as hour 12. That makes 21 years × 15 days = 315 dates.
    for (int day = 24; day <= 38; ++day) {
      const std::tm t =
          day <= 31 ? Utc(year, 12, day, 15, 5, 9) : Utc(year + 1, 1, day - 31, 0, 30, 0);
      const auto data = Build(Parse(R"({"username": "u"})"), "p", t);
      const std::string want = IcuFormat(t);
      EXPECT_EQ(TokenTime(*data), want);
      // With en_US weeks starting on Sunday, 2014-12-31 lies in the week holding 2015-01-01, so
      // ICU prints 2015 and that date counts as differing.
      if (want.substr(0, 4) != std::to_string(t.tm_year + 1900)) ++differing;
    }
  }
  EXPECT_GT(differing, 0);  // the table does reach days whose week year is not the calendar's
}

}  // namespace
