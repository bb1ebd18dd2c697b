// Portal configuration: the gateway library's portal data read into HVPortalInfo, then hand
// tables for the reading rules that the producer never exercises.
#include <gtest/gtest.h>

#include "client/models/hv_portal_info.h"
#include "tests/client_models/model_fixtures.h"

namespace {

using hvmodels::Parse;

// The portal fixture is read through portalWithBrokerRsp. Flags, auth servers, the combined list,
// the password policy and the upgrade data are checked against the scripted portal reply.
TEST(PortalInfoTest, PortalFromTheGatewayLibrary) {
  const HVJSON data = hvmodels::LoadFixture("portal.json");
  ASSERT_TRUE(data.is_object());
  const auto portal = HVPortalInfo::portalWithBrokerRsp(data);

  EXPECT_TRUE(portal->registable);
  EXPECT_TRUE(portal->retrievable);
  EXPECT_FALSE(portal->vpnipFixed);
  EXPECT_FALSE(portal->antivirus);
  EXPECT_EQ(portal->authHidden, 1);
  EXPECT_EQ(portal->certPolicy, 2);
  EXPECT_EQ(portal->carrierOption, 3);

  // The "auth_id" 0 entry is dropped; the reply's order stays.
  ASSERT_EQ(portal->authServers.size(), 3u);
  const HVAuthServerInfo& local = *portal->authServers[0];
  EXPECT_EQ(local.authid, 1);
  EXPECT_EQ(local.name, "Local");
  EXPECT_EQ(local.sub_id, 11);
  EXPECT_EQ(local.sub_name, "password");
  // A text with a default reads as "" when it is absent.
  EXPECT_EQ(local.sub_uname, "");
  EXPECT_EQ(local.sub_qrcode, 1u);
  EXPECT_TRUE(local.sub_qrcode_push);
  EXPECT_EQ(local.carry, 0u);
  // carry_uname is read only when carry is 1, so with carry 0 it stays unset.
  EXPECT_EQ(local.carry_uname, std::nullopt);
  EXPECT_EQ(local.code_target, "");
  EXPECT_TRUE(local.code_target_addible);
  EXPECT_EQ(local.vpn_version, "7.2");
  EXPECT_EQ(local.nextAuthType, 9u);
  // manualLogin depends on sub_type, not on nextAuthType, so a next step of 9 does not make this
  // server manual.
  EXPECT_FALSE(local.manualLogin());

  const HVAuthServerInfo& radius = *portal->authServers[2];
  EXPECT_EQ(radius.authid, 3);
  EXPECT_EQ(radius.sub_type, 12u);
  // sub_type 12 is one of the manual types 9, 12, 14 and 16.
  EXPECT_TRUE(radius.manualLogin());
  EXPECT_EQ(radius.sub_token, 1u);
  EXPECT_EQ(radius.carry, 1u);
  // Carry is 1 here, so both carried texts are read; the absent password reads as "".
  EXPECT_EQ(radius.carry_uname, "carol");
  EXPECT_EQ(radius.carry_passw, "");
  EXPECT_EQ(radius.code_option, 1u);
  EXPECT_EQ(radius.code_target, "138****0000");
  EXPECT_FALSE(radius.code_target_addible);
  EXPECT_EQ(radius.nextAuthType, 20u);

  // "combine_auth" is not blank: the servers whose next step is 9 or 20, the same objects.
  ASSERT_EQ(portal->comboAuthList.size(), 2u);
  // EXPECT_EQ on shared_ptrs compares pointers, so this checks that the combined list holds the
  // same objects as authServers, not copies.
  EXPECT_EQ(portal->comboAuthList[0], portal->authServers[0]);
  EXPECT_EQ(portal->comboAuthList[1], portal->authServers[2]);

  const HVPasswordPolicy& policy = portal->passwordPolicy;
  EXPECT_EQ(policy.minLen, 8);
  EXPECT_EQ(policy.maxLen, 20);
  EXPECT_EQ(policy.expireDays, 90);
  EXPECT_EQ(policy.alertDays, 7);
  EXPECT_TRUE(policy.resetFirstLogon);
  EXPECT_TRUE(policy.sameToOld);
  // The policy's dictionary is the producer's, key for key and text for text.
  EXPECT_EQ(policy.dictionary(), data["password_policy"]);
  // The expected description starts with the length range [8 ~ 20] and the same-as-old line. It
  // then has one line each for the upper, digit and special minimums 1, 2 and 3. Zero minimums get
  // no line.
  EXPECT_EQ(policy.description(),
            "密码字符个数范围 [8 ~ 20]\n新旧密码是否允许相同 [允许]\n至少包含 [1] 个大写字母\n"
            "至少包含 [2] 个数字字符\n至少包含 [3] 个特殊字符");

  EXPECT_EQ(portal->presetAddresses, data["vpn_address_list"]);
  // Only the five upgrade keys present in the reply are copied into upgradeInfo.
  EXPECT_EQ(portal->upgradeInfo,
            Parse(R"({"client_upgrade": 1, "client_download": "https://gateway.test/download",
                      "client_version": "2.6.4", "download_type": 2,
                      "upgrade_message": "new version"})"));
}

// auth_id is read from a number or a text. The entries with 0, "-1" or no id, and the entry that
// is not a dictionary, are all dropped, leaving only "3".
TEST(PortalInfoTest, AuthServersNeedAnIdAboveZero) {
  const auto portal = HVPortalInfo::portalWithBrokerRsp(Parse(R"({"authsvrs": [
      {"auth_id": 0, "auth_name": "zero"}, {"auth_id": "-1", "auth_name": "minus"},
      {"auth_id": "3", "auth_name": "three"}, "not a dictionary", {"auth_name": "no id"}]})"));
  ASSERT_EQ(portal->authServers.size(), 1u);
  EXPECT_EQ(portal->authServers[0]->name, "three");
}

