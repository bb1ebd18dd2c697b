// Authentication results: the gateway library's "sac_auth" / "sac_auth_sub" data, failed ones
// included, read into HVUserInfo.
#include <gtest/gtest.h>

#include <limits>

#include "client/models/hv_user_info.h"
#include "tests/client_models/model_fixtures.h"

namespace {

using hvmodels::Parse;

TEST(UserInfoTest, StepsFromTheGatewayLibrary) {
  // uid and eid are read as unsigned, and here auth_type matches the server's sub_type of 9.
  const auto next = HVUserInfo::userinfoWithBrokerRsp(hvmodels::LoadFixture("auth_next.json"));
  EXPECT_EQ(next->uid, 1001u);
  EXPECT_EQ(next->eid, 7u);
  EXPECT_EQ(next->username, "alice");
  EXPECT_EQ(next->ticket, "5f0c6a1e9b2d47c38e1f0a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f");
  EXPECT_TRUE(next->pass_resetable);
  EXPECT_EQ(next->pass_error_lefts, 5);
  EXPECT_EQ(next->extra, Parse(R"({"access_token": "token-1", "region": "north"})"));
  EXPECT_EQ(next->auth_json, "eyJyZXF1ZXN0IjogImZpeHR1cmUifQ==");
  EXPECT_EQ(next->errorMessage, "");
  EXPECT_EQ(next->password, std::nullopt);  // the request facade sets it
  ASSERT_TRUE(next->authsvr);
  EXPECT_EQ(next->authsvr->authid, 3);
  EXPECT_EQ(next->authsvr->sub_type, 9u);
  EXPECT_EQ(next->auth_type, 9);
  EXPECT_TRUE(next->authsvr->manualLogin());
  EXPECT_EQ(next->authsvr->carry, 2u);
  EXPECT_EQ(next->authsvr->carry_passw, "carried-secret");
  EXPECT_EQ(next->authsvr->code_target, "138****0000");

  // A failed step still brings the attempts left and the gateway's message.
  const auto failed = HVUserInfo::userinfoWithBrokerRsp(hvmodels::LoadFixture("auth_failed.json"));
  EXPECT_EQ(failed->pass_error_lefts, 2);
  EXPECT_EQ(failed->errorMessage, "password wrong");
  // The failed step gives an empty ticket rather than none, and still has an auth server, with id
  // 0 and no name.
  EXPECT_EQ(failed->ticket, "");
  ASSERT_TRUE(failed->authsvr);
  EXPECT_EQ(failed->authsvr->authid, 0);
  EXPECT_EQ(failed->authsvr->name, std::nullopt);
  EXPECT_TRUE(failed->authsvr->code_target_addible);

  const auto last = HVUserInfo::userinfoWithBrokerRsp(hvmodels::LoadFixture("auth_last.json"));
  EXPECT_EQ(last->uid, 1001u);
  // In the last step, both the server id and auth_type fall to 0, and a password reset is not
  // offered.
  EXPECT_EQ(last->authsvr->authid, 0);
  EXPECT_EQ(last->auth_type, 0);
  EXPECT_FALSE(last->pass_resetable);
}

TEST(UserInfoTest, FreshAndChainStart) {
  // A null, array or string reply gives a fresh object with nothing set and no auth server.
  for (const HVJSON& nothing : {HVJSON(), Parse("[]"), Parse(R"("x")")}) {
    const auto fresh = HVUserInfo::userinfoWithBrokerRsp(nothing);
    EXPECT_EQ(fresh->username, std::nullopt);
    EXPECT_EQ(fresh->ticket, std::nullopt);
    EXPECT_EQ(fresh->authsvr, nullptr);
    EXPECT_TRUE(fresh->extra.is_null());
  }
  const auto server = std::make_shared<HVAuthServerInfo>();
  server->authid = 4;
  // The given server is kept as the same pointer; nullptr instead yields a new server with id 0.
  EXPECT_EQ(HVUserInfo::userinfoWithAuthSvr(server)->authsvr, server);
  const auto chain = HVUserInfo::userinfoWithAuthSvr(nullptr);
  ASSERT_TRUE(chain->authsvr);
  EXPECT_EQ(chain->authsvr->authid, 0);
  EXPECT_EQ(chain->username, std::nullopt);
}

TEST(UserInfoTest, ReadingRules) {
  // Strings are read as numbers ("-3" gives -3 and "2" gives true), and 2.5 truncates to 2. A
  // number where a string belongs gives "", and an extra that is not an object gives null. With
  // next_auth as an array, the auth server still exists with id 0, and auth_json stays "".
  const auto info = HVUserInfo::userinfoWithBrokerRsp(Parse(
      R"({"uid": "-1", "eid": 2.5, "username": 5, "extra": "x", "next_auth": [1],
          "pass_resetable": "2", "pass_error_lefts": "-3", "login_json": {"a": 1}})"));
  EXPECT_EQ(info->uid, std::numeric_limits<uint64_t>::max());  // unsigned, as the gateway's id
  EXPECT_EQ(info->eid, 2u);
  EXPECT_EQ(info->username, "");
  EXPECT_TRUE(info->extra.is_null());
  ASSERT_TRUE(info->authsvr);
  EXPECT_EQ(info->authsvr->authid, 0);
  EXPECT_TRUE(info->pass_resetable);
  EXPECT_EQ(info->pass_error_lefts, -3);
  EXPECT_EQ(info->auth_json, "");
}

}  // namespace
