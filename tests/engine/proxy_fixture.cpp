/*
 * Helpers and the ProxyCore fixture behind the proxy tests: byte strings, a one-service list for
 * the session, hex text for reverse-proxy paths, a size-only pattern check, and a DNS cache entry
 * for kPeerName. SetUp starts the core through CoreThread, takes the global session and caches the
 * peer name. Tests then call GoOnline and Curl as they need. TearDown takes the session offline
 * and clears its proxy settings before stopping the core, and prints the captured log only when
 * the test failed.
 */
#include "tests/engine/proxy_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>

#include "core/engine/session/hv_session.h"
#include "core/net/hv_net_dns.h"
#include "core/runtime/hv_codec.h"
#include "tests/engine/proxy_peers.h"

namespace hvtest {

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  // Each value becomes one char, so only its low 8 bits survive.
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string PortBytes(uint16_t port) {
  // High byte first: port 8080 gives {0x1F, 0x90}.
  return Bytes({port >> 8, port & 0xFF});
}

void SetProxyService(HVSession* session, uint16_t agent_port) {
  HVJSONObject service;
  service["id"] = 7;
  service["type"] = 1;
  service["flag"] = 2;
  service["orig_servername"] = "svc.corp.test";
  service["orig_serverip"] = "10.20.0.0-10.20.0.255";
  service["orig_typeport"] = "1-65535";
  // With agent_port 0 the agent members are left out, so the service is reached without an agent.
  if (agent_port != 0) {
    service["access_agent"] = 1;
    service["agent_host"] = "127.0.0.1";
    service["agent_port"] = agent_port;
  }
  session->SetServiceList(HVJSONArray{HVJSON(service)}, 5);
}

std::string HexText(const std::string& bytes) {
  // The vector is zero-filled, so the extra byte ends the text that out.data() returns.
  std::vector<char> out(bytes.size() * 2 + 1);
  hv_hex_encode(bytes.data(), out.data(), bytes.size(), false);
  return out.data();
}

::testing::AssertionResult IsPattern(const std::string& got, size_t n) {
  if (got == PeerPattern(n)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << got.size() << " bytes that are not the " << n << "-byte pattern";
}

void CachePeerName() {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  HVNetDNS::PutCache(kPeerName, reinterpret_cast<sockaddr*>(&sa));
  // The sockaddr's port stays 0; lookups give their own port, as LookupCache does with 443.
  HVNetDNS::UpdateCacheTTL(kPeerName, 0);
}

void ProxyCore::SetUp() {
  // Made before the core starts, so the capture covers the core's whole run.
  log_ = std::make_unique<LogCapture>();
  CoreThread::SetUp();
  session_ = g_hv_session;
  // A failed ASSERT returns from SetUp here, so CachePeerName is skipped.
  ASSERT_NE(session_, nullptr);
  CachePeerName();
  core_ = "127.0.0.1:" + std::to_string(port_);
}

void ProxyCore::TearDown() {
  session_->SetOnlineUserInfo(0, 0, nullptr, nullptr, nullptr, 0, nullptr);
  session_->SetProxyOptions(0);
  session_->SetProxyCredentials("", "", "");
  // The log is printed only after the core has stopped, so shutdown lines are in it.
  CoreThread::TearDown();
  // The core's own account of a failure.
  if (HasFailure()) {
    for (const std::string& line : log_->Lines()) std::fprintf(stderr, "%s", line.c_str());
  }
  log_.reset();
}

void ProxyCore::GoOnline(uint8_t options) {
  session_->SetOnlineUserInfo(7, 0, "", "tester", kTestTicket, 1, "");
  session_->SetProxyOptions(options);
  session_->SetProxyCredentials(kProxyUser, kProxyPassword, "Basic dXNlcjpwYXNz");
}

ProcessResult ProxyCore::Curl(const std::vector<std::string>& options, const std::string& url,
                              const std::string& input) {
  std::vector<std::string> args = {"curl", "-sS", "--max-time", "20"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(url);
  return RunProcess(args, input, Stderr::kCapture);
}

}  // namespace hvtest
