// The online user's data from the test gateway's user-data reply, handed to the real core by the
// core front, read back through the control path, and the user taken offline again.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/control/session/hvx_halvar.h"
#include "client/kits/hv_base64_kit.h"
#include "client/models/hv_user_data.h"
#include "tests/client_broker_gateway/gateway_core_fixture.h"
#include "tests/support/hv_test_process.h"

namespace {

// The same SNI goes both to the user-data request and, in OnlineThenOffline, to the gateway
// setting.
constexpr const char* kSni = "gateway.test";

class HalvarUserdataIntegration : public hvtest::GatewayCoreTest {
 protected:
  std::shared_ptr<HVUserData> Userdata() {
    // The broker call runs off the main queue through OffMain. The helper returns null when the
    // reply carries no HVUserData, which the tests' ASSERT_NE catches.
    const HVBrokerRsp rsp = OffMain([&] {
      return HVSACBroker::getUserdataHostPortSniTicketUsernamePassword(
          "127.0.0.1", Port(), kSni, std::string("ticket-1"), "alice", "secret");
    });
    EXPECT_EQ(rsp.errcode(), 0) << rsp.errmsg().value_or("");
    const auto* data = rsp.dataAs<std::shared_ptr<HVUserData>>();
    return data != nullptr ? *data : nullptr;
  }
};

TEST_F(HalvarUserdataIntegration, BodyOfTheOnlineUser) {
  const auto userdata = Userdata();
  ASSERT_NE(userdata, nullptr);
  // The expected fields below are either fixed by the test gateway's reply or copied from the
  // parsed user data. The size check afterwards catches any key the body adds beyond them.
  HVJSON body = HVXHalvar::onlineUserdataBody(*userdata);
  HVJSONArray services;
  for (const auto& service : userdata->services) services.push_back(service->coreJson());
  ASSERT_FALSE(services.empty());
  const struct {
    const char* key;
    HVJSON want;
  } fields[] = {
      {"uid", "1001"},
      {"eid", "7"},
      {"username", "alice"},
      {"ticket", userdata->ticket.value_or("")},
      {"auth_type", std::to_string(userdata->auth_type)},
      {"login_json", ""},
      {"oem_name", "velmora"},
      {"vpn_version", userdata->vpn_version.value_or("")},
      {"tunnel_block_tlv", userdata->flag_block_tlv ? "1" : "0"},
      {"sslsmx_enable", std::to_string(userdata->flag_sslsmx)},
      {"sslsmx_alg_cipher", userdata->sslsmx_alg_cipher},
      {"service", services},
      {"loads", userdata->loads},
      // The gateway's split tunnel list blocks the Internet but for these ranges.
      {"inet_blocking_enable", "1"},
      {"inet_blocking_blacks",
       HVJSONArray{"10.0.0.0-10.255.255.255", "192.168.0.0-192.168.255.255"}},
      {"hosts", HVJSONArray{"10.2.0.5 intra.corp"}},
      {"vspace_enable", "0"},
      {"vspace_whites", HVJSONArray()},
      {"vspace_blacks", HVJSONArray()},
      {"policy", HVJSONObject{{"dns_split", userdata->dns_split_policy.is_object()
                                                ? userdata->dns_split_policy
                                                : HVJSON(HVJSONObject())}}},
  };
  for (const auto& field : fields) EXPECT_EQ(body[field.key], field.want) << field.key;
  EXPECT_EQ(body.size(), std::size(fields)) << hv_json_dump(body);

  // The login JSON goes in Base64; exceptions only while Internet blocking is on.
  userdata->setExtraValueForKey(std::string(R"({"user": "alice"})"), "auth_json");
  userdata->inet_exceptions = {HVIPRange4::rangeWithStartIPEndIP("10.9.0.0", "10.9.0.255")};
  userdata->inet_blocking = false;
  body = HVXHalvar::onlineUserdataBody(*userdata);
  EXPECT_EQ(body["login_json"], HVBase64Kit::encodeString(std::string(R"({"user": "alice"})")));
  EXPECT_EQ(body["inet_blocking_blacks"], HVJSON(HVJSONArray()));
  userdata->inet_blocking = true;
  body = HVXHalvar::onlineUserdataBody(*userdata);
  EXPECT_EQ(body["inet_blocking_enable"], "1");
  EXPECT_EQ(body["inet_blocking_blacks"], HVJSON(HVJSONArray{"10.9.0.0-10.9.0.255"}));
}

TEST_F(HalvarUserdataIntegration, OnlineThenOffline) {
  const auto userdata = Userdata();
  ASSERT_NE(userdata, nullptr);
  // The gateway address is set before the user goes online.
  HVXHalvar::setVpnHostPortVpnSNIFixed("127.0.0.1", Port(), std::string(kSni), false);
  HVXHalvar::setOnlineUserdata(*userdata);
  const HVJSON whoami = Control("session_get_whoami");
  EXPECT_EQ(hv_json_get_int64(whoami, "_errcode", -1), 0) << hv_json_dump(whoami);
  // whoami_state "0" together with _errcode 0 is what the core reports once the user data is
  // taken.
  EXPECT_EQ(hv_json_get_str(whoami, "whoami_state"), "0");
  EXPECT_EQ(hv_json_get_str(Control("session_get_userinfo"), "uid"), "1001");

  // Going offline is not read back at once: the test polls until the session query returns
  // 0x02000404, the code for nobody online, and then checks the control path directly.
  HVXHalvar::setOffline();
  ASSERT_TRUE(RunUntil([] {
    const auto reply = HVXHalvar::getPortalSessionInfo(false);
    return reply && hv_json_get_int64(*reply, "_errcode") == 0x02000404;
  }));
  EXPECT_EQ(hv_json_get_int64(Control("session_get_whoami"), "_errcode"), 0x02000404);
}

}  // namespace
