// The login broker's conversions: the services it hands to the session and the host bindings
// it sends to the gateway.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/login/hv_broker.h"
#include "core/runtime/hv_system.h"

namespace {

// Builds a service object with access as a decimal string and a fixed id of 7, which lets the test
// check that members the conversion does not touch pass through; ip is added only when given.
HVJSON Service(const char* hostname, int access, const char* ip = nullptr) {
  HVJSONObject service{{"hostname", hostname}, {"access", std::to_string(access)}, {"id", "7"}};
  if (ip != nullptr) service["ip"] = ip;
  return HVJSON(std::move(service));
}

TEST(BrokerConvert, ServicesGetTheirAddressRanges) {
  struct Case {
    HVJSON service;
    const char* hostname;
    const char* ip;  // null: no "ip" member
  } cases[] = {
      {Service("10.1.2.3/255.255.0.0", 1), "10.1.2.3", "10.1.0.0-10.1.255.255"},
      {Service("10.1.2.3/24", 1), "10.1.2.3", "10.1.2.0-10.1.2.255"},
      {Service("192.168.7.9/32", 1), "192.168.7.9", "192.168.7.9-192.168.7.9"},
      {Service("172.16.0.1/0", 1), "172.16.0.1", "0.0.0.0-255.255.255.255"},
      // Only services of access 1 are turned into ranges.
      {Service("10.1.2.3/255.255.0.0", 2, "kept"), "10.1.2.3/255.255.0.0", "kept"},
      {Service("10.1.2.3/16", 0), "10.1.2.3/16", nullptr},
      // Masks that are none leave the name as it is.
      {Service("10.1.2.3/33", 1), "10.1.2.3/33", nullptr},
      {Service("10.1.2.3/255.255.0", 1), "10.1.2.3/255.255.0", nullptr},
      {Service("intra.corp/16", 1), "intra.corp/16", nullptr},
      {Service("ANY-net", 2), "ANY-net", "0.0.0.0-255.255.255.255"},
      {Service("any", 1), "any", "0.0.0.0-255.255.255.255"},
      {Service("mail.corp@site-2", 1, "10.0.0.1"), "mail.corp", "10.0.0.1"},
      {Service("10.0.0.0/8@site", 2), "10.0.0.0/8", nullptr},
      {Service("plain.corp", 1), "plain.corp", nullptr},
  };
  HVJSONArray input;
  for (const Case& c : cases) input.push_back(c.service);
  // A non-object entry is appended to check that it comes back in place, unchanged, and that the
  // output keeps one entry per input.
  input.push_back(HVJSON("not a service"));
  const HVJSONArray out = HVBroker::ConvertServices(HVJSON(input));
  ASSERT_EQ(out.size(), input.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string name = hv_json_get_str(c.service, "hostname");
    EXPECT_EQ(hv_json_get_str(out[i], "hostname"), c.hostname) << name;
    // A null ip in the case means the member must be absent, not merely empty.
    if (c.ip == nullptr) {
      EXPECT_EQ(hv_json_find(out[i], "ip"), nullptr) << name;
    } else {
      EXPECT_EQ(hv_json_get_str(out[i], "ip"), c.ip) << name;
    }
    // Every other member travels unchanged.
    EXPECT_EQ(hv_json_get_str(out[i], "id"), "7") << name;
  }
  EXPECT_EQ(out.back(), HVJSON("not a service"));
  // A value that is not a list yields an empty list.
  EXPECT_TRUE(HVBroker::ConvertServices(HVJSON("no list")).empty());
}

TEST(BrokerConvert, HostBindingsEndWithTheMachinesHardwareAddresses) {
  // Holds up to 64 addresses, each read as a C string starting at its own 18-byte slot.
  char buffer[18 * 64];
  const int count = HVSystem::GetMacAddresses(buffer, sizeof(buffer));
  std::vector<std::string> macs;
  for (int i = 0; i < count; ++i) macs.emplace_back(buffer + 18 * i);

  struct Case {
    HVJSON given;
    std::vector<std::string> leading;
  } cases[] = {
      {HVJSON("a1;b2|a1,,c3"), {"a1", "b2", "c3"}},
      {HVJSON(HVJSONArray{"x", 5, "", "y", "x"}), {"x", "y"}},
      {HVJSON(), {}},
      {HVJSON(42), {}},
  };
  // As the cases show, a text is split at semicolons, bars and commas, and an array keeps only its
  // non-empty strings. Empty entries and repeats are dropped with the first order kept, and any
  // other value gives no leading entries.
  for (const Case& c : cases) {
    const HVJSONArray out = HVBroker::CollectHostBinds(c.given);
    std::vector<std::string> got;
    for (const HVJSON& entry : out) got.push_back(entry.get_ref<const std::string&>());
    std::vector<std::string> want = c.leading;
    // The machine's addresses follow the given ones, and each is skipped when it was already
    // given.
    for (const std::string& mac : macs) {
      if (std::find(want.begin(), want.end(), mac) == want.end()) want.push_back(mac);
    }
    EXPECT_EQ(got, want) << hv_json_dump(c.given);
  }
  // An address given by the caller is not sent twice.
  if (!macs.empty()) {
    const HVJSONArray out = HVBroker::CollectHostBinds(HVJSON(macs.front()));
    EXPECT_EQ(out.size(), macs.size());
  }
}

}  // namespace
