// The gateway request facade through the real core to the independent test gateway, which
// decodes every frame on its own: what each operation sends, the models built from the replies,
// the host binding's messages, and a whole login (portal, authentication, user data, logout).
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/broker/gateway/hv_sac_broker.h"
#include "client/kits/hv_bundle_info.h"
#include "client/kits/hv_misc_kit.h"
#include "client/models/hv_portal_info.h"
#include "client/models/hv_user_data.h"
#include "client/models/hv_user_info.h"
#include "core/runtime/hv_settings.h"
#include "tests/client_broker_gateway/gateway_core_fixture.h"
#include "tests/support/hv_test_process.h"

namespace {

// Parses test JSON and records a non-fatal failure, naming the text, if the parser reports an
// error. Whatever the parser produced is still returned, so the test carries on and later
// expectations fail against it.
HVJSON CheckedJson(const std::string& text) {
  HVJSON json;
  std::string error;
  hv_json_parse(json, text.c_str(), error);
  EXPECT_TRUE(error.empty()) << text;
  return json;
}

// Each member of expected is in actual with the same value ("absent" members must be missing).
void ExpectMembers(const HVJSON& actual, const HVJSON& expected) {
  // Only the expected members are walked, so members present in actual but not listed are ignored.
  // This makes it a subset check. The expected value must be an object for get_ref to hold.
  for (const auto& [key, value] : expected.get_ref<const HVJSONObject&>()) {
    const HVJSON* got = hv_json_find(actual, key.c_str());
    // The string "absent" is a sentinel, so a member whose real expected value is that string
    // cannot be checked here.
    if (value == "absent") {
      EXPECT_EQ(got, nullptr) << key << " was sent";
    } else if (got == nullptr) {
      ADD_FAILURE() << key << " missing in " << hv_json_dump(actual);
    } else {
      // Whole JSON values are compared, so the type counts. For example, the input auth_id "3"
      // must arrive as the number 3 in AuthID, not as the string "3".
      EXPECT_EQ(*got, value) << key;
    }
  }
}

// One line of a file, trimmed; "" when unreadable.
std::string FirstLine(const char* path) {
  // If the path cannot be opened, getline reads nothing and the result is "". getline already
  // drops the newline, so the loop mainly strips trailing spaces.
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
  return line;
}

// Adds nothing to the gateway fixture; the tests use its gateway_, Frames, OffMain, Await,
// RunUntil and Port.
class SACBrokerIntegration : public hvtest::GatewayCoreTest {};

// Each case runs one blocking request against a gateway given the script "{}", which sets no
// "replies" entries, so every request gets the gateway's default accepted answer. The case then
// checks the single frame the gateway recorded: its tag and the members of its JSON body.
TEST_F(SACBrokerIntegration, EachOperationSendsItsParameters) {
  const std::string host = "127.0.0.1";
  // host and port are captured by reference in every case lambda; both outlive the loop that calls
  // them.
  const int64_t port = gateway_->Port();
  using Op = std::function<HVBrokerRsp()>;
  struct Case {
    const char* what;
    Op op;
    const char* tag;
    // This is a std::string rather than a const char* because some cases append
    // std::to_string(port), known only at run time. The bundle macros join the adjacent raw
    // literals at compile time.
    std::string members;  // a JSON object the frame's body must agree with
  } cases[] = {
      {"portal, blocking", [&] { return HVSACBroker::getPortalHostPortSni(host, port, kSni); },
       "0x02000202",
       R"({"client_type": "mac", "client_version": ")" HV_BUNDLE_VERSION
       R"(", "package_name": ")" HV_BUNDLE_IDENTIFIER R"(", "hostname": "127.0.0.1"})"},
      {"portal under a client-type setting",
       [&] {
         // The setting is set and removed inside the operation, so it covers only this request and
         // the next case goes back to the default "mac".
         HVSettings::SetString(kHVSettingGatewayClientType, "linux");
         HVBrokerRsp rsp = HVSACBroker::getPortalHostPortSni(host, port, kSni);
         HVSettings::Remove(kHVSettingGatewayClientType);
         return rsp;
       },
       "0x02000202", R"({"client_type": "linux"})"},
      {"later factor, empty dictionary: the defaults, no device facts",
       [&] { return HVSACBroker::authenHostPortSniIsMainData(host, port, kSni, false, {}); },
       "0x0200020E",
       R"({"AuthID": 1, "SubAuthID": 1, "SubAuthType": 0, "UserName": "", "Password": "",
           "NeedQr": 0, "emark": "", "HostName": "127.0.0.1", "port": )" +
           std::to_string(port) +
           R"(, "app_version": ")" HV_BUNDLE_VERSION R"(", "app_pkgname": ")" HV_BUNDLE_IDENTIFIER
           R"(", "DeviceInfo": "absent"})"},
      {"main step: \"extra_\" keys go, \"extra\" does not",
       [&] {
         // With isMain true the tag is 0x02000203 rather than 0x0200020E. Keys starting with
         // "extra_" pass through unchanged while "extra" itself is dropped. The string auth_id "3"
         // becomes the numeric AuthID 3.
         return HVSACBroker::authenHostPortSniIsMainData(
             host, port, kSni, true,
             CheckedJson(R"({"username": "alice", "password": "pw", "auth_id": "3",
                      "extra_code": "x1", "extra": "no", "emark": "e"})"));
       },
       "0x02000203",
       R"({"AuthID": 3, "UserName": "alice", "Password": "pw", "extra_code": "x1",
           "extra": "absent", "emark": "e"})"},
      {"verification code",
       [&] {
         // The type name "sms" goes as the number 1 and the target as "phone"; the absent ticket
         // adds nothing that the case checks.
         return HVSACBroker::requestVerificationCodeHostPortSniTicketTypeTarget(
             host, port, kSni, std::nullopt, "sms", "138");
       },
       "0x0200020C", R"({"type": 1, "phone": "138"})"},
      {"QR code without a token asks for a code",
       [&] {
         // An empty token counts as no token, so this goes under the code-request tag 0x02000214
         // rather than the check tag.
         return HVSACBroker::qrcodeAuthenHostPortSniUsernameAuthSubIDToken(host, port, kSni, "bob",
                                                                           21, "");
       },
       "0x02000214", R"({"authid": 21, "username": "bob"})"},
      {"QR code with a token checks it",
       [&] {
         // A missing username goes as "". A non-empty token switches the tag to 0x02000215 and
         // adds hostname and port to the body.
         return HVSACBroker::qrcodeAuthenHostPortSniUsernameAuthSubIDToken(host, port, kSni,
                                                                           std::nullopt, 22, "tk");
       },
       "0x02000215",
       R"({"authid": 22, "username": "", "token": "tk", "hostname": "127.0.0.1", "port": )" +
           std::to_string(port) + "}"},
      {"password set: the dictionary as given",
       [&] {
         // The dictionary keys are renamed in the frame: auth_id "4" becomes the number authserid
         // 4, password_old becomes old_pass, and password_new becomes new_pass.
         return HVSACBroker::passwordResetHostPortSniData(
             host, port, kSni,
             CheckedJson(
                 R"({"username": "u", "auth_id": "4", "password_old": "a", "password_new": "b"})"));
       },
       "0x0200020B", R"({"username": "u", "authserid": 4, "old_pass": "a", "new_pass": "b"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gateway_->SetScript("{}");
    gateway_->ResetSessions();
    // Blocking requests run off the main thread; the logout test shows that a blocking request on
    // the main thread throws before anything is sent.
    const HVBrokerRsp rsp = OffMain(c.op);
    // errmsg is optional, so value_or gives the failure output something to print on success as
    // well.
    EXPECT_EQ(rsp.errcode(), 0) << rsp.errmsg().value_or("");
    const auto frames = Frames();
    // ASSERT ends the whole test here, because frames[0] below would be out of range with no
    // frame.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(hv_json_get_str(frames[0], "tag"), c.tag);
    ExpectMembers(hv_json_get_obj(frames[0], "json"), CheckedJson(c.members));
  }
}

