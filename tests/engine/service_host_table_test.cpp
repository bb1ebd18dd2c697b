// The plain service-host records: what the build keeps of a service object, and the lookups by
// address and port and by name over a vector of records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/session/hv_service_host_table.h"
#include "tests/engine/engine_test_util.h"

namespace {

// Builds one record from JSON text and flags a test failure, showing the text, when BuildRecord
// returns false. The record is still returned, so the caller's checks then run on whatever
// BuildRecord left in it.
HV_SERVICE_HOST_RECORD Build(const char* json) {
  HV_SERVICE_HOST_RECORD record;
  EXPECT_TRUE(HVServiceHostTable::BuildRecord(HVJSON::parse(json), &record)) << json;
  return record;
}

// An include list may be a JSON array or a string split on '|', ';' and ','. Entries are
// lower-cased, empty and non-string entries are dropped, and duplicates removed. Plain names come
// before wildcard ones, so the first case gives a.test, b.test, then *.corp.test. Any "*" or "any"
// entry collapses the list to the single "*". A value that is neither string nor array, or a
// missing key, gives an empty list.
TEST(ServiceHostTable, HostListsAreLowerCasedUniqueAndPlainNamesFirst) {
  struct Case {
    const char* service;
    std::vector<std::string> includes;
  } cases[] = {
      {R"({"hostname_includes": ["B.test", "*.Corp.test", "a.test", "b.test", ""]})",
       {"a.test", "b.test", "*.corp.test"}},
      {R"({"hostname_includes": "x.test|y.test;ANY,z.test"})", {"*"}},
      {R"({"hostname_includes": "x.test|;y.test,x.test"})", {"x.test", "y.test"}},
      {R"({"hostname_includes": ["x.test", "*"]})", {"*"}},
      {R"({"hostname_includes": [5, "k.test"]})", {"k.test"}},
      {R"({"hostname_includes": 5})", {}},
      {R"({})", {}},
  };
  for (const Case& c : cases) {
    const HV_SERVICE_HOST_RECORD record = Build(c.service);
    EXPECT_EQ(record.includes, c.includes) << c.service;
    EXPECT_TRUE(record.excludes.empty()) << c.service;
  }
  // Excludes are lower-cased the same way.
  EXPECT_EQ(Build(R"({"hostname_excludes": "Out.test"})").excludes,
            std::vector<std::string>{"out.test"});
}

// Access 257 makes BuildRecord return false without touching the output, so svcid keeps its preset
// 99. A null output pointer also gives false.
TEST(ServiceHostTable, AFullTunnelServiceBuildsNoRecord) {
  HV_SERVICE_HOST_RECORD record;
  record.svcid = 99;
  EXPECT_FALSE(HVServiceHostTable::BuildRecord(
      HVJSON::parse(R"({"id": 5, "access": 257, "orig_serverip": "10.0.0.1"})"), &record));
  EXPECT_EQ(record.svcid, 99u);
  EXPECT_FALSE(HVServiceHostTable::BuildRecord(HVJSON::parse("{}"), nullptr));
}

TEST(ServiceHostTable, LookupsByAddressAndPortAndByName) {
  const std::vector<HV_SERVICE_HOST_RECORD> records = {
      Build(R"({"id": 1, "orig_serverip": "10.0.0.0-10.0.0.255", "orig_typeport": "80",
                "hostname_includes": "web.test"})"),
      Build(R"({"id": 2, "orig_serverip": "10.0.0.0-10.0.1.255", "orig_typeport": "80-90",
                "hostname_includes": ["*.corp.test", "db?.test"]})"),
      Build(R"({"id": 3, "orig_serverip": "fd00::100-fd00::1ff,2001:db8::1",
                "orig_typeport": "443"})"),
  };
  struct AddressCase {
    const char* ip;
    uint16_t port;
    uint32_t svcid;
  } by_address[] = {
      {"10.0.0.7", 80, 1},        {"10.0.0.7", 81, 2},   {"10.0.1.7", 80, 2},
      {"10.0.2.7", 80, 0},        {"10.0.0.7", 91, 0},   {"fd00::150", 443, 3},
      {"2001:db8::1", 443, 3},    {"fd00::200", 443, 0}, {"fd00::150", 80, 0},
      {"::ffff:10.0.0.7", 80, 0},
  };
  for (const AddressCase& c : by_address) {
    EXPECT_EQ(HVServiceHostTable::QueryByAddress(records, hvtest::PeerAddr(c.ip, c.port)), c.svcid)
        << c.ip << ":" << c.port;
  }
  struct NameCase {
    const char* host;
    uint32_t svcid;
  } by_name[] = {
      {"web.test", 1},    {"WEB.Test", 1}, {"a.corp.test", 2},
      {"A.CORP.test", 2}, {"db1.test", 2}, {"db12.test", 0},
      {"corp.test", 0},   {"", 0},         {nullptr, 0},
  };
  for (const NameCase& c : by_name) {
    EXPECT_EQ(HVServiceHostTable::QueryByName(records, c.host), c.svcid)
        << (c.host != nullptr ? c.host : "(null)");
  }
}

}  // namespace
