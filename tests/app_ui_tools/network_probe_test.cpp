// The network probe against loopback stub servers: the public-address race, site timings with
// their checks and time-outs, cancellation, and the answers' parsing.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/ui/tools/hvx_network_probe.h"
#include "tests/app_ui_tools/netinfo_fixture.h"

namespace {

using hvtest::Json;
using hvtest::StubServer;

// The second service's path, used to count the requests that reached the stub.
const char* kSvc2 = "/service/getIpInfo.php?ip=myip";
const char* kSvc3 = "/cityjson?ie=utf-8";

// Service 1 wants an object with ip optional; service 2 wants code 0 as a number or as text, and
// joins country and city with a space, so empty fields give " "; service 3 wants the exact prefix
// and a JSON object after it, so a wrong prefix, the prefix alone, the prefix plus one character,
// shorter text or a malformed object give nothing.
TEST(NetworkProbeParse, ServiceAnswersAndTheirFailures) {
  struct Case {
    const char* what;
    size_t service;
    std::string body;
    // nullopt means the answer is unusable.
    std::optional<HVXProbeAnswer> answer;
  } cases[] = {
      {"service 1", 0, R"({"ip": "203.0.113.9", "area": "Lyon"})",
       HVXProbeAnswer{{"public_ip", "203.0.113.9"}, {"location", "Lyon"}, {"carrier", ""}}},
      {"service 1 without ip is usable", 0, R"({"area": "Lyon"})",
       HVXProbeAnswer{{"public_ip", ""}, {"location", "Lyon"}, {"carrier", ""}}},
      {"service 1 not an object", 0, "[1]", std::nullopt},
      {"service 2", 1,
       R"({"code": 0, "data": {"ip": "198.51.100.1", "country": "FR", "city": "Nice", "isp": "X"}})",
       HVXProbeAnswer{{"public_ip", "198.51.100.1"}, {"location", "FR Nice"}, {"carrier", "X"}}},
      {"service 2 code as text, fields missing", 1, R"({"code": "0", "data": {}})",
       HVXProbeAnswer{{"public_ip", ""}, {"location", " "}, {"carrier", ""}}},
      {"service 2 code 1", 1, R"({"code": 1, "data": {"ip": "1.2.3.4"}})", std::nullopt},
      {"service 2 without code", 1, R"({"data": {"ip": "1.2.3.4"}})", std::nullopt},
      {"service 3", 2, R"(var returnCitySN = {"cip": "192.0.2.7", "cname": "Bern"};)",
       HVXProbeAnswer{{"public_ip", "192.0.2.7"}, {"location", "Bern"}, {"carrier", ""}}},
      {"service 3 other prefix", 2, R"(var city = {"cip": "192.0.2.7"};)", std::nullopt},
      {"service 3 prefix alone", 2, "var returnCitySN = ", std::nullopt},
      {"service 3 prefix and one character", 2, "var returnCitySN = ;", std::nullopt},
      {"service 3 shorter than its prefix", 2, "var", std::nullopt},
      {"service 3 malformed object", 2, "var returnCitySN = {\"cip\": ;", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HVXNetworkProbe::parseServiceAnswer(c.service, c.body), c.answer);
  }
}

TEST(NetworkProbeParse, ServicesComeFromTheSettingByPosition) {
  // Hosts are taken by position from a comma list: the first becomes an https URL, an empty entry
  // gives an empty URL, and the third keeps its port on plain http.
  HVSettings::SetString(kHVSettingNetinfoIPInfoHosts, "a.test,,c.test:81");
  EXPECT_EQ(HVXNetworkProbe::ipinfoURLs(),
            (std::vector<std::string>{"https://a.test/app/ipinfo.php", "",
                                      "http://c.test:81/cityjson?ie=utf-8"}));
  HVSettings::Remove(kHVSettingNetinfoIPInfoHosts);
  // Without the setting each of the three services has an empty URL.
  EXPECT_EQ(HVXNetworkProbe::ipinfoURLs(), (std::vector<std::string>{"", "", ""}));
  const auto sites = HVXNetworkProbe::siteURLs();
  ASSERT_EQ(sites.size(), 4u);
  // rfind(prefix, 0) == 0 tests that the URL begins with that scheme.
  EXPECT_EQ(sites[0].rfind("https://", 0), 0u);
  EXPECT_EQ(sites[1].rfind("http://", 0), 0u);
  EXPECT_EQ(sites[2].rfind("https://", 0), 0u);
  EXPECT_EQ(sites[3].rfind("https://", 0), 0u);
}

class NetworkProbeIntegration : public hvtest::NetinfoTestBase {
 protected:
  // calls counts every completion, so a second completion of the same lookup shows up as 2.
  struct Lookup {
    int calls = 0;
    std::optional<HVXProbeAnswer> answer;
  };
  void StartLookup(HVXNetworkProbe& probe, Lookup& out) {
    // The completion must arrive on the main thread; it moves the answer into out.
    probe.lookupIPComplection([&out](std::optional<HVXProbeAnswer> answer) {
      EXPECT_TRUE(HVDispatch::isMainThread());
      ++out.calls;
      out.answer = std::move(answer);
    });
  }
  struct Timing {
    int calls = 0;
    HVXProbeAnswer answer;
  };
  // The completion captures out by reference, so each Timing must still exist when its completion
  // runs.
  HVXNetworkProbe::TimingCompletion Record(Timing& out) {
    return [&out](const HVXProbeAnswer& answer) {
      EXPECT_TRUE(HVDispatch::isMainThread());
      ++out.calls;
      out.answer = answer;
    };
  }
};

TEST_F(NetworkProbeIntegration, FirstUsableAnswerWinsAndTheOthersAreCancelled) {
  // Only the second service answers, with a usable reply; the first and third are held open, so
  // only cancellation can end them.
  StubServer stub(Json(R"({
      "/app/ipinfo.php": {"hold": true},
      "/service/getIpInfo.php?ip=myip": {"type": "application/json",
          "body": "{\"code\": 0, \"data\": {\"ip\": \"198.51.100.1\", \"country\": \"FR\", \"city\": \"Nice\", \"isp\": \"X\"}}"},
      "/cityjson?ie=utf-8": {"hold": true}})"),
                  &Pki());
  // hostPort(true) goes to the first service, whose URL is https.
  HVSettings::SetString(kHVSettingNetinfoIPInfoHosts,
                        stub.hostPort(true) + "," + stub.hostPort() + "," + stub.hostPort());
  HVXNetworkProbe probe;
  Lookup lookup;
  StartLookup(probe, lookup);
  ASSERT_TRUE(RunUntil([&] { return lookup.calls > 0; }, 20000));
  ASSERT_TRUE(lookup.answer.has_value());
  EXPECT_EQ((*lookup.answer)["public_ip"], "198.51.100.1");
  EXPECT_EQ((*lookup.answer)["location"], "FR Nice");
  EXPECT_EQ((*lookup.answer)["carrier"], "X");
  // The held requests (their servers never answer, their time-out is 30 s) end by their
  // cancellation, which counts the lookup down to its end.
  ASSERT_TRUE(RunUntil([&] { return !probe.lookupRunning(); }, 20000));
  // After the held requests are cancelled the lookup has still completed only once.
  EXPECT_EQ(lookup.calls, 1);
  // No service request is left open after the lookup ends.
  EXPECT_EQ(probe.requestsInFlight(), 0u);
}

