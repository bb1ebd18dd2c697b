// Services: the gateway library's service objects read into HVServiceInfo, then the reading
// rules, group ids, address information, address and port matching, ordering and extras.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/kits/hv_ip_kit.h"
#include "client/models/hv_model_text.h"
#include "client/models/hv_service_info.h"
#include "tests/client_models/model_fixtures.h"

namespace {

using hvmodels::Parse;

// The text at key is parsed by the IP kit. An absent or empty text gives nullopt, and any other
// text gives whatever ipv4FromString returns.
std::optional<uint32_t> V4(const HVJSON& dict, const char* key) {
  const std::string text = hv_json_get_str(dict, key);
  if (text.empty()) return std::nullopt;
  return HVIPKit::ipv4FromString(text);
}

// Each service item in the userdata fixture must read into a service. Its core JSON must give back
// the ten core keys unchanged, and its other fields must match the item's members.
TEST(ServiceInfoTest, ServicesFromTheGatewayLibrary) {
  const HVJSON data = hvmodels::LoadFixture("userdata.json");
  ASSERT_TRUE(data["services"].is_array());
  ASSERT_FALSE(data["services"].empty());
  for (const HVJSON& item : data["services"]) {
    const std::string id = hv_json_get_str(item, "id");
    const auto service = HVServiceInfo::serviceFromBrokerRsp(item);
    ASSERT_TRUE(service) << id;
    // The core item carries the producer's texts back unchanged.
    const HVJSON core = service->coreJson();
    for (const char* key : {"id", "groupids", "type", "flag", "access", "access_agent", "hostname",
                            "orig_servername", "orig_serverip", "orig_typeport"}) {
      EXPECT_EQ(core[key], item[key]) << id << " " << key;
    }
    EXPECT_EQ(Parse(service->coreJsonString()), core) << id;
    // The name is trimmed; the other texts compare as they are.
    EXPECT_EQ(service->name, hv_model_trim(hv_json_get_str(item, "name"))) << id;
    EXPECT_EQ(service->siteid, hv_json_get_int(item, "site_id")) << id;
    EXPECT_EQ(service->path, hv_json_get_str(item, "path")) << id;
    EXPECT_EQ(service->aapp, HVJSON::array()) << id;
    EXPECT_EQ(service->port, hv_json_get_int(item, "port_start")) << id;
    EXPECT_EQ(service->portEnd(), hv_json_get_int(item, "port_end")) << id;
    EXPECT_EQ(service->ipv4Start(), V4(item, "ipv4_start").value_or(0)) << id;
    EXPECT_EQ(service->ipv4End(), V4(item, "ipv4_end").value_or(0)) << id;
    // IPv6 bounds exist only when ipv6_start is a non-empty text.
    EXPECT_EQ(service->ipv6Start().has_value(), !hv_json_get_str(item, "ipv6_start").empty());
    EXPECT_EQ(service->hidden, hv_json_get_str(item, "hidden") == "1" || service->access > 1);
    EXPECT_EQ(service->sso_type, hv_json_get_str(item, "web_sso_url") == "1" ? 8 : 0) << id;
    // Reading a reply sets no URL and no extras.
    EXPECT_FALSE(service->url()) << id;
    EXPECT_TRUE(service->extraData().empty());
  }
  const auto webmail = HVServiceInfo::serviceFromBrokerRsp(data["services"][0]);
  EXPECT_EQ(webmail->name, "webmail");
  EXPECT_EQ(webmail->groupids, (std::vector<int64_t>{3, 4}));
  EXPECT_FALSE(webmail->containtsIPPort("10.2.0.9", 80));  // the reply has no port ranges
  EXPECT_TRUE(webmail->ipv6Start());
}

TEST(ServiceInfoTest, DefinitionReadAgainMatchesTheCoresReading) {
  // The service definition's texts through this side's parser give the addresses and first
  // port that the core's own reading put into the reply, except for a full-tunnel service
  // whose name is a network: this side takes the network from the name.
  const HVJSON data = hvmodels::LoadFixture("userdata.json");
  for (const HVJSON& item : data["services"]) {
    const auto service = HVServiceInfo::serviceFromBrokerRsp(item);
    // The range list is set before the setter and checked after it, so the setter must leave
    // port_range_arr alone.
    service->port_range_arr = Parse(R"([{"port_start": 1, "port_end": 2}])");
    // The three orig texts are fed back through the setter, which derives the hostname, address
    // bounds and ports from them again.
    service->setOrigServerNameOrigServeripOrigTypeport(
        service->orig_servername(), service->orig_serverip(), service->orig_typeport());
    EXPECT_EQ(service->port_range_arr, Parse(R"([{"port_start": 1, "port_end": 2}])"));
    const std::string id = hv_json_get_str(item, "id");
    if (id == "101") {
      EXPECT_EQ(service->hostname, "10.9.0.0");
      EXPECT_EQ(HVIPKit::ipv4FromLong(service->ipv4End()), "10.9.255.255");
      continue;
    }
    EXPECT_EQ(service->hostname, hv_json_get_str(item, "hostname")) << id;
    EXPECT_EQ(service->ipv4Start(), V4(item, "ipv4_start").value_or(0)) << id;
    EXPECT_EQ(service->ipv4End(), V4(item, "ipv4_end").value_or(0)) << id;
    EXPECT_EQ(service->portStart(), hv_json_get_int(item, "port_start")) << id;
    EXPECT_EQ(service->portEnd(), hv_json_get_int(item, "port_end")) << id;
  }
}

// groupids may be a list or a text. Texts split on ';', ',' and spaces, and list items may
// themselves be such texts. Numbers are truncated, so 2.9 gives 2. Zero, negatives, null, objects
// and non-numeric texts are skipped. Duplicates are kept: "5 5" gives 5 twice.
TEST(ServiceInfoTest, GroupIds) {
  struct Case {
    const char* groupids;  // JSON
    std::vector<int64_t> want;
  } cases[] = {
      {"[3, 0, 7]", {3, 7}},
      {R"("3;0, 7")", {3, 7}},
      {R"("abc")", {}},
      {R"(["3;4", -1, 2.9, "5 5", null, {}])", {3, 4, 2, 5, 5}},
      {"5", {}},  // neither a list nor a text
      {"null", {}},
  };
  for (const Case& c : cases) {
    const auto service = HVServiceInfo::serviceFromBrokerRsp(
        Parse(std::string(R"({"groupids": )") + c.groupids + "}"));
    EXPECT_EQ(service->groupids, c.want) << c.groupids;
  }
  EXPECT_EQ(HVServiceInfo::groupIDsFromString(std::nullopt), std::vector<int64_t>{});
  EXPECT_EQ(HVServiceInfo::groupIDsToString(std::nullopt), "");
  // Writing joins the ids with commas and keeps their order and duplicates.
  EXPECT_EQ(HVServiceInfo::groupIDsToString(std::vector<int64_t>{3, 7, 3}), "3,7,3");
}

// hidden is set when the hidden member reads as 1, from a number or a text, or when access is
// above 1. hidden 2 does not count. sso_type is 8 when web_sso_url reads as a non-zero number, so
// "2" gives 8. 0 and the non-numeric "abc" give 0.
TEST(ServiceInfoTest, VisibilityAndSignOnFlags) {
  struct Case {
    const char* members;
    bool hidden;
    int64_t sso_type;
  } cases[] = {
      {R"("access": 2, "hidden": 0)", true, 0},
      {R"("access": "3")", true, 0},
      {R"("access": 0, "hidden": 1)", true, 0},
      {R"("access": 1, "hidden": "1", "web_sso_url": 1)", true, 8},
      {R"("access": 1, "hidden": 2, "web_sso_url": "2")", false, 8},
      {R"("web_sso_url": 0)", false, 0},
      {R"("web_sso_url": "abc")", false, 0},
  };
  for (const Case& c : cases) {
    const auto service =
        HVServiceInfo::serviceFromBrokerRsp(Parse(std::string("{") + c.members + "}"));
    EXPECT_EQ(service->hidden, c.hidden) << c.members;
    EXPECT_EQ(service->sso_type, c.sso_type) << c.members;
  }
  // Only a dictionary gives a service; null and a list give nullptr.
  EXPECT_EQ(HVServiceInfo::serviceFromBrokerRsp(HVJSON()), nullptr);
  EXPECT_EQ(HVServiceInfo::serviceFromBrokerRsp(Parse("[1]")), nullptr);
}

TEST(ServiceInfoTest, PlainEntriesAndWrongKinds) {
  const HVServiceInfo plain;
  EXPECT_EQ(plain.name, std::nullopt);
  EXPECT_EQ(plain.hostname, std::nullopt);
  EXPECT_TRUE(plain.port_range_arr.is_null());
  EXPECT_FALSE(plain.ipv6Start());
  // A default service's core JSON writes every number as the text "0" and every text as "".
  EXPECT_EQ(plain.coreJson(),
            Parse(R"({"id": "0", "groupids": "", "type": "0", "flag": "0", "access": "0",
                      "access_agent": "0", "hostname": "", "orig_servername": "",
                      "orig_serverip": "", "orig_typeport": ""})"));

  // Wrong kinds are handled per field. A numeric name or hostname reads as "", a numeric path
  // stays unset, and an object aapp stays null. A text port list becomes an empty array, and a
  // list orig_servername stays unset.
  const auto odd = HVServiceInfo::serviceFromBrokerRsp(
      Parse(R"({"name": 5, "aapp": {"name": "x"}, "path": 7, "port_range_arr": "80-90",
                "orig_servername": ["x"], "hostname": 1})"));
  EXPECT_EQ(odd->name, "");
  EXPECT_TRUE(odd->aapp.is_null());
  EXPECT_EQ(odd->path, std::nullopt);
  EXPECT_EQ(odd->port_range_arr, HVJSON::array());
  EXPECT_EQ(odd->orig_servername(), std::nullopt);
  EXPECT_EQ(odd->hostname, "");
}

TEST(ServiceInfoTest, AddressInformation) {
  HVServiceInfo service;
  service.setAddressInfo(Parse(R"({"ipv4_start": "10.0.0.7", "ipv6_start": "fd00::7"})"));
  // A lone start sets both ends, and ipv6_end likewise follows ipv6_start.
  EXPECT_EQ(service.ipv4Start(), 0x0A000007u);
  EXPECT_EQ(service.ipv4End(), 0x0A000007u);
  EXPECT_EQ(service.ipv6End(), service.ipv6Start());
  EXPECT_EQ(service.hostname, "");

  // Bounds that do not parse leave the earlier ones; an end that does not parse is the start.
  service.setAddressInfo(Parse(
      R"({"hostname": "h", "ipv4_start": "junk", "ipv4_end": "10.9.9.9", "ipv6_start": "10.0.0.1",
          "port_start": "8080", "port_end": 8090})"));
  EXPECT_EQ(service.ipv4Start(), 0x0A000007u);
  EXPECT_EQ(service.ipv4End(), 0x0A000007u);
  // An IPv4 text in ipv6_start still yields an IPv6 start.
  EXPECT_TRUE(service.ipv6Start());
  EXPECT_EQ(service.hostname, "h");
  // port_start as the text "8080" is read as a number.
  EXPECT_EQ(service.port, 8080);
  EXPECT_EQ(service.portEnd(), 8090);
  service.setAddressInfo(Parse(R"({"ipv4_start": "10.1.0.0", "ipv4_end": "fd00::1"})"));
  // An IPv6 text does not parse as ipv4_end, so the end equals the new start, 10.1.0.0.
  EXPECT_EQ(service.ipv4End(), 0x0A010000u);
  // Without port_start the port goes back to 0, whereas unparsed addresses keep their earlier
  // values.
  EXPECT_EQ(service.port, 0);
}

// A match needs the address inside the IPv4 or IPv6 bounds and the port inside one of the ranges,
// both inclusive. Here an empty or junk address, port 0, or the IPv4-mapped form of an inside
// address does not match.
TEST(ServiceInfoTest, ContainsAddressAndPort) {
  auto service = HVServiceInfo::serviceFromBrokerRsp(Parse(
      R"({"ipv4_start": "10.0.0.0", "ipv4_end": "10.0.0.255", "ipv6_start": "fd00::1",
          "ipv6_end": "fd00::ff", "port_range_arr": [{"port_start": 80, "port_end": "90"},
          {"port_start": "443", "port_end": "443"}]})"));
  struct Case {
    const char* address;
    int64_t port;
    bool want;
  } cases[] = {
      {"10.0.0.5", 80, true},         {"10.0.0.255", 90, true},
      {"10.0.1.0", 80, false},        {"10.0.0.5", 91, false},
      {"10.0.0.5", 443, true},        {"fd00::10", 85, true},
      {"fd00::100", 85, false},       {"", 80, false},
      {"10.0.0.5", 0, false},         {"junk", 80, false},
      {"::ffff:10.0.0.5", 80, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service->containtsIPPort(c.address, c.port), c.want) << c.address << " " << c.port;
  }
  // containtsPort checks only the ranges: 85 lies in 80 to 90, and 100 lies in none.
  EXPECT_TRUE(service->containtsPort(85));
  EXPECT_FALSE(service->containtsPort(100));

  // Without IPv6 bounds an IPv6 text is read as IPv4 and matches nothing.
  auto v4only = HVServiceInfo::serviceFromBrokerRsp(Parse(
      R"({"ipv4_start": "0.0.0.0", "ipv4_end": "255.255.255.255",
          "port_range_arr": [{"port_start": 1, "port_end": 65535}]})"));
  EXPECT_FALSE(v4only->containtsIPPort("fd00::10", 80));
  EXPECT_TRUE(v4only->containtsIPPort("192.0.2.1", 80));
  // With an empty range list no port matches, so the address alone is not enough.
  v4only->port_range_arr = HVJSON::array();
  EXPECT_FALSE(v4only->containtsIPPort("192.0.2.1", 80));
}

// compareAccess orders access 1 first, then 0, then 2 and 3, returning -1, 0 or 1. stable_sort
// keeps the two access-1 services in insertion order, with ids 2 then 4, so compareId between them
// gives -1.
TEST(ServiceInfoTest, Ordering) {
  std::vector<std::shared_ptr<HVServiceInfo>> list;
  int64_t id = 0;
  for (int64_t access : {0, 1, 3, 1, 2}) {
    auto s = std::make_shared<HVServiceInfo>();
    s->access = access;
    s->svcid = ++id;
    list.push_back(s);
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a->compareAccess(*b) < 0; });
  std::vector<int64_t> order;
  for (const auto& s : list) order.push_back(s->access);
  EXPECT_EQ(order, (std::vector<int64_t>{1, 1, 0, 2, 3}));
  EXPECT_EQ(list[0]->compareAccess(*list[1]), 0);
  EXPECT_EQ(list[2]->compareAccess(*list[0]), 1);
  EXPECT_EQ(list[0]->compareId(*list[1]), -1);
  EXPECT_EQ(list[1]->compareId(*list[0]), 1);
  EXPECT_EQ(list[1]->compareId(*list[1]), 0);
}

// A value is stored under its key. A nullopt key is ignored, leaving one extra. A nullopt value
// clears the key, so reading it gives nullopt.
TEST(ServiceInfoTest, Extras) {
  HVServiceInfo service;
  service.setExtraValueForKey("7", "sso_id");
  EXPECT_EQ(service.extraForKey("sso_id"), "7");
  service.setExtraValueForKey("x", std::nullopt);
  EXPECT_EQ(service.extraData().size(), 1u);
  service.setExtraValueForKey(std::nullopt, "sso_id");
  EXPECT_EQ(service.extraForKey("sso_id"), std::nullopt);
}

}  // namespace
