// The gateway timing through the real core to the test gateway: answered, refused, cancelled.
#include <string>

#include <gtest/gtest.h>

#include "app/ui/tools/hvx_network_probe.h"
#include "app/ui/tools/hvx_tools_network_vc.h"
#include "tests/app_ui_tools/netinfo_fixture.h"
#include "tests/support/hv_core_log_capture.h"
#include "tests/support/hv_qt_gateway_core.h"

namespace {

class GatewayProbeIntegration : public hvtest::QtGatewayCoreTest {
 protected:
  std::string Key() const { return "ssl://127.0.0.1:" + std::to_string(Port()); }
};

// Each case scripts the gateway's reply to tag 0x02000202, runs one probe and waits up to 15 s for
// its single callback; an answer carries a "delay" of at least 1, while a gateway that closes
// early yields an empty answer.
TEST_F(GatewayProbeIntegration, PortalAnswerTimesTheGatewayAndAFailureReportsNoDelay) {
  struct Case {
    const char* what;
    const char* script;
    bool ok;
  } cases[] = {
      {"portal answered", "{}", true},
      {"gateway closes early", R"({"replies": {"0x02000202": {"fault": "close"}}})", false},
  };
  // One probe serves both cases, so its in-flight entry must be gone after the first answer; a
  // second probe for the same key while one is in flight is ignored.
  HVXNetworkProbe probe;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gateway_->SetScript(c.script);
    // Frames are counted from this point so the first case's frame does not count toward the
    // second.
    const size_t frames_before = Frames().size();
    int calls = 0;
    HVXProbeAnswer answer;
    probe.probeConnectivitySSLComplection(Key(), [&](const HVXProbeAnswer& a) {
      EXPECT_TRUE(HVDispatch::isMainThread());
      ++calls;
      answer = a;
    });
    ASSERT_TRUE(RunUntil([&] { return calls > 0; }, 15000));
    EXPECT_EQ(Frames().size(), frames_before + 1);
    if (c.ok) {
      ASSERT_EQ(answer.count("delay"), 1u);
      EXPECT_GE(std::stoll(answer["delay"]), 1);
    } else {
      EXPECT_TRUE(answer.empty());
    }
    EXPECT_EQ(probe.probesInFlight(), 0u);
  }
}

// The gateway stalls its reply for 8 s, which keeps the probe in flight long enough to clear it.
TEST_F(GatewayProbeIntegration, ClearingAbortsTheRequestOnceAndReportsNothing) {
  gateway_->SetScript(R"({"replies": {"0x02000202": {"fault": "stall", "stall_ms": 8000}}})");
  hvtest::CoreLogCapture logs;
  HVXNetworkProbe probe;
  int calls = 0;
  probe.probeConnectivitySSLComplection(Key(), [&](const HVXProbeAnswer&) { ++calls; });
  // The same gateway again while the first is in flight is ignored.
  probe.probeConnectivitySSLComplection(Key(), [&](const HVXProbeAnswer&) { ++calls; });
  // Holding the entry lets the test see, after clearing, that its stored request was reset.
  auto entry = probe.probeInFlight(Key());
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(entry->brokerMsgReq, nullptr) << "stored when the probe started";
  // Clearing only after the frame reached the gateway aborts a request that was really sent.
  ASSERT_TRUE(RunUntil([&] { return Frames().size() == 1; }));
  probe.clearAllRequests();
  ASSERT_TRUE(RunUntil([&] { return logs.Count("Executed sys_drop_tunnel") > 0; }));
  EXPECT_TRUE(entry->brokerMsgReq == nullptr);
  EXPECT_EQ(logs.Count("Executed sys_drop_tunnel"), 1u);
  EXPECT_EQ(calls, 0);
  // Still one frame: aborting sends nothing more to the gateway.
  EXPECT_EQ(Frames().size(), 1u);
}

// A second gateway listens on ::1 with its certificate's sha1 fingerprint registered, and the
// session points at it; the pane's row title must name the address in brackets.
TEST_F(GatewayProbeIntegration, ThePaneTimesAnIPv6GatewayNamedInBrackets) {
  HVTestGateway six;
  six.SetExtraArgs({"--host", "::1"});
  ASSERT_TRUE(six.Start()) << six.Error();
  ASSERT_NE(hv_ssl_fingerprint_put(
                "::1", six.Port(),
                HVTestGateway::OpensslFingerprint(six.CertPath("server.pem")).c_str(), "sha1"),
            nullptr);
  auto session = std::make_shared<hvtest::FakeToolsSession>();
  session->is_online = true;
  session->vpn_host = "::1";
  session->vpn_port = six.Port();
  HVXToolsSession::setShared(session);
  // No public site or address service is asked.
  HVSettings::SetString(kHVSettingNetinfoSites, "http://127.0.0.1:1/");
  HVSettings::Remove(kHVSettingNetinfoIPInfoHosts);
  {
    HVXToolsNetworkVC pane;
    pane.routeSource = [] { return std::vector<HVXRouteLine>(); };
    pane.show();
    const QString url = QStringLiteral("ssl://[::1]:%1").arg(six.Port());
    std::shared_ptr<HVXNetinfoTask> row;
    ASSERT_TRUE(RunUntil(
        [&] {
          for (const auto& task : pane.tasks()) {
            // "..." is the text a row shows while its result is pending.
            if (task->title.endsWith(url) && task->result && task->result->text != "...") {
              row = task;
            }
          }
          return row != nullptr;
        },
        20000));
    EXPECT_TRUE(row->result->text.contains(QString::fromUtf8(" 秒")))
        << row->result->text.toStdString();
    const std::vector<HVJSON> frames = six.Records("frame");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(hv_json_get_str(frames[0], "tag"), "0x02000202");
  }
  HVSettings::Remove(kHVSettingNetinfoSites);
  HVXToolsSession::setShared(nullptr);
}

}  // namespace