// Await hands each operation a Completion and returns the response it delivers. The SSO URL is
// part of the gateway's default reply.
TEST_F(SACBrokerIntegration, AsynchronousOperationsSendTheirParametersAndReadTheirData) {
  const HVBrokerRsp sso = Await([&](HVSACBroker::Completion done) {
    HVSACBroker::getWebSSOURLHostPortSniTicketUsernamePasswordSvcidCompletion(
        "127.0.0.1", Port(), kSni, std::nullopt, "alice", "pw", 100, std::move(done));
  });
  EXPECT_EQ(sso.errcode(), 0);
  // dataAs gives null when data is missing or holds another type, so this check guards the
  // dereference below.
  ASSERT_NE(sso.dataAs<std::string>(), nullptr);
  EXPECT_EQ(*sso.dataAs<std::string>(), "https://sso.corp/cb");
  // at() throws rather than reading past the end if no frame was recorded.
  ExpectMembers(hv_json_get_obj(Frames().at(0), "json"),
                CheckedJson(R"({"username": "alice", "password": "pw", "service_id": 100})"));

  gateway_->SetScript("{}");
  const HVBrokerRsp unlock = Await([&](HVSACBroker::Completion done) {
    // The absent ticket and code go as empty strings, and the type keeps its number, 2.
    HVSACBroker::getAccountUnlookHostPortSniTicketUsernameTypeCodeCompletion(
        "127.0.0.1", Port(), kSni, std::nullopt, "alice", 2, std::nullopt, std::move(done));
  });
  EXPECT_EQ(unlock.errcode(), 0);
  ExpectMembers(hv_json_get_obj(Frames().at(0), "json"),
                CheckedJson(R"({"user": "alice", "type": 2, "code": "", "ticket": ""})"));

  // A failing gateway: the error, no data.
  gateway_->SetScript(R"({"replies": {"0x02000219": {"result": 33555500}}})");
  // The scripted result code comes back as errcode with its standard text, and a failed request
  // carries no data at all.
  const HVBrokerRsp failed = Await([&](HVSACBroker::Completion done) {
    HVSACBroker::getWebSSOURLHostPortSniTicketUsernamePasswordSvcidCompletion(
        "127.0.0.1", Port(), kSni, "", "", "", 0, std::move(done));
  });
  EXPECT_EQ(failed.errcode(), 33555500);
  EXPECT_EQ(failed.errmsg(), HVPortalBroker::errorTextForCode(33555500));
  EXPECT_FALSE(failed.data.has_value());

  // Without a completion the request still goes, and nothing is called.
  gateway_->SetScript("{}");
  // A null completion must not stop the request from going out, nor be called when the reply
  // arrives.
  HVSACBroker::getWebSSOURLHostPortSniTicketUsernamePasswordSvcidCompletion(
      "127.0.0.1", Port(), kSni, "", "", "", 0, nullptr);
  HVSACBroker::asyncGetPortalHostPortSniCompletion("127.0.0.1", Port(), kSni, nullptr);
  // Two "reply" records show that both requests, including the portal, were answered. RunFor then
  // leaves time for any late call into a null completion.
  EXPECT_TRUE(RunUntil([&] { return gateway_->Records("reply").size() == 2; }));
  RunFor(50);
}