TEST_F(NetworkProbeIntegration, NoUsableAnswerCompletesOnceWithNone) {
  // The first answer is not an object, the second has code 3, and the third is the prefix alone,
  // so none of the three is usable.
  StubServer stub(Json(R"({
      "/app/ipinfo.php": {"type": "text/html", "body": "<html>"},
      "/service/getIpInfo.php?ip=myip": {"type": "application/json", "body": "{\"code\": 3}"},
      "/cityjson?ie=utf-8": {"type": "text/javascript", "body": "var returnCitySN = "}})"),
                  &Pki());
  struct Case {
    const char* what;
    std::string hosts;
  } cases[] = {
      {"three bad answers", stub.hostPort(true) + "," + stub.hostPort() + "," + stub.hostPort()},
      {"no services configured: each fails at once", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HVSettings::SetString(kHVSettingNetinfoIPInfoHosts, c.hosts);
    HVXNetworkProbe probe;
    Lookup lookup;
    StartLookup(probe, lookup);
    ASSERT_TRUE(RunUntil([&] { return lookup.calls > 0; }, 20000));
    EXPECT_FALSE(lookup.answer.has_value());
    // Once it has completed with nothing, the lookup no longer counts as running.
    EXPECT_FALSE(probe.lookupRunning());
    // A lookup asked after the end starts again.
    Lookup again;
    StartLookup(probe, again);
    ASSERT_TRUE(RunUntil([&] { return again.calls > 0; }, 20000));
    // The second lookup's completion leaves the first one's count at 1.
    EXPECT_EQ(lookup.calls, 1);
  }
}