// The list is built only when combine_auth is a text containing a non-space character. U+3000,
// U+2028, tab and newline all count as blank, and a number does not count. Any non-blank text,
// even " x ", selects the servers whose next sub type is 9 or 20, read from numbers or texts, in
// reply order.
TEST(PortalInfoTest, ComboListOnlyWhenCombineAuthSaysSomething) {
  const char* servers = R"([{"auth_id": 1, "auth_next_sub_type": 9},
      {"auth_id": 2, "auth_next_sub_type": "5"}, {"auth_id": 3, "auth_next_sub_type": "20"}])";
  struct Case {
    const char* combine;  // the member's JSON, or null for none
    std::vector<int64_t> want;
  } cases[] = {
      {R"(" \n")", {}},   {R"("\u3000\u2028\t")", {}}, {R"("")", {}}, {nullptr, {}},
      {"1", {}},  // a number is not a text
      {R"("1")", {1, 3}}, {R"(" x ")", {1, 3}},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(R"({"authsvrs": )") + servers +
                             (c.combine ? std::string(R"(, "combine_auth": )") + c.combine : "") +
                             "}";
    const auto portal = HVPortalInfo::portalWithBrokerRsp(Parse(text));
    std::vector<int64_t> ids;
    for (const auto& s : portal->comboAuthList) ids.push_back(s->authid);
    EXPECT_EQ(ids, c.want) << (c.combine ? c.combine : "(missing)");
  }
}

// Values of the wrong JSON kind read as absent: an object authsvrs gives no servers, a text policy
// gives the default policy, and a text address list gives an empty array.
TEST(PortalInfoTest, ValuesOfTheWrongKindReadAsMissing) {
  const auto portal = HVPortalInfo::portalWithBrokerRsp(Parse(
      R"({"authsvrs": {"auth_id": 1}, "password_policy": "min_len=8", "vpn_address_list": "x",
          "registable": "1", "retrievable": 2, "vpn_ip_fixed": true})"));
  EXPECT_TRUE(portal->authServers.empty());
  EXPECT_EQ(portal->passwordPolicy, HVPasswordPolicy());
  EXPECT_EQ(portal->presetAddresses, HVJSON::array());
  EXPECT_TRUE(portal->registable);    // the text 1 counts as 1
  EXPECT_FALSE(portal->retrievable);  // only 1 is YES
  // The boolean true is read as 1.
  EXPECT_TRUE(portal->vpnipFixed);
  // With no upgrade keys present, upgradeInfo is an empty object, not null.
  EXPECT_EQ(portal->upgradeInfo, HVJSON::object());

  // A null, array or text reply still gives a portal, and its password policy keeps the default
  // minimum length of 6.
  for (const HVJSON& nothing : {HVJSON(), HVJSON::array(), HVJSON("portal")}) {
    const auto empty = HVPortalInfo::portalWithBrokerRsp(nothing);
    EXPECT_TRUE(empty->authServers.empty());
    EXPECT_EQ(empty->passwordPolicy.minLen, 6);
  }
}

// Each upgrade key that is present is copied whatever its JSON kind, null included. package_name
// is not among the copied keys.
TEST(PortalInfoTest, UpgradeInfoCopiesOnlyThePresentKeys) {
  const auto portal = HVPortalInfo::portalWithBrokerRsp(
      Parse(R"({"client_upgrade": "1", "client_download": null, "client_version": [2, 6],
                "download_type": 0, "package_name": "p"})"));
  EXPECT_EQ(portal->upgradeInfo, Parse(R"({"client_upgrade": "1", "client_download": null,
                                           "client_version": [2, 6], "download_type": 0})"));
}