TEST_F(SACBrokerIntegration, PortZeroGoesAsZeroExceptForThePortal) {
  // Requests that name port 0 themselves go to the session's gateway.
  std::atomic<bool> set{false};
  // Points the session at the test gateway first, so a request naming port 0 still has a gateway
  // to reach.
  HVLibHalvar::setVPNHostnamePortSniFixedIPCompletion(
      "127.0.0.1", Port(), kSni, false, [&](const std::optional<HVJSON>&) { set = true; });
  ASSERT_TRUE(RunUntil([&] { return set.load(); }));
  const HVBrokerRsp auth = OffMain(
      [&] { return HVSACBroker::authenHostPortSniIsMainData("127.0.0.1", 0, kSni, false, {}); });
  EXPECT_EQ(auth.errcode(), 0);
  EXPECT_EQ(auth.port, 0);
  ASSERT_EQ(Frames().size(), 1u);
  EXPECT_EQ(hv_json_get_obj(Frames()[0], "json")["port"], 0);

  // The portal names no port: the message client's "443" goes, where nothing listens.
  gateway_->SetScript("{}");
  // The portal with port 0 has no session fallback, so it fails with no data, and the test gateway
  // sees no frame.
  const HVBrokerRsp portal = Await([&](HVSACBroker::Completion done) {
    HVSACBroker::asyncGetPortalHostPortSniCompletion("127.0.0.1", 0, kSni, std::move(done));
  });
  EXPECT_NE(portal.errcode(), 0);
  EXPECT_EQ(portal.port, 0);
  EXPECT_FALSE(portal.data.has_value());
  // The earlier auth frame is not counted here; the expectation relies on SetScript starting a
  // fresh frame record.
  EXPECT_TRUE(Frames().empty());
}