TEST_F(NetworkProbeIntegration, ALookupAskedWhileOneRunsIsIgnoredUntilClearEndsIt) {
  // Only service 2 has a URL here, and its request is held, so the first lookup keeps running
  // until it is cleared.
  StubServer plain(Json(R"({
      "/service/getIpInfo.php?ip=myip": {"hold": true},
      "/cityjson?ie=utf-8": {"type": "text/plain",
          "body": "var returnCitySN = {\"cip\": \"192.0.2.7\", \"cname\": \"Bern\"};"}})"));
  HVSettings::SetString(kHVSettingNetinfoIPInfoHosts, "," + plain.hostPort() + ",");
  HVXNetworkProbe probe;
  Lookup first;
  StartLookup(probe, first);
  Lookup ignored;
  // Asked while the first lookup runs, this one is dropped and its completion never runs.
  StartLookup(probe, ignored);
  // Waiting until the held request reaches the server makes sure clearAllRequests has a request in
  // flight to cancel.
  ASSERT_TRUE(RunUntil([&] { return plain.Requests(kSvc2) == 1; }, 20000));
  // Clearing ends the running lookup at once: the next one is asked and answered, and the
  // first one's late cancellations change nothing.
  probe.clearAllRequests();
  HVSettings::SetString(kHVSettingNetinfoIPInfoHosts, ",," + plain.hostPort());
  // serviceURLs is the probe's own list; setting it from the new setting points the next lookup at
  // service 3 alone.
  probe.serviceURLs = HVXNetworkProbe::ipinfoURLs();
  Lookup second;
  StartLookup(probe, second);
  ASSERT_TRUE(RunUntil([&] { return second.calls > 0; }, 20000));
  ASSERT_TRUE(second.answer.has_value());
  EXPECT_EQ((*second.answer)["public_ip"], "192.0.2.7");
  ASSERT_TRUE(RunUntil([&] { return !probe.lookupRunning(); }, 20000));
  EXPECT_EQ(first.calls, 0);
  EXPECT_EQ(ignored.calls, 0);
  EXPECT_EQ(second.calls, 1);
}

TEST_F(NetworkProbeIntegration, SiteTimingsCheckStatusTypeAndCertificate) {
  // Status 200 with an html or json type counts as reachable; a 404, an image type or a 302
  // redirect does not.
  const HVJSON script = Json(R"({
      "/": {"type": "text/html; charset=utf-8", "body": "<html></html>"},
      "/json": {"type": "application/json", "body": "{}"},
      "/missing": {"status": 404, "type": "text/html", "body": "no"},
      "/image": {"type": "image/png", "body": "PNG"},
      "/redirect": {"status": 302, "type": "text/html", "body": ""}})");
  // Plain and HTTPS listeners of one stub.
  StubServer plain(script, &Pki());
  // One stub serves both schemes, so tls is only another name for plain.
  StubServer& tls = plain;
  struct Case {
    const char* what;
    std::string url;
    bool ok;
  } cases[] = {
      {"http page", plain.url("http", "/"), true},
      {"https page under the trusted CA", tls.url("https", "/"), true},
      {"json", plain.url("http", "/json"), true},
      {"404", plain.url("http", "/missing"), false},
      {"image", plain.url("http", "/image"), false},
      {"redirect", plain.url("http", "/redirect"), false},
      {"nobody listening", "http://127.0.0.1:1/", false},
  };
  HVXNetworkProbe probe;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Timing timing;
    probe.probeConnectivityURLComplection(c.url, Record(timing));
    ASSERT_TRUE(RunUntil([&] { return timing.calls > 0; }, 20000));
    if (c.ok) {
      // Success is a map holding "delay" as text in milliseconds, at least 1.
      ASSERT_EQ(timing.answer.count("delay"), 1u);
      EXPECT_GE(std::stoll(timing.answer["delay"]), 1);
    } else {
      // Any failure completes with an empty map.
      EXPECT_TRUE(timing.answer.empty());
    }
  }
  // Without the test CA the server's certificate is refused: one more failure.
  HVSettings::Remove("url_session_ca_file");
  Timing refused;
  probe.probeConnectivityURLComplection(tls.url("https", "/"), Record(refused));
  ASSERT_TRUE(RunUntil([&] { return refused.calls > 0; }, 20000));
  EXPECT_TRUE(refused.answer.empty());
  // Every probe has ended, including the refused one.
  EXPECT_EQ(probe.probesInFlight(), 0u);
}

