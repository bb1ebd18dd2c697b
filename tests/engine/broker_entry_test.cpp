// The broker's entries with the core on its own thread: a gateway message over the core port,
// a control command in place on the core thread or over HTTP elsewhere, the delayed control
// task, and what each answers when it cannot run.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "core/engine/hv_core_entry.h"
#include "core/engine/session/hv_session.h"
#include "core/login/hv_broker_entry.h"
#include "core/runtime/hv_json.h"
#include "tests/engine/gateway_fixture.h"
#include "tests/support/hv_test_process.h"

namespace {

using hvtest::HttpdCatcher;
using hvtest::Parse;
using hvtest::WaitFor;

class BrokerEntryIntegration : public hvtest::GatewayCore {
 protected:
  hvtest::SlotFactories Handlers() override {
    return {
        {HVDockSlot::kHttpd, [] { return std::unique_ptr<HVTapDelegate>(new HttpdCatcher()); }}};
  }
  void TearDown() override {
    GatewayCore::TearDown();
    HVTapDock::SetSleepForTesting(nullptr);
  }
};

TEST_F(BrokerEntryIntegration, AGatewayMessageTravelsOverTheCorePort) {
  HVSession* session = g_hv_session;
  session->SetVpnServer("127.0.0.1", gateway_->Port(), "gateway.test");
  struct Case {
    const char* name;
    const char* message;
    const char* json;  // null: none given
    std::string script;
    int code;
  } cases[] = {
      {"a reply", "sac_get_portal", nullptr, "{}", 0},
      {"an empty parameter text", "sac_get_portal", "", "{}", 0},
      {"the session is gone", "sac_get_portal", "{}",
       R"({"replies": {"0x02000202": {"result": 33555460}}})", 0x02000404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->SetScript(c.script);
    char out[4096];
    EXPECT_EQ(HVBrokerMessage(c.message, c.json, out, sizeof(out)), c.code);
    EXPECT_TRUE(Parse(out).is_object()) << out;
    // The parameters went as "{}": the request was built from nothing and sent to the
    // session's gateway.
    ASSERT_EQ(gateway_->Records("frame").size(), 1u);
  }
  // The reply is cut to the buffer.
  char small[8];
  EXPECT_EQ(HVBrokerMessage("sac_get_portal", "{}", small, sizeof(small)), 0x02000404);
  EXPECT_EQ(strlen(small), 7u);
}

TEST_F(BrokerEntryIntegration, AGatewayMessageRefusesWhereItCannotBeServed) {
  char out[64] = "untouched";
  // On the core thread, which serves it.
  int code = 0;
  OnCore([&] { code = HVBrokerMessage("sac_get_portal", "{}", out, sizeof(out)); });
  EXPECT_EQ(code, 0x0FFFFFFF);
  EXPECT_STREQ(out, "untouched");
  // With the core stopped.
  hv_run_loop_free();
  EXPECT_EQ(HVBrokerMessage("sac_get_portal", "{}", out, sizeof(out)), 0x0FFFFFFF);
  EXPECT_STREQ(out, "untouched");
}

TEST_F(BrokerEntryIntegration, ACommandRunsInPlaceOnTheCoreThreadAndOverHttpElsewhere) {
  auto* httpd = Get<HttpdCatcher>(HVDockSlot::kHttpd);
  char out[256];
  // Over HTTP: the exchange's result; the command's own is in the reply.
  EXPECT_EQ(HVBrokerControl("no_such_command", R"({"a": 1})", out, sizeof(out)), 0);
  EXPECT_EQ(hv_json_get_str(Parse(out), "_errmsg"), "Method not found");
  EXPECT_EQ(hv_json_get_int(Parse(out), "errcode"), -32601);
  ASSERT_EQ(httpd->Requests().size(), 1u);
  EXPECT_EQ(httpd->Requests()[0].path, "/_inner/control/no_such_command");
  // A buffer of one byte gets the empty text and the result all the same.
  char one[1] = {'x'};
  EXPECT_EQ(HVBrokerControl("no_such_command", nullptr, one, sizeof(one)), 0);
  EXPECT_EQ(one[0], '\0');
  // On the core thread, in place: no connection.
  int code = 0;
  OnCore([&] { code = HVBrokerControl("no_such_command", "{}", out, sizeof(out)); });
  EXPECT_EQ(code, -32601);
  EXPECT_EQ(httpd->Requests().size(), 2u);
  // A name that does not fit the URL is refused, not cut.
  EXPECT_EQ(HVBrokerControl(std::string(200, 'n').c_str(), "{}", out, sizeof(out)), -1);
  EXPECT_STREQ(out, "");
}

TEST_F(BrokerEntryIntegration, ADelayedCommandIsSentLaterOnItsOwnThread) {
  auto* httpd = Get<HttpdCatcher>(HVDockSlot::kHttpd);
  std::string out = "untouched";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HVBrokerEntry::Control(out, "later_command", "{}", 300), 0);
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(httpd->Requests().empty());
  ASSERT_TRUE(WaitFor([&] { return httpd->Requests().size() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(httpd->Requests()[0].path, "/_inner/control/later_command");
}

TEST_F(BrokerEntryIntegration, ACommandWaitsAboutASecondForTheDockThenGivesUp) {
  HVTapDock::SetSleepForTesting([](int) {});
  HVExeCmd("core_suspend", nullptr, nullptr, 0);
  ASSERT_TRUE(WaitFor([] { return !HVTapDock::IsOpened(false); }));
  char out[16] = "untouched";
  EXPECT_EQ(HVBrokerControl("no_such_command", "{}", out, sizeof(out)), -1);
  EXPECT_STREQ(out, "untouched");
}

}  // namespace