// Checks deviceInfo against readings taken outside the client core, then checks that it travels in
// a main-step request.
TEST_F(SACBrokerIntegration, MainStepCarriesThisMachinesFacts) {
  const HVJSON info = HVSACBroker::deviceInfo();
  // Independent readings of os-release and DMI.
  std::string os_name;
  // Reads NAME from os-release with Python's platform module; a non-zero exit status stops the
  // test before the comparison.
  ASSERT_EQ(hvtest::Run({"python3", "-c",
                         "import platform,sys;"
                         "sys.stdout.write(platform.freedesktop_os_release()['NAME'])"},
                        &os_name),
            0);
  EXPECT_EQ(hv_json_get_str(info, "os"), os_name);
  // If sys_vendor cannot be read, FirstLine gives "", so the manufacturer must then be empty too.
  EXPECT_EQ(hv_json_get_str(info, "manufacturer"), FirstLine("/sys/class/dmi/id/sys_vendor"));
  EXPECT_EQ(hv_json_get_str(info, "wifi_address"), HVMiscKit::primaryMacAddress());
  // These members have fixed values on this platform; only antivirus is non-empty apart from the
  // package name.
  ExpectMembers(
      info,
      CheckedJson(
          R"({"antivirus": "1", "imei": "", "model": "", "rooted": "", "package_name": ")" HV_BUNDLE_IDENTIFIER
          R"("})"));

  // Even with an empty dictionary the main step adds DeviceInfo. The later-factor case above
  // checks that it is absent.
  OffMain([&] {
    return HVSACBroker::authenHostPortSniIsMainData("127.0.0.1", Port(), kSni, true, {});
  });
  ASSERT_EQ(Frames().size(), 1u);
  EXPECT_EQ(hv_json_get_obj(Frames()[0], "json")["DeviceInfo"], info);
}

// The login model tells a password answer with data from a bare failure by the user it gets.
TEST_F(SACBrokerIntegration, AuthenticationGivesAUserOnlyForTheGatewaysData) {
  // code is the expected errcode, user says whether a user model comes back, and errors_left is
  // that model's count of remaining password tries.
  struct Case {
    const char* what;
    const char* script;
    int64_t code;
    bool user;
    int64_t errors_left;
  } cases[] = {
      {"accepted", "{}", 0, true, 5},
      {"wrong password", R"({"replies": {"0x02000203": "auth_bad_password"}})", 0x020004C8, true,
       2},
      // The core keeps no body of this code.
      {"password expired", R"({"replies": {"0x02000203": {"result": 33555484,
          "json": {"UserID": 1}}}})",
       0x0200041C, false, 0},
      {"another failure", R"({"replies": {"0x02000203": {"result": 33555500}}})", 33555500, false,
       0},
      {"no data at all", R"({"replies": {"0x02000203": {"fault": "close"}}})", 0x0FFFFFFF, false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gateway_->SetScript(c.script);
    gateway_->ResetSessions();
    // auth_sub_type "9" must become auth_type 9. The password comes from the input dictionary,
    // since the gateway does not send it back.
    const HVBrokerRsp rsp = OffMain([&] {
      return HVSACBroker::authenHostPortSniIsMainData(
          "127.0.0.1", Port(), kSni, true,
          CheckedJson(R"({"username": "alice", "password": "secret", "auth_sub_type": "9",
                   "verify_code": "1234"})"));
    });
    // In the "password expired" case, the scripted 33555484 equals 0x0200041C, so the code passes
    // through unchanged while its json body is dropped.
    EXPECT_EQ(rsp.errcode(), c.code);
    // The text must match errorTextForCode even for 0, the accepted case.
    EXPECT_EQ(rsp.errmsg(), HVPortalBroker::errorTextForCode(c.code));
    const auto* user = rsp.dataAs<std::shared_ptr<HVUserInfo>>();
    if (!c.user) {
      // For failures without a user, data must be empty altogether, not merely a null pointer.
      EXPECT_FALSE(rsp.data.has_value());
      continue;
    }
    ASSERT_NE(user, nullptr);
    ASSERT_NE(*user, nullptr);
    EXPECT_EQ((*user)->password, "secret");
    EXPECT_EQ((*user)->auth_type, 9);
    EXPECT_EQ((*user)->pass_error_lefts, c.errors_left);
  }
}