TEST_F(NetworkProbeIntegration, TheSameURLInFlightIsProbedOnce) {
  // The server waits 300 ms before answering, so the second probe is asked while the first is
  // still in flight.
  StubServer plain(Json(R"({"/slow": {"type": "text/plain", "body": "ok", "delay_ms": 300}})"));
  const std::string url = plain.url("http", "/slow");
  HVXNetworkProbe probe;
  Timing first;
  Timing second;
  probe.probeConnectivityURLComplection(url, Record(first));
  probe.probeConnectivityURLComplection(url, Record(second));
  ASSERT_TRUE(RunUntil([&] { return first.calls > 0; }, 20000));
  // The delay covers the server's 300 ms wait.
  EXPECT_GE(std::stoll(first.answer["delay"]), 300);
  // The duplicate probe is dropped, not merged: its completion never runs, and only one request
  // reaches the server.
  EXPECT_EQ(second.calls, 0);
  EXPECT_EQ(plain.Requests("/slow"), 1);
  // Once it has completed the URL can be probed again.
  Timing third;
  probe.probeConnectivityURLComplection(url, Record(third));
  ASSERT_TRUE(RunUntil([&] { return third.calls > 0; }, 20000));
  EXPECT_EQ(third.answer.count("delay"), 1u);
  EXPECT_EQ(plain.Requests("/slow"), 2);
}

TEST_F(NetworkProbeIntegration, SilentServersTimeOut) {
  // The silent stub accepts connections but never answers, so only the time-outs can end the probe
  // and the lookup.
  StubServer silent(Json("{}"), nullptr, StubServer::Mode::kSilent);
  HVXNetworkProbe probe;
  // Both time-outs are lowered to 400 ms so that they fire well inside the 20 s wait.
  probe.siteTimeout = std::chrono::milliseconds(400);
  probe.lookupTimeout = std::chrono::milliseconds(400);
  Timing timing;
  probe.probeConnectivityURLComplection(silent.url("http", "/"), Record(timing));
  // Only service 2 points at the silent server; the empty URLs fail at once, so the lookup's end
  // depends on that one time-out.
  probe.serviceURLs = {"", silent.url("http", kSvc2), ""};
  Lookup lookup;
  StartLookup(probe, lookup);
  ASSERT_TRUE(RunUntil([&] { return timing.calls > 0 && lookup.calls > 0; }, 20000));
  EXPECT_TRUE(timing.answer.empty());
  EXPECT_FALSE(lookup.answer.has_value());
}

TEST_F(NetworkProbeIntegration, CancelledTimingsReportNothing) {
  StubServer plain(Json(R"({"/held": {"hold": true}})"));
  HVXNetworkProbe probe;
  Timing timing;
  probe.probeConnectivityURLComplection(plain.url("http", "/held"), Record(timing));
  // Waiting for the request to arrive makes sure the clear below cancels a live request.
  ASSERT_TRUE(RunUntil([&] { return plain.Requests("/held") == 1; }, 20000));
  // The handler lives until its request has ended and completed.
  std::weak_ptr<HVXRequestHandler> cancelled =
      probe.probeInFlight(plain.url("http", "/held"))->reqHandler;
  probe.clearAllRequests();
  // Clearing removes the probe from the in-flight set at once, before its request has ended.
  EXPECT_EQ(probe.probesInFlight(), 0u);
  // The same URL can be probed again at once; the old request's cancellation is not its answer.
  Timing again;
  probe.probeConnectivityURLComplection(plain.url("http", "/held"), Record(again));
  ASSERT_TRUE(RunUntil([&] { return plain.Requests("/held") == 2; }, 20000));
  // The old handler goes away once its cancelled request ends; neither completion receives that
  // cancellation.
  ASSERT_TRUE(RunUntil([&] { return cancelled.expired(); }, 20000));
  EXPECT_EQ(timing.calls, 0);
  EXPECT_EQ(again.calls, 0);
  EXPECT_EQ(probe.probesInFlight(), 1u);
  // The new probe is still held open, so it is cleared before the probe object goes away.
  probe.clearAllRequests();
}

}  // namespace
