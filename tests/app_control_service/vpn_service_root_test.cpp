// Another local account reaches the service's port: it reads the state, but cannot log the user
// in or out whatever page it claims to be.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/app_control_service/vpn_service_fixture.h"
#include "tests/support/hv_client_core.h"
#include "tests/support/hv_test_other_uid.h"

namespace {

// shell_ records each login command the service would run, and Take() hands the records over and
// clears them.
class VPNServiceRoot : public hvtest::VPNServiceTestOn<hvtest::ClientCoreTest> {
 protected:
  // One request from the other account; what came back.
  std::string AsOther(const std::string& target, const std::string& headers = "") {
    hvtest::OtherUidClient client;
    // The request is written by hand with Connection: close, so that the server's close marks the
    // end of the answer.
    EXPECT_TRUE(client.Start(svc_port_,
                             "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                                 "Connection: close\r\n\r\n",
                             20000));
    const hvtest::OtherUidResult result = client.Finish();
    EXPECT_EQ(result.status, 0) << "the server closes after its answer";
    return result.received;
  }
  hvtest::RecordingShell shell_;
};

TEST_F(VPNServiceRoot, AnotherAccountReadsTheStateButCannotLogInOrOut) {
  // Connecting under another account's uid needs root, so without it the test is skipped rather
  // than failed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  // A login from this account first succeeds and records exactly one command. This shows the
  // refusals below come from the caller's account and not from a broken path.
  ASSERT_EQ(Curl("/_inner/vpnservice?method=login&vpn_host=gw.example&vpn_user=alice").status, 200);
  ASSERT_EQ(shell_.Take().size(), 1u);
  // Without a page, with a loopback Origin, and with Sec-Fetch-Site none, each of these headers
  // alone is allowed for the user's own account. From another uid, all six login and logout
  // requests must get 403.
  for (const char* headers : {"", "Origin: http://127.0.0.1\r\n", "Sec-Fetch-Site: none\r\n"}) {
    for (const char* method : {"login", "logout"}) {
      const hvtest::HttpAnswer answer = hvtest::ParseCurl(AsOther(
          std::string("/_inner/vpnservice?method=") + method + "&vpn_user=mallory", headers));
      EXPECT_EQ(answer.status, 403) << method << " " << headers;
      EXPECT_EQ(hv_json_get_int(answer.json()["error"], "code"), 403);
    }
  }
  // None of the refused requests reached the shell.
  EXPECT_TRUE(shell_.Take().empty());
  const hvtest::HttpAnswer status = hvtest::ParseCurl(AsOther("/_inner/vpnservice?method=status"));
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(hv_json_dump(status.json()["result"]),
            R"({"status": "offline", "vpn_host": "", "vpn_port": 0, "vpn_user": ""})");
  // The earlier login by alice is still the last one; mallory's requests changed nothing.
  EXPECT_EQ(service_->lastLogin().user, "alice");
}

}  // namespace
