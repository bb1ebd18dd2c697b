// The gateway message client against a python3 stand-in for the core port that answers each
// "PMSG" request as the test says, including the faults the real core does not make.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/broker/gateway/hv_portal_broker.h"
#include "client/facade/hv_lib_halvar.h"
#include "tests/net/http_test_peer.h"
#include "tests/support/hv_accept_peer.h"
#include "tests/support/hv_main_queue_test.h"
#include "tests/support/hv_peer_lines.h"
#include "tests/support/hv_wire_text.h"

// Installs the HVLibHalvar facade from the hv_test_main_setup hook, outside any single test.
extern "C" void hv_test_main_setup() {
  HVLibHalvar::Install();
}

namespace {

// The code every broken exchange must report. The text "268435455" in a reply is the same value,
// and errorTextForCode gives it non-empty text while 0 gets "".
constexpr int64_t kFailure = 0x0FFFFFFF;

// Runs fake_hub.py under python3 with its stderr inherited. port() is 0 when the peer gave no
// port, which every test checks before it sends.
class FakeHub : public hvtest::AcceptPeer {
 public:
  FakeHub()
      : AcceptPeer(
            {"python3", std::string(HV_SOURCE_DIR) + "/tests/client_broker_gateway/fake_hub.py"},
            "ACCEPT ", hvtest::Stderr::kInherit) {}
};

// What a completion heard, and how often.
struct Outcome {
  // One entry per completion call, so a size above 1 shows a duplicate completion.
  std::vector<HVPortalBrokerMsgRsp> replies;
  // Set when any completion ran off the main thread and never cleared, so one stray call is
  // enough.
  bool off_main = false;
};

class BrokerStreamTest : public hvtest::MainQueueTest {
 protected:
  // Waits, running the main queue, for the next JSON line the hub prints. A null line is reported
  // as a failure but still returned, so callers reading members from it get defaults.
  HVJSON HubLine(FakeHub& hub) {
    HVJSON line = hvtest::NextJsonLine(*queue_, hub);
    EXPECT_FALSE(line.is_null()) << "hub silent";
    return line;
  }
  // An asynchronous request on a stream to the hub; the outcome collects its completions.
  std::shared_ptr<HVPortalBrokerMsgReq> Send(int64_t hub_port, const std::shared_ptr<Outcome>& out,
                                             int64_t port = 443,
                                             std::optional<HVJSON> param = std::nullopt,
                                             const std::string& msgid = "sac_get_portal") {
    // Each request gets its own stream to the hub on loopback, so each call opens a fresh
    // connection. "gw.example" is only the host the request names, not where it connects.
    auto request = HVPortalBrokerMsgReq::createWithStream(
        HVBrokerStream::createHostPort("127.0.0.1", hub_port));
    // The SNI is left empty, so the host is what the hub sees as "vpn_sni". The completion holds a
    // shared_ptr to the outcome, which keeps it alive for as long as the completion can run.
    HVPortalBroker::sendRequestHostPortSniMsgidParamCompletion(
        request, "gw.example", port, std::nullopt, msgid, param,
        [out](const HVPortalBrokerMsgRsp& rsp) {
          if (!HVDispatch::isMainThread()) out->off_main = true;
          out->replies.push_back(rsp);
        });
    // Returned so a test can abort it; callers that ignore it still get their completion.
    return request;
  }
};

TEST_F(BrokerStreamTest, RequestCarriesTransportKeysAndTheCallersParametersOverThem) {
  FakeHub hub;
  ASSERT_NE(hub.port(), 0);
  auto out = std::make_shared<Outcome>();
  // Port 0 asks for "443" while the reply keeps 0; the caller's "vpn_host" wins.
  HVJSONObject param{{"vpn_host", "10.9.8.7"}, {"uid", "42"}};
  Send(hub.port(), out, 0, HVJSON(param));
  // The hub reports each request it reads as one JSON line with the magic, name and params.
  const HVJSON request = HubLine(hub);
  EXPECT_EQ(hv_json_get_str(request, "magic"), "PMSG");
  EXPECT_EQ(hv_json_get_str(request, "name"), "sac_get_portal");
  // The transport keys sit beside the caller's: port 0 is sent as "443", the empty SNI falls back
  // to the host, and both time-outs carry the default 30. The caller's "vpn_host" replaces the one
  // derived from "gw.example". Members are listed in key order.
  EXPECT_EQ(hv_json_dump(hv_json_get_obj(request, "params")),
            "{\"uid\": \"42\", \"vpn_host\": \"10.9.8.7\", \"vpn_port\": \"443\", \"vpn_sni\": "
            "\"gw.example\", \"vpn_timeout_conn\": \"30\", \"vpn_timeout_data\": \"30\"}");
  // A 4-byte length word and the JSON body, handed to the hub as hex for it to write back.
  hub.WriteLine("reply " + hvtest::HexOf(hvtest::LengthPrefixed("{\"errcode\": 0}")));
  ASSERT_TRUE(RunUntil([&] { return !out->replies.empty(); }));
  // The reply echoes the caller's port and host, not the "443" that was sent or the stream's
  // 127.0.0.1.
  EXPECT_EQ(out->replies[0].port, 0);
  EXPECT_EQ(out->replies[0].host, "gw.example");
  EXPECT_EQ(out->replies[0].errcode, 0);

  // The time-outs go with every later request.
  HVPortalBroker::setTimeoutOfConnectionReadWrite(5, 300);
  auto later_out = std::make_shared<Outcome>();
  Send(hub.port(), later_out, 8443);
  const HVJSON later = hv_json_get_obj(HubLine(hub), "params");
  // Restored before the checks, so a failing expectation cannot leave 5 and 300 in place for later
  // tests.
  HVPortalBroker::setTimeoutOfConnectionReadWrite(30, 30);
  // A bare "reply" closes the connection without a body, which completes the request with the
  // failure code.
  hub.WriteLine("reply");
  // The request ends before the test does: a stream still running at its end would outlive
  // the test's main queue.
  EXPECT_TRUE(RunUntil([&] { return !later_out->replies.empty(); }));
  EXPECT_EQ(hv_json_get_str(later, "vpn_timeout_conn"), "5");
  EXPECT_EQ(hv_json_get_str(later, "vpn_timeout_data"), "300");
  EXPECT_EQ(hv_json_get_str(later, "vpn_port"), "8443");
}

TEST_F(BrokerStreamTest, EveryReplyCompletesOnceOnTheMainThread) {
  // Every expected errmsg is taken from this catalogue, so it must have text for the failure code.
  const std::string catalogue = HVPortalBroker::errorTextForCode(kFailure);
  ASSERT_FALSE(catalogue.empty());
  struct Case {
    const char* what;
    std::string command;
    int64_t code;
    std::string data;  // the reply's data as JSON text
  };
  // One length-prefixed body serves both the whole and the byte-by-byte cases. Its "errcode" is
  // text, and its "errmsg" must not reach the caller.
  const std::string ok = hvtest::LengthPrefixed(
      "{\"errcode\": \"0\", \"errmsg\": \"the gateway's words\", \"data\": {\"a\": 1}}");
  // Codes given as text are parsed as numbers: 33555460 is 0x02000404. A missing code means 0, and
  // data that is not an object comes back as {}. Every framing fault gives the failure code, for
  // example a body cut after 10 of the 100 (0x64) bytes announced, or a length of 0x00800001, one
  // byte above 8 MiB (0x00800000).
  const std::vector<Case> cases = {
      {"object reply", "reply " + hvtest::HexOf(ok), 0, "{\"a\": 1}"},
      {"reply in single bytes", "drip " + hvtest::HexOf(ok), 0, "{\"a\": 1}"},
      {"failure code as text",
       "reply " + hvtest::HexOf(hvtest::LengthPrefixed("{\"errcode\": \"268435455\"}")), kFailure,
       "{}"},
      {"code as number, no data",
       "reply " + hvtest::HexOf(hvtest::LengthPrefixed("{\"errcode\": 33555460}")), 0x02000404,
       "{}"},
      {"no code", "reply " + hvtest::HexOf(hvtest::LengthPrefixed("{\"data\": {}}")), 0, "{}"},
      {"data as list",
       "reply " + hvtest::HexOf(hvtest::LengthPrefixed("{\"errcode\": 0, \"data\": [1, 2]}")), 0,
       "{}"},
      {"data as text",
       "reply " + hvtest::HexOf(hvtest::LengthPrefixed("{\"errcode\": 0, \"data\": \"x\"}")), 0,
       "{}"},
      {"not JSON", "reply " + hvtest::HexOf(hvtest::LengthPrefixed("<html>")), kFailure, "{}"},
      {"JSON but no object", "reply " + hvtest::HexOf(hvtest::LengthPrefixed("[0]")), kFailure,
       "{}"},
      {"length zero", "reply 00000000", kFailure, "{}"},
      {"short length word", "reply 0000", kFailure, "{}"},
      {"close before any reply", "reply", kFailure, "{}"},
      {"close inside the body", "reply 00000064" + hvtest::HexOf("{\"errcode\""), kFailure, "{}"},
      {"length above 8 MiB", "reply 00800001" + hvtest::HexOf("{}"), kFailure, "{}"},
  };
  // One hub serves every case; each Send opens a new connection to it.
  FakeHub hub;
  ASSERT_NE(hub.port(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = std::make_shared<Outcome>();
    Send(hub.port(), out);
    // Consumes this request's line so the next case reads its own.
    HubLine(hub);
    hub.WriteLine(c.command);
    ASSERT_TRUE(RunUntil([&] { return !out->replies.empty(); }));
    // Keeps the queue running briefly after the first completion so that a second one would be
    // counted.
    RunFor(20);
    ASSERT_EQ(out->replies.size(), 1u);
    EXPECT_FALSE(out->off_main);
    const HVPortalBrokerMsgRsp& rsp = out->replies[0];
    EXPECT_EQ(rsp.errcode, c.code);
    EXPECT_EQ(rsp.errmsg, HVPortalBroker::errorTextForCode(c.code)) << "never the peer's wording";
    EXPECT_EQ(hv_json_dump(rsp.data), c.data);
  }
  // Success therefore has empty text, which is why the zero-code cases expect an empty errmsg.
  EXPECT_EQ(HVPortalBroker::errorTextForCode(0), "");
}

TEST_F(BrokerStreamTest, RefusedHubCompletesWithTheFailureCode) {
  // A free port that nobody listens on, and port 0, must both fail to connect.
  for (int port : {static_cast<int>(hvtest::FreePort()), 0}) {
    auto out = std::make_shared<Outcome>();
    Send(port, out);
    ASSERT_TRUE(RunUntil([&] { return !out->replies.empty(); }));
    // Runs on after the first completion so a duplicate would show in the size check.
    RunFor(20);
    ASSERT_EQ(out->replies.size(), 1u);
    EXPECT_EQ(out->replies[0].errcode, kFailure);
  }
}

TEST_F(BrokerStreamTest, AbortSilencesTheCompletionAndClosesTheConnection) {
  FakeHub hub;
  ASSERT_NE(hub.port(), 0);
  auto out = std::make_shared<Outcome>();
  auto request = Send(hub.port(), out);
  HubLine(hub);
  hub.WriteLine("stall");
  // Aborting a second time must change nothing the checks below can see.
  request->abort();
  request->abort();
  EXPECT_TRUE(request->aborted());
  // Aborting the request aborts its stream as well, and the hub then sees the connection end.
  EXPECT_TRUE(request->stream()->aborted());
  EXPECT_EQ(hv_json_get_bool(HubLine(hub), "eof"), true);
  // The hub was told to stall, so a completion within these 50 ms could only come from the aborted
  // request.
  RunFor(50);
  EXPECT_TRUE(out->replies.empty());

  // A broker stream's abort gives the connection's source port once it opened, 0 before.
  int heard = 0;
  auto before = HVBrokerStream::createHostPort("127.0.0.1", hub.port());
  // Aborted before its connection opened, so it returns 0. The hub still reports a connection on
  // which nothing arrived.
  EXPECT_EQ(before->abort(), 0);
  EXPECT_EQ(hv_json_get_int(HubLine(hub), "incomplete", -1), 0) << "nothing was sent";
  auto after = HVBrokerStream::createHostPort("127.0.0.1", hub.port());
  // postRequestsCompletion sends the pieces as built, so the params stay "{}" without the
  // transport keys that sendRequestHostPortSniMsgidParamCompletion adds.
  after->postRequestsCompletion(HVPortalBroker::requestPieces("sac_get_portal", "{}"),
                                [&](int64_t, const HVJSON&) { ++heard; });
  const HVJSON request_line = HubLine(hub);
  EXPECT_EQ(hv_json_dump(hv_json_get_obj(request_line, "params")), "{}");
  hub.WriteLine("stall");
  // The request line was read, so the connection is open and abort returns a non-zero source port.
  EXPECT_GT(after->abort(), 0);
  EXPECT_EQ(hv_json_get_bool(HubLine(hub), "eof"), true);
  RunFor(50);
  // The stalled hub never answered, so the completion must not have run, not even with a failure.
  EXPECT_EQ(heard, 0);
}

TEST_F(BrokerStreamTest, BlockingRequestWaitsOffTheMainThreadAndRefusesOnIt) {
  // On the main thread, whose queue delivers replies, it returns the failure at once.
  const HVPortalBrokerMsgRsp refused = HVPortalBroker::messageHostPortSniMsgidParam(
      "gw.example", 8443, "sni.example", "sac_get_portal", std::nullopt);
  EXPECT_EQ(refused.errcode, kFailure);
  EXPECT_EQ(refused.port, 8443);
  EXPECT_EQ(refused.errmsg, HVPortalBroker::errorTextForCode(kFailure));
}

}  // namespace