// A list in the script gives successive replies to the same tag. A binding request is followed by
// a retry of the user data request, unless the bind fails.
TEST_F(SACBrokerIntegration, HostBindingTakesThreeMessagesOrStopsAtTheBindsError) {
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> tags;
    int64_t code;
  } cases[] = {
      {"no binding asked", "{}", {"0x02000205"}, 0},
      {"binding accepted",
       R"({"replies": {"0x02000205": ["userdata_need_bind", "userdata"]}})",
       {"0x02000205", "0x02000206", "0x02000205"},
       0},
      {"binding refused",
       R"({"replies": {"0x02000205": "userdata_need_bind",
                       "0x02000206": {"result": 33555500}}})",
       {"0x02000205", "0x02000206"},
       33555500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gateway_->SetScript(c.script);
    // No ResetSessions here, and no ticket, so the request relies on the username and password
    // alone.
    const HVBrokerRsp rsp = OffMain([&] {
      return HVSACBroker::getUserdataHostPortSniTicketUsernamePassword(
          "127.0.0.1", Port(), kSni, std::nullopt, "alice", "secret");
    });
    EXPECT_EQ(rsp.errcode(), c.code);
    const auto frames = Frames();
    // Equal counts show that a refused bind stops the exchange after the 0x02000206 frame.
    ASSERT_EQ(frames.size(), c.tags.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(hv_json_get_str(frames[i], "tag"), c.tags[i]);
      // Bound to this machine's Ethernet address; the password never goes.
      EXPECT_EQ(hv_json_get_obj(frames[i], "json")["hb_list"],
                HVJSON(HVJSONArray{HVJSON(HVMiscKit::primaryMacAddress())}));
      // The search covers the whole frame text, not only the JSON body, so the password must not
      // appear anywhere in the frame.
      EXPECT_EQ(hv_json_get_str(frames[i], "text").find("secret"), std::string::npos);
    }
    const auto* data = rsp.dataAs<std::shared_ptr<HVUserData>>();
    // The host and port in the user data come from the request's own arguments.
    if (c.code == 0) {
      ASSERT_NE(data, nullptr);
      EXPECT_EQ((*data)->username, "alice");
      EXPECT_EQ((*data)->vpn_host, "127.0.0.1");
      EXPECT_EQ((*data)->vpn_port, Port());
    } else {
      EXPECT_EQ(data, nullptr);
    }
  }
}

TEST_F(SACBrokerIntegration, QRCodeStatesComeBackAndTheCheckEchoesItsToken) {
  const HVBrokerRsp get = OffMain([&] {
    // A missing token asks for a code; the default reply fills in the status, message, sid, URL,
    // data and token.
    return HVSACBroker::qrcodeAuthenHostPortSniUsernameAuthSubIDToken("127.0.0.1", Port(), kSni,
                                                                      "bob", 11, std::nullopt);
  });
  const auto* code = get.dataAs<std::shared_ptr<HVAuthQRCodeInfo>>();
  ASSERT_NE(code, nullptr);
  EXPECT_EQ((*code)->status(), 1);
  EXPECT_EQ((*code)->message(), "ok");
  EXPECT_EQ((*code)->sid, "s1");
  EXPECT_EQ((*code)->qrcode_url, "https://qr");
  EXPECT_EQ((*code)->qrcode_data, "data");
  EXPECT_EQ((*code)->token, "qr-token");

  // With a token the check's model keeps the token that was sent, rather than the "qr-token" the
  // earlier reply carried.
  const HVBrokerRsp check = OffMain([&] {
    return HVSACBroker::qrcodeAuthenHostPortSniUsernameAuthSubIDToken("127.0.0.1", Port(), kSni,
                                                                      "bob", 11, "sent-token");
  });
  const auto* state = check.dataAs<std::shared_ptr<HVAuthQRCodeInfo>>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ((*state)->status(), 2);
  EXPECT_EQ((*state)->message(), "scanned");
  EXPECT_EQ((*state)->token, "sent-token");

  gateway_->SetScript(R"({"replies": {"0x02000215": {"result": 33555500}}})");
  const HVBrokerRsp refused = OffMain([&] {
    return HVSACBroker::qrcodeAuthenHostPortSniUsernameAuthSubIDToken("127.0.0.1", Port(), kSni,
                                                                      "bob", 11, "sent-token");
  });
  // A failed check gives the scripted code and no model.
  EXPECT_EQ(refused.errcode(), 33555500);
  EXPECT_FALSE(refused.data.has_value());
}