// Without a dictionary the lengths default to 6 and 32. The dictionary writes every field back as
// a decimal text.
TEST(PasswordPolicyTest, DefaultsOnlyWithoutADictionary) {
  const HVPasswordPolicy fresh = HVPasswordPolicy::policyWithBrokerRsp(HVJSON());
  EXPECT_EQ(fresh.minLen, 6);
  EXPECT_EQ(fresh.maxLen, 32);
  EXPECT_EQ(fresh.description(), "密码字符个数范围 [6 ~ 32]\n新旧密码是否允许相同 [不允许]");
  EXPECT_EQ(fresh.dictionary(),
            Parse(R"({"min_len": "6", "max_len": "32", "digit": "0", "lower": "0", "upper": "0",
                      "special": "0", "expire_days": "0", "alert_days": "0",
                      "reset_1st_logon": "0", "same_to_old": "0"})"));

  // Given a dictionary every field is read, so a missing length is 0.
  const auto portal = HVPortalInfo::portalWithBrokerRsp(Parse(R"({"password_policy": {}})"));
  EXPECT_EQ(portal->passwordPolicy.minLen, 0);
  EXPECT_EQ(portal->passwordPolicy.maxLen, 0);

  // Numbers are read from texts or numbers. reset_1st_logon 5 reads as true, unlike the portal
  // flags, where only 1 counts.
  const HVPasswordPolicy lower = HVPasswordPolicy::policyWithBrokerRsp(
      Parse(R"({"min_len": "10", "max_len": 12, "lower": 2, "same_to_old": "0",
                "reset_1st_logon": 5})"));
  EXPECT_TRUE(lower.resetFirstLogon);
  EXPECT_FALSE(lower.sameToOld);
  // Of the character minimums, only the non-zero lower one adds a line.
  EXPECT_EQ(lower.description(),
            "密码字符个数范围 [10 ~ 12]\n新旧密码是否允许相同 [不允许]\n至少包含 [2] 个小写字母");
}

TEST(AuthServerInfoTest, FieldsAreReadOnlyAsTheRulesSay) {
  // An id of 0 stores only the id: the rest keeps the fresh values.
  const auto zero = HVAuthServerInfo::authserverWithBrokerRsp(
      Parse(R"({"auth_id": "0", "auth_name": "x", "verify_code_target_addible": 0})"));
  // An id of 0 is read from the text "0".
  EXPECT_EQ(zero->authid, 0);
  EXPECT_EQ(zero->name, std::nullopt);
  EXPECT_TRUE(zero->code_target_addible);
  EXPECT_EQ(zero->code_target, std::nullopt);

  // Read from a dictionary, a missing addible flag is NO and the texts with defaults are "".
  const auto two = HVAuthServerInfo::authserverWithBrokerRsp(Parse(
      R"({"auth_id": 2, "auth_qrcode_push": 1, "auth_qrcode_flag": 0, "auth_carry": 0,
          "auth_carry_uname": "u", "auth_name": 5})"));
  EXPECT_FALSE(two->code_target_addible);
  // With auth_qrcode_flag 0 the push value 1 is not taken; the case below, with flag 3, takes "1".
  EXPECT_FALSE(two->sub_qrcode_push);
  // carry is 0, so the carried name is not read even though the reply has one.
  EXPECT_EQ(two->carry_uname, std::nullopt);
  EXPECT_EQ(two->code_target, "");
  EXPECT_EQ(two->vpn_version, "");
  EXPECT_EQ(two->name, std::nullopt);  // a number is not a name
  // sub_name has no default, so when missing it stays unset rather than "".
  EXPECT_EQ(two->sub_name, std::nullopt);

  const auto carried = HVAuthServerInfo::authserverWithBrokerRsp(Parse(
      R"({"auth_id": 2, "auth_carry": "1", "auth_qrcode_flag": 3, "auth_qrcode_push": "1"})"));
  // auth_carry "1" turns carry on, so both carried texts are read and fall back to "".
  EXPECT_EQ(carried->carry_uname, "");
  EXPECT_EQ(carried->carry_passw, "");
  EXPECT_TRUE(carried->sub_qrcode_push);

  // A null reply gives the fresh object: id 0 and the addible flag still true.
  const auto none = HVAuthServerInfo::authserverWithBrokerRsp(HVJSON());
  EXPECT_EQ(none->authid, 0);
  EXPECT_TRUE(none->code_target_addible);
}

// Manual login holds for sub types 9, 12, 14 and 16, and fails for the neighbouring values on
// either side.
TEST(AuthServerInfoTest, ManualLoginSubTypes) {
  for (uint64_t type : {9, 12, 14, 16}) {
    HVAuthServerInfo info;
    info.sub_type = type;
    EXPECT_TRUE(info.manualLogin()) << type;
  }
  for (uint64_t type : {0, 10, 13, 15, 17}) {
    HVAuthServerInfo info;
    info.sub_type = type;
    EXPECT_FALSE(info.manualLogin()) << type;
  }
}

}  // namespace
