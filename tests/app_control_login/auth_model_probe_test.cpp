// A gateway name that resolves to several addresses, through the system resolver and a hosts
// file of the test's own: every address is tried and the first good answer wins.
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "client/kits/hv_ip_kit.h"
#include "tests/app_control_login/auth_model_fixture.h"
#include "tests/support/hv_test_mount_ns.h"

namespace {

using hvtest::kLastFactor;

class AuthModelRoot : public hvtest::AuthModelIntegration {};

TEST_F(AuthModelRoot, OneNameOnThreeGatewaysTakesTheFirstGoodAnswer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a hosts file in a private mount namespace";
  const std::vector<std::string> addresses = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  HVTestGateway gateway;
  gateway.SetExtraArgs({"--host", "127.0.0.2,127.0.0.3,127.0.0.4"});
  ASSERT_TRUE(gateway.Start()) << gateway.Error();
  const uint16_t port = gateway.Port();
  const std::string fingerprint = HVTestGateway::OpensslFingerprint(gateway.CertPath("server.pem"));
  for (const std::string& address : addresses) {
    ASSERT_NE(hv_ssl_fingerprint_put(address.c_str(), port, fingerprint.c_str(), "sha1"), nullptr);
  }
  // The name is in the hosts file only; any other name must not reach a DNS server.
  const std::string name = "gw-" + std::to_string(getpid()) + ".hosts.test";
  const std::string hosts = scratch_ + "/hosts", nss = scratch_ + "/nsswitch.conf",
                    resolv = scratch_ + "/resolv.conf";
  std::ofstream(hosts) << "127.0.0.1 localhost\n"
                       << "127.0.0.2 " << name << "\n127.0.0.3 " << name << "\n127.0.0.4 " << name
                       << "\n";
  std::ofstream(nss) << "hosts: files\n";
  std::ofstream(resolv) << "nameserver 127.0.0.1\n";
  HVSettings::SetString(kHVXSettingLoginProbeHosts, name);
  // The model's own resolver, run on a thread that sees the hosts file.
  model_->setResolverForTesting([&](const std::string& host) {
    std::vector<std::string> out;
    const std::string error = hvtest::InPrivateMountNamespace([&] {
      if (hvtest::BindOver(hosts, "/etc/hosts") && hvtest::BindOver(nss, "/etc/nsswitch.conf") &&
          hvtest::BindOver(resolv, "/etc/resolv.conf")) {
        out = HVIPKit::addrByNameIpv4Only(host, false);
      }
    });
    EXPECT_EQ(error, "");
    return out;
  });
  // The second address answers at once, the others late.
  gateway.SetScript(R"({"replies": {"0x02000202": {"by_local": {"127.0.0.3": {"result": 0,
      "json": {"AuthList": [{"AuthID": 1, "SubAuthID": 11, "SubAuthType": 0}]}}},
      "else": {"result": 0, "delay_ms": 1500, "json": {"AuthList": [
        {"AuthID": 2, "SubAuthID": 21, "SubAuthType": 0}]}}},
      "0x02000203": )" +
                    std::string(kLastFactor) + "}}");

  model_->connectHostPortRemember(name, port, false);
  ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("stage:1"); }, 30000));
  EXPECT_EQ(model_->vpn_ip(), "127.0.0.3");
  EXPECT_EQ(model_->vpn_host(), name);
  EXPECT_EQ(model_->pendingTaskCount(), 0u);
  EXPECT_EQ(model_->current()->authid, 1);
  model_->authUsernamePasswordCode("alice", "pw", std::nullopt);
  ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("accomplished"); }, 20000));
  // An attempt aborted before it sent nothing has no answer; the others' late answers have
  // come and gone without a trace.
  auto count = [&](const char* event) {
    int n = 0;
    for (const HVJSON& rec : gateway.Records(event))
      n += hv_json_get_str(rec, "tag") == "0x02000202";
    return n;
  };
  ASSERT_TRUE(RunUntil([&] { return count("reply") == count("frame"); }, 20000));
  RunFor(200);
  EXPECT_EQ(delegate_->Count("stage:"), 1);
  EXPECT_FALSE(delegate_->Saw("error:"));
  EXPECT_EQ(model_->authIndex(), -1) << "the model is clean after the login";

  // Every address was tried (each attempt first fetches the gateway's error texts); the
  // winner had the portal request and the login, all by the gateway's name.
  std::set<std::string> tried, portal_from, auth_to;
  for (const HVJSON& tls : gateway.Records("tls")) tried.insert(hv_json_get_str(tls, "local"));
  EXPECT_EQ(tried, std::set<std::string>(addresses.begin(), addresses.end()));
  for (const HVJSON& frame : gateway.Records("frame")) {
    const std::string tag = hv_json_get_str(frame, "tag");
    if (tag == "0x02000202") portal_from.insert(hv_json_get_str(frame, "local"));
    if (tag == "0x02000203") auth_to.insert(hv_json_get_str(frame, "local"));
    if (tag == "0x02000202" || tag == "0x02000203") {
      EXPECT_EQ(hv_json_get_str(frame, "sni"), name) << tag;
    }
  }
  EXPECT_EQ(portal_from.count("127.0.0.3"), 1u);
  EXPECT_EQ(auth_to, std::set<std::string>{"127.0.0.3"});
  model_->setResolverForTesting(nullptr);
  HVSettings::Remove(kHVXSettingLoginProbeHosts);
}

}  // namespace