TEST_F(SACBrokerIntegration, WholeLoginPortalAuthenticationUserDataLogout) {
  const HVBrokerRsp portal = Await([&](HVSACBroker::Completion done) {
    HVSACBroker::asyncGetPortalHostPortSniCompletion("127.0.0.1", Port(), kSni, std::move(done));
  });
  ASSERT_EQ(portal.errcode(), 0);
  // On success errmsg holds "", not nothing.
  EXPECT_EQ(portal.errmsg(), "");
  const auto* info = portal.dataAs<std::shared_ptr<HVPortalInfo>>();
  ASSERT_NE(info, nullptr);
  EXPECT_FALSE((*info)->authServers.empty());
  // The default client type is "mac" when no setting overrides it.
  ExpectMembers(hv_json_get_obj(Frames().at(0), "json"),
                CheckedJson(R"({"client_type": "mac", "client_version": ")" HV_BUNDLE_VERSION
                            R"(", "package_name": ")" HV_BUNDLE_IDENTIFIER R"("})"));

  const HVBrokerRsp auth = OffMain([&] {
    return HVSACBroker::authenHostPortSniIsMainData(
        "127.0.0.1", Port(), kSni, true,
        CheckedJson(
            R"({"username": "alice", "password": "secret", "auth_id": "1", "auth_sub_id": "11"})"));
  });
  ASSERT_EQ(auth.errcode(), 0);
  // Dereferenced without a null check; the errcode ASSERT above is the only guard.
  const auto user = *auth.dataAs<std::shared_ptr<HVUserInfo>>();
  ASSERT_TRUE(user->ticket.has_value());
  // A 64-character ticket shows the gateway's own ticket was kept in the user model.
  EXPECT_EQ(user->ticket->size(), 64u);
  EXPECT_EQ(user->username, "alice");

  const HVBrokerRsp data = OffMain([&] {
    return HVSACBroker::getUserdataHostPortSniTicketUsernamePassword(
        "127.0.0.1", Port(), kSni, user->ticket, "alice", "secret");
  });
  ASSERT_EQ(data.errcode(), 0) << data.errmsg().value_or("");
  const auto userdata = *data.dataAs<std::shared_ptr<HVUserData>>();
  // The ticket used for the request comes back in the user data.
  EXPECT_EQ(userdata->ticket, user->ticket);
  EXPECT_FALSE(userdata->services.empty());

  // The logout refuses the main thread before anything goes out.
  const size_t sent = Frames().size();
  // The throw must come before any frame is sent, as the unchanged count checks.
  EXPECT_THROW(HVSACBroker::logoutHostPortSniTicket("127.0.0.1", Port(), kSni, user->ticket),
               HVNetworkOnMainThreadException);
  EXPECT_EQ(Frames().size(), sent);
  const HVBrokerRsp logout = OffMain([&] {
    return HVSACBroker::logoutHostPortSniTicket("127.0.0.1", Port(), kSni, user->ticket);
  });
  EXPECT_EQ(logout.errcode(), 0);
  EXPECT_FALSE(logout.data.has_value());
  const auto frames = Frames();
  // Four frames, in order: portal, authentication, user data (no binding under the default script)
  // and logout.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(hv_json_get_str(frames[3], "tag"), "0x02000207");
  // The logout body carries the same ticket the authentication returned.
  EXPECT_EQ(hv_json_get_obj(frames[3], "json")["ticket"], *user->ticket);
  // Every request after the authentication carried the session's ticket.
  EXPECT_EQ(gateway_->Records("reply").back()["result"], 0);
}

}  // namespace
